/*
 * Writes YAML block style text into a caller-owned string as Begin, End and scalar calls arrive,
 * without building a tree. Each node passes through beginNode, which writes the indentation and
 * the "-", "?" or ":" due at that point, and endNode, which advances the enclosing frame from key
 * to value or to the next entry. The frames hold the position within open collections, while
 * indents_ holds the levels to return to. Line breaks are written late: column_, whitespace_ and
 * indention_ describe the current line, and writeIndent uses them to decide whether a new one is
 * needed. Calls must be properly nested, and a mapping takes keys and values in turn.
 */
#include "pipelinedoc/yaml_emitter.h"

#include <cassert>

#include "absl/strings/escaping.h"
#include "pipelinedoc/yaml_scalar.h"

namespace ostcli::pipelinedoc {
namespace {

constexpr int kBestIndent = 2;
// Not a hard limit: a line is folded only at a space met once the column has passed this width, so
// a long word runs on.
constexpr int kBestWidth = 80;

// Gives the byte length of a UTF-8 character from its first byte. i must be at the start of a
// character, since a continuation byte would be taken as four bytes wide.
size_t widthAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  return 4;
}

// Base64 in lines of 70 characters, each ending with a line feed when there
// is more than one line, as YAML emitters write !!binary values.
std::string binaryText(std::string_view bytes) {
  std::string enc = absl::Base64Escape(absl::string_view(bytes.data(), bytes.size()));
  constexpr size_t kLine = 70;
  // 51 bytes encode to 68 characters and stay on one line. 52 bytes encode to 72, which gives a
  // line of 70 and one of 2, both ended by a line feed.
  size_t lines = enc.size() / kLine + 1;
  if (lines == 1) return enc;
  std::string out;
  out.reserve(enc.size() + lines);
  for (size_t i = 0; i < enc.size(); i += kLine) {
    out.append(enc, i, kLine);
    out += '\n';
  }
  return out;
}

}  // namespace

YamlEmitter::YamlEmitter(std::string* out) : out_(out) {}

void YamlEmitter::BeginDocument() {
  // The separator goes only between documents, so the first one starts without "---".
  if (documents_++ > 0) {
    writeIndent();
    writeIndicator("---", true, false, false);
  }
}

void YamlEmitter::EndDocument() {
  // Ends the last line if it is still open. After a literal block that ended with its own break,
  // this adds nothing.
  writeIndent();
}

void YamlEmitter::BeginMapping() {
  bool simple_key, mapping_context;
  // Must come before the push, because it is the parent's frame that decides the indicator to
  // write.
  beginNode(false, {}, &simple_key, &mapping_context);
  frames_.push_back(Frame{true, mapping_context});
}

void YamlEmitter::BeginSequence() {
  bool simple_key, mapping_context;
  beginNode(false, {}, &simple_key, &mapping_context);
  frames_.push_back(Frame{false, mapping_context});
}

void YamlEmitter::EndMapping() {
  assert(!frames_.empty() && frames_.back().mapping && !frames_.back().value_next);
  // With no entries the indent was never raised, as that happens at the first key, so there is no
  // level to pop and "{}" is written instead.
  if (frames_.back().first) {
    writeIndicator("{", true, true, false);
    writeIndicator("}", false, false, false);
  } else {
    popIndent();
  }
  frames_.pop_back();
  endNode();
}

void YamlEmitter::EndSequence() {
  assert(!frames_.empty() && !frames_.back().mapping);
  if (frames_.back().first) {
    writeIndicator("[", true, true, false);
    writeIndicator("]", false, false, false);
  } else {
    popIndent();
  }
  frames_.pop_back();
  endNode();
}

void YamlEmitter::Text(std::string_view s) { scalar(s, Style::kText); }

void YamlEmitter::Plain(std::string_view s) { scalar(s, Style::kPlain); }

