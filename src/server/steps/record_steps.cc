// Record pre-steps: they change the record before it is stored.
#include "server/steps/record_steps.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/field_values.h"
#include "server/steps/registry.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

namespace engine = ::ostrel::engine::v2;

// Changes or checks a record before it is stored, and holds the text helpers that the steps rely
// on. RecordFamily lists the step templates; their run functions edit r.record in place or
// register fields for full-text search through r.tx. A returned error refuses the record.
// convertField delegates the rules of each type to ConvertText, and Words is the splitter that the
// query steps also use to cut query text into words.
constexpr std::string_view kFieldList =
    "Comma-separated field names, e.g. `title,brand`; names are taken as written, without trimming.";

// The parameters are checked before the field is looked up, so a wrong typeName fails even for
// records that lack the field. A value that is neither single nor a list passes unchanged, and a
// list stays a list even when `repeated` is false.
Status convertField(StepRun& r) {
  const std::string field = r.params.Get("field");
  const std::string type = r.params.Get("typeName");
  const std::string repeated_text = r.params.Get("repeated");
  auto repeated = ParseBooleanText(repeated_text);
  if (!repeated) {
    return InvalidArgument(absl::StrCat("convert-field: repeated ", ShortQuote(repeated_text), " is not a boolean"));
  }
  if (type != "STRING" && type != "INTEGER" && type != "FLOAT" && type != "DOUBLE" && type != "BOOLEAN" &&
      type != "TIMESTAMP" && type != "BYTES") {
    return InvalidArgument(absl::StrCat("convert-field: unknown typeName ", ShortQuote(type)));
  }
  auto it = r.record->mutable_values()->find(field);
  if (it == r.record->mutable_values()->end()) return Ok();
  engine::Value& v = it->second;
  // Converts into a separate string, so that on failure *s still holds the original value for the
  // message.
  auto convert = [&](std::string* s) -> Status {
    std::string out;
    if (!ConvertText(type, *s, &out)) {
      return InvalidArgument(absl::StrCat("convert-field: field ", ShortQuote(field), ": value ", ShortQuote(*s),
                                          " is not a valid ", type));
    }
    *s = std::move(out);
    return Ok();
  };
  if (v.value_case() == engine::Value::kSingle) {
    OSTCLI_RETURN_IF_ERROR(convert(v.mutable_single()));
    if (*repeated) {
      // The text must be moved out first: single and repeated share a protobuf oneof, and calling
      // mutable_repeated() clears the single value.
      std::string s = std::move(*v.mutable_single());
      v.mutable_repeated()->add_values(std::move(s));
    }
  } else if (v.value_case() == engine::Value::kRepeated) {
    // Stops at the first bad element; those before it are already converted in the record by then.
    for (std::string& s : *v.mutable_repeated()->mutable_values()) OSTCLI_RETURN_IF_ERROR(convert(&s));
  }
  return Ok();
}

// An empty list is not "allow everything": it leaves only `_id`. Names in the list that the record
// lacks have no effect.
Status allowFields(StepRun& r) {
  std::vector<std::string> list = CommaList(r.params.Get("fields"));
  std::set<std::string, std::less<>> allowed(list.begin(), list.end());
  allowed.insert("_id");
  auto& values = *r.record->mutable_values();
  for (auto it = values.begin(); it != values.end();) {
    if (!allowed.contains(it->first)) {
      // The iterator steps forward before the erase, because erasing invalidates the iterator of
      // the removed entry.
      values.erase(it++);
    } else {
      ++it;
    }
  }
  return Ok();
}

// Leaves the record itself alone and works on the collection. The first field that fails ends the
// step, and the names after it are not added.
Status createIndexes(StepRun& r) {
  for (const std::string& f : CommaList(r.params.Get("fields"))) {
    if (!f.empty()) OSTCLI_RETURN_IF_ERROR(r.tx.AddTextField(r.coll, f));
  }
  return Ok();
}

}  // namespace

namespace {

// Code points that separate words although they are not ASCII: the
// punctuation and symbol blocks (Latin-1, general punctuation, CJK and
// full-width punctuation). The full-text index splits on them too, so a
// query word never ends up empty there.
bool separatorRune(uint32_t r) {
  // 0xD7 and 0xF7 are the multiplication and division signs, which sit among the Latin-1 letters
  // and so need naming singly. The gap between 0xFF0F and 0xFF1A leaves the full-width digits as
  // parts of words.
  return (r >= 0x80 && r <= 0xBF) || r == 0xD7 || r == 0xF7 || (r >= 0x2000 && r <= 0x206F) ||
         (r >= 0x3000 && r <= 0x303F) || (r >= 0xFF00 && r <= 0xFF0F) || (r >= 0xFF1A && r <= 0xFF20);
}

// The length of the UTF-8 sequence at s[i] and its code point; a byte
// that starts no valid sequence is one unit of its own (code point 0xFFFD).
size_t runeAt(std::string_view s, size_t i, uint32_t* r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. A stray continuation byte (0x80 to 0xBF) gets n = 1, and the
  // test below also catches a sequence cut off by the end of the text.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) {
    *r = 0xFFFD;
    return 1;
  }
  // Masks off the length bits of the lead byte. For é, bytes C3 A9, n is 2 and the mask 0x1F, so v
  // starts at 3 and becomes 3 * 64 + 0x29 = 0xE9.
  uint32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      *r = 0xFFFD;
      // Only the lead byte is consumed, so the byte that broke the sequence is examined afresh; an
      // ASCII letter there is not lost.
      return 1;
    }
    v = (v << 6) | (d & 0x3F);
  }
  *r = v;
  return n;
}

}  // namespace

