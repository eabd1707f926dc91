/*
 * Writes JSON text in the style of Go's encoder, compact or indented. JsonWriter appends to one
 * buffer, and each value or key first passes through beforeValue, which uses a stack with one flag
 * per open container to place commas and line breaks. Calls must nest properly: each End closes
 * the latest Begin, and in an object a Key comes before each value. Finished JSON can be laid out
 * anew by one routine that serves the free functions and Raw alike.
 */
#include "util/json_writer.h"

#include <charconv>
#include <cmath>

#include "util/go_format.h"
#include "util/utf8.h"

namespace ostcli::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string* out, unsigned v) {
  out->append("\\u");
  for (int i = 3; i >= 0; --i) out->push_back(kHex[(v >> (4 * i)) & 15]);
}

}  // namespace

// Copies in runs: bytes that need no change are just passed over, and the run from start to i is
// appended when something must be escaped or the text ends.
void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out->append(s.data() + start, i - start);
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default: appendU(out, c);  // other controls, and <, >, & kept out of HTML
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // ASCII was handled above, so a width of 1 here means a byte that is not valid UTF-8. Other
    // runes stay in the pending run and go out unchanged.
    if (d.width == 1 || d.rune == 0x2028 || d.rune == 0x2029) {
      out->append(s.data() + start, i - start);
      // U+2028 and U+2029 end lines in JavaScript; bad bytes become U+FFFD.
      appendU(out, d.width == 1 ? 0xFFFD : d.rune);
      start = i + d.width;
    }
    i += d.width;
  }
  out->append(s.data() + start, s.size() - start);
  out->push_back('"');
}

// Picks plain or exponent form by size: below 1e-6 or from 1e21 up the exponent form is used,
// while zero stays plain. NaN and infinities have no JSON form and give an error.
Result<std::string> JsonFloat(double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    return Error::New("json: unsupported value: " + FormatFloat(v, bits));
  }
  double abs = std::fabs(v);
  char fmt = 'f';
  if (abs != 0) {
    if (bits == 32) {
      // Compared as float so that the limits are rounded to the same precision as the value.
      float f = static_cast<float>(abs);
      if (f < 1e-6f || f >= 1e21f) fmt = 'e';
    } else if (abs < 1e-6 || abs >= 1e21) {
      fmt = 'e';
    }
  }
  std::string s = FormatFloatFmt(v, fmt, bits);
  if (fmt == 'e') {
    // "e-07" becomes "e-7", as encoding/json trims a negative exponent.
    size_t n = s.size();
    // Removes the zero of a one-digit exponent: "1e-07" becomes "1e-7". "1e-10" has a 1 in that
    // place and is kept.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

namespace {

// Writes json again without its whitespace, or laid out with newline,
// prefix and indent per level (Go's json.Compact and json.Indent).
void relayout(std::string* out, std::string_view json, bool indented, std::string_view prefix,
              std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (!indented) return;
    out->push_back('\n');
    out->append(prefix);
    for (int i = 0; i < d; ++i) out->append(indent);
  };
  auto nextNonSpace = [&](size_t i) {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) ++i;
    return i;
  };
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        break;
      case '"': {
        // Strings are copied whole, so spaces, commas and brackets inside them are not taken for
        // layout. A backslash skips two bytes, which keeps \" from ending the string.
        size_t j = i + 1;
        while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        out->append(json.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{': case '[': {
        out->push_back(c);
        size_t j = nextNonSpace(i + 1);
        // Both brackets are dealt with here, so depth must not change.
        if (j < json.size() && (json[j] == '}' || json[j] == ']')) {
          out->push_back(json[j]);  // empty containers stay on one line
          i = j;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}': case ']':
        // depth drops before the line break, which puts the closing bracket level with the line
        // that opened it.
        newline(--depth);
        out->push_back(c);
        break;
      case ',':
        out->push_back(c);
        newline(depth);
        break;
      case ':':
        out->append(indented ? ": " : ":");
        break;
      default:
        out->push_back(c);
    }
  }
}

}  // namespace

void AppendJsonIndented(std::string* out, std::string_view json, std::string_view prefix,
                        std::string_view indent, int depth) {
  relayout(out, json, true, prefix, indent, depth);
}

void AppendJsonCompact(std::string* out, std::string_view json) { relayout(out, json, false, {}, {}, 0); }

JsonWriter::JsonWriter(Layout layout) : layout_(std::move(layout)) {}

void JsonWriter::newline(int depth) {
  out_.push_back('\n');
  out_.append(layout_.prefix);
  for (int i = 0; i < depth; ++i) out_.append(layout_.indent);
}

// Right after a key the value follows on the same line, with no comma. At top level nothing is
// needed. Otherwise a comma goes before every entry but the first, and the flag records that the
// container is no longer empty.
void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elem_.empty()) return;
  if (has_elem_.back()) out_.push_back(',');
  has_elem_.back() = true;
  if (layout_.indented) newline(static_cast<int>(has_elem_.size()));
}

void JsonWriter::open(char c) {
  beforeValue();
  out_.push_back(c);
  has_elem_.push_back(false);
}

void JsonWriter::close(char c) {
  // Read before the pop. An empty container gets no line break and stays "{}" or "[]". A container
  // must be open, as back() needs an element.
  bool had = has_elem_.back();
  has_elem_.pop_back();
  if (had && layout_.indented) newline(static_cast<int>(has_elem_.size()));
  out_.push_back(c);
}

void JsonWriter::BeginObject() { open('{'); }
void JsonWriter::EndObject() { close('}'); }
void JsonWriter::BeginArray() { open('['); }
void JsonWriter::EndArray() { close(']'); }

void JsonWriter::Key(std::string_view key) {
  // The comma and line break belong before the key; after_key_ then makes the value's own
  // beforeValue skip them.
  beforeValue();
  AppendJsonString(&out_, key);
  out_.append(layout_.indented ? ": " : ":");
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(&out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has enough
  // room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::Float(double v, int bits) {
  beforeValue();
  Result<std::string> s = JsonFloat(v, bits);
  if (!s.ok()) {
    // The first error is kept, and null is written so the output around it stays well formed.
    if (status_.ok()) status_ = s.error();
    out_.append("null");
    return;
  }
  out_.append(*s);
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  beforeValue();
  out_.append("null");
}

// The text goes out as given, so the caller must pass a valid JSON number.
void JsonWriter::Number(std::string_view text) {
  beforeValue();
  out_.append(text);
}

void JsonWriter::Raw(std::string_view json) {
  beforeValue();
  // The count of open containers is the starting depth. Inside one open array it is 1, so entries
  // of a container in json are indented by two levels.
  relayout(&out_, json, layout_.indented, layout_.prefix, layout_.indent,
           static_cast<int>(has_elem_.size()));
}

}  // namespace ostcli::util