void YamlEmitter::beginNode(bool is_scalar, std::string_view key_text, bool* simple_key,
                            bool* mapping_context) {
  *simple_key = false;
  *mapping_context = false;
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  if (f.mapping) {
    if (!f.value_next) {
      // Only scalars can be keys; a mapping or sequence may not be started where a key is due.
      assert(is_scalar);
      if (f.first) increaseIndent(false, false);
      writeIndent();
      f.simple_key = FitsSimpleKey(key_text);
      if (f.simple_key) {
        *simple_key = true;
      } else {
        // A key that does not fit on one line is written as "? key", with its value after a ":" on
        // a line of its own. The last argument lets a nested block begin on the same line.
        writeIndicator("?", true, false, true);
        *mapping_context = true;
      }
      return;
    }
    if (f.simple_key) {
      writeIndicator(":", false, false, false);
    } else {
      writeIndent();
      writeIndicator(":", true, false, true);
    }
    *mapping_context = true;
    return;
  }
  // A list under a simple key is not indented: after "steps:" at column 0 the dashes are at column
  // 0 too. After an explicit ":" on its own line indention_ is still true, and the list is
  // indented as usual.
  if (f.first) increaseIndent(false, f.in_mapping_context && !indention_);
  writeIndent();
  // Keeps indention_ true, so the first key of a mapping inside the item follows on the same line,
  // as in "- a: 1", with later keys aligned under it at column 2.
  writeIndicator("-", true, false, true);
}

void YamlEmitter::endNode() {
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  if (f.mapping && !f.value_next) {
    f.value_next = true;  // a key has been written
    return;
  }
  // Clearing first only after a value or an item keeps the indent from being raised again for
  // later entries.
  f.value_next = false;
  f.first = false;
}

void YamlEmitter::scalar(std::string_view s, Style requested) {
  // A list item or a mapping key (rather than a mapping's value).
  const bool item_or_key = !frames_.empty() && (!frames_.back().mapping || !frames_.back().value_next);
  bool simple_key, mapping_context;
  beginNode(true, s, &simple_key, &mapping_context);
  std::string binary;
  bool tagged = false;
  // Text that is not valid UTF-8 is written as tagged base64. s then points into binary, which
  // therefore has to live until the writing below is done.
  if (requested == Style::kText && !IsValidUtf8(s)) {
    binary = binaryText(s);
    s = binary;
    tagged = true;
  }
  ScalarStyle style;
  // The caller answers for plain text: neither its encoding nor a need for quotes is checked.
  if (requested == Style::kPlain) {
    style = ScalarStyle::kPlain;
  } else if (tagged) {
    // A tagged scalar is never re-resolved: plain unless it spans lines.
    style = s.find('\n') != std::string_view::npos ? ScalarStyle::kLiteral : ScalarStyle::kPlain;
    // yaml-cpp cannot read a tagged literal block right after "- " or "? ",
    // so there a long binary text is double-quoted too: what is written must
    // read back (found by fuzzing a read, write, read round trip).
    if (style == ScalarStyle::kLiteral && (simple_key || item_or_key)) style = ScalarStyle::kDoubleQuoted;
  } else {
    style = ChooseScalarStyle(s, simple_key ? ScalarPlace::kSimpleKey : ScalarPlace::kValue);
  }
  if (tagged) {
    if (!whitespace_) put(' ');
    out_->append("!!binary");
    column_ += 8;
    // Makes the style writer put a space between the tag and the value.
    whitespace_ = false;
    indention_ = false;
  }
  // Gives folded lines and literal blocks two columns more than the enclosing level. The matching
  // popIndent comes after the writing.
  increaseIndent(true, false);
  const bool allow_breaks = !simple_key;
  switch (style) {
    case ScalarStyle::kPlain: writePlain(s, allow_breaks); break;
    case ScalarStyle::kSingleQuoted: writeSingleQuoted(s, allow_breaks); break;
    case ScalarStyle::kDoubleQuoted: writeDoubleQuoted(s, allow_breaks); break;
    case ScalarStyle::kLiteral: writeLiteral(s); break;
  }
  popIndent();
  endNode();
}

void YamlEmitter::increaseIndent(bool flow, bool indentless) {
  // Saved even when the level stays the same, so that each increase is matched by one popIndent.
  indents_.push_back(indent_);
  if (indent_ < 0) {
    // At the root a block collection starts at column 0, while the continuation lines of a scalar
    // start at 2.
    indent_ = flow ? kBestIndent : 0;
  } else if (!indentless) {
    indent_ += kBestIndent;
  }
}

