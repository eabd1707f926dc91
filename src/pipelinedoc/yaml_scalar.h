#pragma once
// Decisions about single YAML scalars, shared by the pipeline YAML writer and
// reader: what a plain scalar reads back as, which style a text is written
// in, and the order in which map keys are written.
//
// Thread rule: pure functions.

#include <cstddef>
#include <string_view>

namespace ostcli::pipelinedoc {

// What an unquoted scalar reads back as under YAML 1.1 rules.
enum class PlainKind { kText, kNull, kBool, kInt, kFloat, kTimestamp };

// The kind a plain scalar with this text resolves to. Base-60 numbers such
// as "12:30" count as kFloat here, since YAML 1.1 readers take them so.
PlainKind ResolvePlain(std::string_view s);

// The tag name of a kind in messages: "!!str", "!!null", "!!bool", ...
std::string_view KindTag(PlainKind kind);

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// Where the scalar goes: a value (or list item), or a simple mapping key,
// which must stay on one line.
enum class ScalarPlace { kValue, kSimpleKey };

// The style a text is written in so that it reads back as the same text:
// multi-line texts as literal blocks, texts that would read back as another
// kind (numbers, booleans, null, time stamps, "") in double quotes, others
// plain unless YAML forbids it (leading or trailing blanks, indicators,
// ": ", " #"), then single quotes, then double quotes when a quote style
// cannot carry the text (non-printable characters, blanks around breaks).
// Texts holding U+2028 or U+2029 are always double-quoted, so that readers
// of either YAML version read them back unchanged.
ScalarStyle ChooseScalarStyle(std::string_view s, ScalarPlace place = ScalarPlace::kValue);

// Whether a mapping key can be written as "key:" on one line: at most 128
// bytes and no line break. Longer keys take the explicit "? key" form.
bool FitsSimpleKey(std::string_view s);

// Emitter character classes at byte i of valid UTF-8 text: printable
// (line feed, 0x20-0x7E, U+00A0-U+FFFD without U+FEFF and surrogates) and
// line break (CR, LF, NEL, U+2028, U+2029).
bool IsPrintableAt(std::string_view s, size_t i);
bool IsBreakAt(std::string_view s, size_t i);

// True when the text is valid UTF-8 (the writer carries other byte strings
// as !!binary).
bool IsValidUtf8(std::string_view s);

// The order of `params` and `consts` keys: runs of digits compare by
// numeric value, other characters by code point, non-letters before
// letters.
bool NaturalKeyLess(std::string_view a, std::string_view b);

}  // namespace ostcli::pipelinedoc