// Gives the lower-cased runs of letters and digits: `Red-Shoes 42` becomes red, shoes, 42. Only
// ASCII is lower-cased; other characters are copied byte for byte, and an invalid byte stays in
// its word because 0xFFFD is no separator. No word in the result is empty.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    // A moved-from string has no guaranteed content, so it is cleared before the next word.
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) {
        cur += static_cast<char>(std::tolower(c));
      } else {
        flush();
      }
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = runeAt(text, i, &r);
    if (separatorRune(r)) {
      flush();
    } else {
      cur.append(text.substr(i, n));
    }
    i += n;
  }
  // The last word has no separator after it and would be lost without this.
  flush();
  return out;
}

// Writes *out only on success. STRING and BYTES, like any type name not handled here, are copied
// unchanged, so convertField must refuse unknown names itself.
bool ConvertText(std::string_view type, const std::string& in, std::string* out) {
  if (type == "TIMESTAMP") {
    auto t = ParseTimestampText(in);
    if (!t) return false;
    *out = FormatRfc3339(*t);
    return true;
  }
  if (type == "INTEGER") {
    // Whole numbers are read as integers first, because a double is exact only up to 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    if (IsIntegerText(in)) {
      *out = std::to_string(std::strtoll(in.c_str(), nullptr, 10));
      return true;
    }
    if (!IsFloatText(in, 64)) return false;
    double d = std::strtod(in.c_str(), nullptr);
    // Accepts a float form only when it is whole, so 12.0 gives 12 and 1.5 fails. The bound lies
    // just below 2^63 (about 9.223e18), since casting a larger double to long long is undefined.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return false;
    *out = std::to_string(static_cast<long long>(d));
    return true;
  }
  if (type == "FLOAT" || type == "DOUBLE") {
    // The same width serves the check and the formatting, so a FLOAT is written with 32-bit
    // precision.
    int bits = type == "FLOAT" ? 32 : 64;
    if (!IsFloatText(in, bits)) return false;
    *out = util::FormatFloat(std::strtod(in.c_str(), nullptr), bits);
    return true;
  }
  if (type == "BOOLEAN") {
    auto b = ParseBooleanText(in);
    if (!b) return false;
    *out = *b ? "true" : "false";
    return true;
  }
  *out = in;
  return true;
}

std::vector<StepTemplate> RecordFamily() {
  std::vector<StepTemplate> c;
  c.push_back({
      .id = "convert-field",
      .record = true,
      .pre = true,
      .title = "Convert a field",
      .description = "Converts the value of `field` to `typeName` (STRING, INTEGER, FLOAT, DOUBLE, BOOLEAN or "
                     "TIMESTAMP) before the record is stored. Timestamps given as seconds since 1970 or RFC 3339 "
                     "become RFC 3339 text in UTC; booleans become true or false. With `repeated` true a single "
                     "value becomes a list of one value. A value that cannot be converted refuses the record.",
      .inputs = {{"field", "field", "string", "Name of the field to convert. A record without it is left alone.", ""},
                 {"typeName", "typeName", "string", "Type to convert the field's values to.", "STRING"},
                 {"repeated", "repeated", "boolean", "Whether the field holds a list of values.", "false"}},
      .constants = {{"timestampFormat", "string", "Text form of converted timestamps.", "RFC3339"}},
      .run = convertField,
  });
  // The constant only tells users about the rule; allowFields adds `_id` to the list itself.
  c.push_back({
      .id = "allow-fields",
      .record = true,
      .pre = true,
      .title = "Allow only the listed fields",
      .description = "Drops every field of the record that is not in `fields`, so that stray columns of an import "
                     "are not stored. The record's `_id` is always kept.",
      .inputs = {{"fields", "fields", "string", kFieldList, ""}},
      .constants = {{"alwaysKept", "string", "Field kept whatever the list says.", "_id"}},
      .run = allowFields,
  });
  c.push_back({
      .id = "create-indexes",
      .record = true,
      .pre = true,
      .title = "Create search indexes",
      .description = "Makes the fields in `fields` full-text searchable for the collection's query pipelines. "
                     "Adding a field indexes the records already stored.",
      .inputs = {{"fields", "fields", "string", kFieldList, ""}},
      .run = createIndexes,
  });
  return c;
}

}  // namespace ostcli::server