void YamlEmitter::popIndent() {
  indent_ = indents_.back();
  indents_.pop_back();
}

void YamlEmitter::put(char c) {
  out_->push_back(c);
  ++column_;
}

void YamlEmitter::putBreak() {
  out_->push_back('\n');
  column_ = 0;
}

void YamlEmitter::writeRaw(std::string_view s, size_t* i) {
  // Copies one whole character and counts it as one column, so the width is measured in
  // characters, not bytes.
  size_t w = widthAt(s, *i);
  out_->append(s.substr(*i, w));
  *i += w;
  ++column_;
}

void YamlEmitter::writeBreak(std::string_view s, size_t* i) {
  if (s[*i] == '\n') {
    putBreak();
    ++*i;
  } else {
    // Other break characters are copied as they are, but they start a new line as well.
    writeRaw(s, i);
    column_ = 0;
  }
}

void YamlEmitter::writeIndent() {
  int indent = indent_ < 0 ? 0 : indent_;
  // Starts a new line unless the current one holds only indentation and indicators that allow
  // more, and the target column is still ahead. After "-" at column 0 with a target of 2, it just
  // adds a space.
  if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) putBreak();
  while (column_ < indent) put(' ');
  whitespace_ = true;
  indention_ = true;
}

void YamlEmitter::writeIndicator(std::string_view indicator, bool need_whitespace,
                                 bool is_whitespace, bool is_indention) {
  if (need_whitespace && !whitespace_) put(' ');
  out_->append(indicator);
  column_ += static_cast<int64_t>(indicator.size());
  whitespace_ = is_whitespace;
  // Stays true only while everything on the line so far counts as indentation; one other indicator
  // clears it until the next line.
  indention_ = indention_ && is_indention;
}

void YamlEmitter::writePlain(std::string_view s, bool allow_breaks) {
  if (!whitespace_) put(' ');
  bool spaces = false, breaks = false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      bool next_space = i + 1 < s.size() && s[i + 1] == ' ';
      // The break replaces the space, and a reader folds it back into one. Runs of two or more
      // spaces are not broken, because the blanks beside the break would be lost.
      if (allow_breaks && !spaces && column_ > kBestWidth && !next_space) {
        writeIndent();
        ++i;
      } else {
        writeRaw(s, &i);
      }
      spaces = true;
    } else if (IsBreakAt(s, i)) {
      // A reader folds a single line feed into a space, so the first of a run is doubled: one line
      // feed in the text is written as two.
      if (!breaks && s[i] == '\n') putBreak();
      writeBreak(s, &i);
      indention_ = true;
      breaks = true;
    } else {
      if (breaks) writeIndent();
      writeRaw(s, &i);
      indention_ = false;
      spaces = false;
      breaks = false;
    }
  }
  whitespace_ = false;
  indention_ = false;
}

void YamlEmitter::writeSingleQuoted(std::string_view s, bool allow_breaks) {
  writeIndicator("'", true, false, false);
  bool spaces = false, breaks = false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      bool next_space = i + 1 < s.size() && s[i + 1] == ' ';
      // Unlike plain text, a quoted text may begin or end with a space; a break there would lose
      // it, so the first and last positions are excluded.
      if (allow_breaks && !spaces && column_ > kBestWidth && i > 0 && i < s.size() - 1 &&
          !next_space) {
        writeIndent();
        ++i;
      } else {
        writeRaw(s, &i);
      }
      spaces = true;
    } else if (IsBreakAt(s, i)) {
      if (!breaks && s[i] == '\n') putBreak();
      writeBreak(s, &i);
      indention_ = true;
      breaks = true;
    } else {
      if (breaks) writeIndent();
      // Inside single quotes the quote itself is written twice.
      if (s[i] == '\'') put('\'');
      writeRaw(s, &i);
      indention_ = false;
      spaces = false;
      breaks = false;
    }
  }
  writeIndicator("'", false, false, false);
  whitespace_ = false;
  indention_ = false;
}

void YamlEmitter::writeDoubleQuoted(std::string_view s, bool allow_breaks) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  writeIndicator("\"", true, false, false);
  bool spaces = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    bool bom = c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
               static_cast<unsigned char>(s[i + 2]) == 0xBF;
    if (!IsPrintableAt(s, i) || bom || IsBreakAt(s, i) || c == '"' || c == '\\') {
      size_t w = widthAt(s, i);
      // Takes the payload bits of the first byte, then adds six from each byte that follows. C2 85
      // gives 2, then 2 * 64 + 5 = 0x85, which is written as "\N".
      char32_t v = w == 1 ? c : w == 2 ? (c & 0x1F) : w == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < w && i + k < s.size(); ++k) {
        v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
      i += w;
      put('\\');
      switch (v) {
        case 0x00: put('0'); break;
        case 0x07: put('a'); break;
        case 0x08: put('b'); break;
        case 0x09: put('t'); break;
        case 0x0A: put('n'); break;
        case 0x0B: put('v'); break;
        case 0x0C: put('f'); break;
        case 0x0D: put('r'); break;
        case 0x1B: put('e'); break;
        case 0x22: put('"'); break;
        case 0x5C: put('\\'); break;
        case 0x85: put('N'); break;
        case 0xA0: put('_'); break;
        case 0x2028: put('L'); break;
        case 0x2029: put('P'); break;
        default: {
          int digits;
          if (v <= 0xFF) {
            put('x');
            digits = 2;
          } else if (v <= 0xFFFF) {
            put('u');
            digits = 4;
          } else {
            put('U');
            digits = 8;
          }
          for (int k = (digits - 1) * 4; k >= 0; k -= 4) put(kHex[(v >> k) & 0xF]);
        }
      }
      spaces = false;
    } else if (c == ' ') {
      if (allow_breaks && !spaces && column_ > kBestWidth && i > 0 && i < s.size() - 1) {
        writeIndent();
        // A reader drops blanks at the start of a continued line. The break stands for the first
        // space, and the backslash protects the second, which the next turn of the loop writes.
        if (s[i + 1] == ' ') put('\\');
        ++i;
      } else {
        writeRaw(s, &i);
      }
      spaces = true;
    } else {
      writeRaw(s, &i);
      spaces = false;
    }
  }
  writeIndicator("\"", false, false, false);
  whitespace_ = false;
  indention_ = false;
}

void YamlEmitter::writeLiteral(std::string_view s) {
  writeIndicator("|", true, false, false);
  // A reader takes the block's indentation from its first line, which a leading space or break
  // would mislead, so the two columns are stated. The text must not be empty.
  if (s[0] == ' ' || IsBreakAt(s, 0)) writeIndicator("2", false, false, false);
  // Chomping: "-" when the text does not end with a line break, "+" when it
  // is a single break or ends with two, otherwise the default clip.
  size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  // The step back over continuation bytes lets a break character of several bytes be recognised.
  // "a" gives "|-", "a" with one line feed gives "|", and with two gives "|+".
  if (!IsBreakAt(s, last)) {
    writeIndicator("-", false, false, false);
  } else if (last == 0) {
    writeIndicator("+", false, false, false);
  } else {
    size_t prev = last - 1;
    while (prev > 0 && (static_cast<unsigned char>(s[prev]) & 0xC0) == 0x80) --prev;
    if (IsBreakAt(s, prev)) writeIndicator("+", false, false, false);
  }
  // The flags are set as for a fresh line, so the first writeIndent adds only spaces and no second
  // break.
  putBreak();
  indention_ = true;
  whitespace_ = true;
  bool breaks = true;
  for (size_t i = 0; i < s.size();) {
    if (IsBreakAt(s, i)) {
      writeBreak(s, &i);
      indention_ = true;
      breaks = true;
    } else {
      // Indentation is written only before a character, so blank lines inside the block carry no
      // trailing spaces.
      if (breaks) writeIndent();
      writeRaw(s, &i);
      indention_ = false;
      breaks = false;
    }
  }
}

}  // namespace ostcli::pipelinedoc
