#include "util/json_decode.h"

#include <cstring>
#include <utility>

#include "rapidjson/error/error.h"
#include "rapidjson/reader.h"
#include "util/go_format.h"
#include "util/utf8.h"

namespace ostcli::util {

namespace {

namespace rj = rapidjson;

// Numbers stay text; parsing works on a private copy, so strings are
// unescaped in place and every string and number points into the copy.
constexpr unsigned kFlags = rj::kParseIterativeFlag | rj::kParseNumbersAsStringsFlag | rj::kParseInsituFlag;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads four hex digits, high digit first, and gives -1 as soon as one is not a hex digit. The
// caller must make sure that four bytes can be read at p. "D83D" runs through 13, 216, 3459 and
// ends at 55357, which is 0xD83D.
int hexValue(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// Walks the grammar with q and returns the distance covered. Bytes after a complete literal are
// not an error: "-1.5e3," gives 6, and "01" gives 1 because a leading 0 takes no more digits
// before it. A sign, point or exponent without its digits gives 0, so "1.x" is no number at all.
size_t JsonNumberLength(const char* p, const char* e) {
  const char* q = p;
  auto digits = [&] {
    const char* d = q;
    while (q < e && *q >= '0' && *q <= '9') ++q;
    return q > d;
  };
  if (q < e && *q == '-') ++q;
  if (q < e && *q == '0') {
    ++q;
  } else if (!digits()) {
    return 0;
  }
  if (q < e && *q == '.') {
    ++q;
    if (!digits()) return 0;
  }
  if (q < e && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < e && (*q == '+' || *q == '-')) ++q;
    if (!digits()) return 0;
  }
  return static_cast<size_t>(q - p);
}

// Finds the leading ASCII part quickly and copies it whole; only from the first byte of 0x80 or
// more is the text decoded rune by rune. Pure ASCII text ends at the first append.
void JsonAppendText(std::string* out, const char* s, size_t n) {
  size_t i = 0;
  // Plain ASCII, eight bytes at a time.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy reads the word without asking for any alignment of s + i.
    std::memcpy(&w, s + i, 8);
    // A set top bit in any of the eight bytes means non-ASCII. The loop below then finds which
    // byte it is.
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == n) {
    out->append(s, n);
    return;
  }
  out->append(s, i);
  const std::string_view v(s, n);
  while (i < n) {
    DecodedRune r = DecodeRune(v, i);
    // Width 1 is what marks a bad byte. A U+FFFD properly written in the text is three bytes wide
    // and is copied like any other rune.
    if (r.rune == kRuneError && r.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out->append(s + i, r.width);
    }
    i += r.width;
  }
}

namespace {

// Builds the tree as the parser goes; open containers are kept as
// pointers, which stay valid because a container only grows while none of
// its children is open.
class TreeBuilder : public rj::BaseReaderHandler<rj::UTF8<>, TreeBuilder> {
 public:
  // base must be the start of the buffer being parsed, as RawNumber subtracts it to get offsets.
  // big must outlive the builder, which keeps just the pointer.
  TreeBuilder(JsonValue* root, const char* base, const std::vector<std::pair<size_t, std::string>>* big)
      : root_(root), base_(base), big_(big) {}

  bool Null() {
    // A fresh slot is already kNull, so taking it is enough; in an array this adds the element.
    next();
    return true;
  }
  bool Bool(bool b) {
    JsonValue* v = next();
    v->kind = JsonValue::Kind::kBool;
    v->boolean = b;
    return true;
  }
  bool RawNumber(const char* s, rj::SizeType n, bool) {
    JsonValue* v = next();
    v->kind = JsonValue::Kind::kNumber;
    size_t off = static_cast<size_t>(s - base_);
    for (const auto& [o, literal] : *big_) {
      if (o == off) {
        v->text = literal;
        return true;
      }
    }
    v->text.assign(s, n);
    return true;
  }
  bool String(const char* s, rj::SizeType n, bool) {
    JsonValue* v = next();
    v->kind = JsonValue::Kind::kString;
    JsonAppendText(&v->text, s, n);
    return true;
  }
  bool StartObject() { return open(JsonValue::Kind::kObject, '{'); }
  bool Key(const char* s, rj::SizeType n, bool) {
    // Adds the member with a null value. The value event that follows fills it through next(),
    // which relies on the key having come first.
    JsonMember& m = stack_.back()->members.emplace_back();
    JsonAppendText(&m.name, s, n);
    return true;
  }
  bool EndObject(rj::SizeType) {
    stack_.pop_back();
    return true;
  }
  bool StartArray() { return open(JsonValue::Kind::kArray, '['); }
  bool EndArray(rj::SizeType) {
    stack_.pop_back();
    return true;
  }

  const std::optional<Error>& depth_error() const { return depth_error_; }

 private:
  // Gives the slot for the value now starting: the root, a new array element, or the value of the
  // member that Key just added.
  JsonValue* next() {
    if (stack_.empty()) return root_;
    JsonValue* c = stack_.back();
    if (c->kind == JsonValue::Kind::kArray) return &c->elements.emplace_back();
    return &c->members.back().value;
  }
  bool open(JsonValue::Kind kind, char c) {
    // Checked before next(), so a refused container adds nothing. With 10000 containers open, the
    // next bracket returns false, which stops the parser with a termination error; DecodeJson then
    // returns depth_error_ in its place.
    if (stack_.size() >= static_cast<size_t>(kJsonMaxDepth)) {
      depth_error_ = JsonDepthError(c);
      return false;
    }
    JsonValue* v = next();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }

  JsonValue* root_;
  const char* base_;
  const std::vector<std::pair<size_t, std::string>>* big_;
  std::vector<JsonValue*> stack_;
  std::optional<Error> depth_error_;
};

}  // namespace

std::string_view JsonValue::KindWord() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

std::string JsonQuoteChar(unsigned char c) {
  // The two quote characters are settled first because single quotes turn their escaping round: '
  // needs a backslash here and " does not. Other characters can use the string quoting with its
  // outer quotes cut off.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(&rune, c);
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error JsonInvalidCharacter(unsigned char c, std::string_view context) {
  std::string text = "invalid character ";
  text += JsonQuoteChar(c);
  text += ' ';
  text += context;
  return Error::New(std::move(text));
}

Error JsonDepthError(char c) { return JsonInvalidCharacter(static_cast<unsigned char>(c), "exceeded max depth"); }

// Maps a parser code to Go's wording. Steps that move the offset to the offending byte come first,
// then the end-of-text test, then the literal checks, and last the table of contexts. json must be
// the text as given, since an in-place parse overwrites its own buffer.
Error JsonSyntaxError(std::string_view json, int rapidjson_code, size_t offset, std::string_view cut_off) {
  auto code = static_cast<rj::ParseErrorCode>(rapidjson_code);
  auto cutOff = [&] { return Error::New(std::string(cut_off)); };
  if (code == rj::kParseErrorStringEscapeInvalid) {
    // Reported at the backslash of a bad escape, or at a control character
    // written unescaped.
    if (offset < json.size() && static_cast<unsigned char>(json[offset]) < 0x20) {
      return JsonInvalidCharacter(static_cast<unsigned char>(json[offset]), "in string literal");
    }
    // Moves from the backslash to the character after it: in {"a":"\q"} from 6 to 7, the 'q'. A
    // text ending at the backslash now counts as cut off below.
    ++offset;
  }
  if (code == rj::kParseErrorStringUnicodeEscapeInvalidHex) {
    // Reported at the backslash of \uXXXX: find the digit that is not one.
    size_t i = offset + 2;
    while (i < json.size() && i < offset + 6 && isHex(json[i])) ++i;
    if (i >= json.size()) return cutOff();
    return JsonInvalidCharacter(static_cast<unsigned char>(json[i]), "in \\u hexadecimal character escape");
  }
  // Must stay ahead of the code below, which reads json[offset].
  if (offset >= json.size()) return cutOff();
  if (code == rj::kParseErrorValueInvalid) {
    // Inside a literal the parser stops at the letter that does not fit:
    // name the literal and the letter it needed.
    size_t start = offset;
    while (start > 0 && json[start - 1] >= 'a' && json[start - 1] <= 'z') --start;
    for (std::string_view lit : {"true", "false", "null"}) {
      // k is how many letters of the literal were read. In {"a":tru} the offset is 8 and start is
      // 5, so k is 3, "tru" fits "true", and the letter needed is lit[3], 'e'. With k at 0 no
      // literal was begun, and the general context applies.
      size_t k = offset - start;
      if (k > 0 && k < lit.size() && json.substr(start, k) == lit.substr(0, k)) {
        return Error::New("invalid character " + JsonQuoteChar(static_cast<unsigned char>(json[offset])) +
                          " in literal " + std::string(lit) + " (expecting " +
                          JsonQuoteChar(static_cast<unsigned char>(lit[k])) + ")");
      }
    }
    if (offset > 0 && json[offset - 1] == '-') {
      return JsonInvalidCharacter(static_cast<unsigned char>(json[offset]), "in numeric literal");
    }
  }
  std::string_view context = "looking for beginning of value";
  switch (code) {
    case rj::kParseErrorDocumentRootNotSingular: context = "after top-level value"; break;
    case rj::kParseErrorObjectMissName: context = "looking for beginning of object key string"; break;
    case rj::kParseErrorObjectMissColon: context = "after object key"; break;
    case rj::kParseErrorObjectMissCommaOrCurlyBracket: context = "after object key:value pair"; break;
    case rj::kParseErrorArrayMissCommaOrSquareBracket: context = "after array element"; break;
    case rj::kParseErrorStringEscapeInvalid: context = "in string escape code"; break;
    case rj::kParseErrorStringMissQuotationMark:
    case rj::kParseErrorStringInvalidEncoding: context = "in string literal"; break;
    case rj::kParseErrorNumberMissFraction: context = "after decimal point in numeric literal"; break;
    case rj::kParseErrorNumberMissExponent: context = "in exponent of numeric literal"; break;
    default: break;
  }
  return JsonInvalidCharacter(static_cast<unsigned char>(json[offset]), context);
}

void JsonFixLoneSurrogates(char* p, size_t n, bool at_end) {
  char* e = p + n;
  char* q = static_cast<char*>(std::memchr(p, '\\', n));
  while (q != nullptr && q + 1 < e) {
    char* next = q + 2;  // past an escape pair such as \\ or \"
    if (q[1] == 'u' && q + 6 <= e) {
      int cp = hexValue(q + 2);
      next = q + 6;
      bool fix = false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (q + 12 <= e) {
          int low = q[6] == '\\' && q[7] == 'u' ? hexValue(q + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            next = q + 12;
          } else {
            fix = true;
          }
        } else {
          fix = at_end;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        fix = true;
      }
      if (fix) std::memcpy(q + 2, "FFFD", 4);
    }
    if (next >= e) break;
    q = static_cast<char*>(std::memchr(next, '\\', static_cast<size_t>(e - next)));
  }
}

Result<JsonValue> DecodeJson(std::string_view text, JsonInput input) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const bool whole = input == JsonInput::kDocument;
  const char* cut_off = whole ? "unexpected end of JSON input" : "unexpected EOF";
  size_t first = 0;
  while (first < text.size() && isSpace(text[first])) ++first;
  // Settled before parsing because kFirstValue tells empty input ("EOF") from a value cut off
  // midway ("unexpected EOF").
  if (first == text.size()) return Error::New(whole ? "unexpected end of JSON input" : "EOF");

  // The parser reads up to a NUL: a copy ends with one. A NUL inside the
  // text is then seen as the end, which the checks below tell apart.
  std::string buf(text);
  // Applied to buf, not work, so the repair holds for every retry.
  JsonFixLoneSurrogates(buf.data(), buf.size(), /*at_end=*/true);
  // Numbers beyond the range of a double are refused by the parser even
  // though it keeps them as text: each is replaced by a literal of the
  // same length ("0e000") and the parse tried again, the value getting the
  // original text back.
  std::vector<std::pair<size_t, std::string>> big;
  std::string work;
  for (;;) {
    // Parsing in place spoils work, so each try starts from buf again, with a new root and builder
    // that drop the half-built tree of the try before.
    work = buf;
    JsonValue root;
    TreeBuilder builder(&root, work.data(), &big);
    rj::Reader reader;
    rj::InsituStringStream ss(work.data());
    rj::ParseResult r = whole ? reader.Parse<kFlags>(ss, builder)
                              : reader.Parse<kFlags | rj::kParseStopWhenDoneFlag>(ss, builder);
    if (!r.IsError()) {
      size_t end = ss.Tell();
      if (whole && end < text.size()) {
        // Only a NUL byte stops the parser early without an error.
        return JsonInvalidCharacter(static_cast<unsigned char>(text[end]), "after top-level value");
      }
      return root;
    }
    size_t off = r.Offset();
    if (r.Code() == rj::kParseErrorTermination && builder.depth_error()) return *builder.depth_error();
    if (r.Code() == rj::kParseErrorNumberTooBig) {
      size_t len = JsonNumberLength(buf.data() + off, buf.data() + buf.size());
      if (len >= 3) {
        big.emplace_back(off, buf.substr(off, len));
        buf[off] = '0';
        buf[off + 1] = 'e';
        std::memset(buf.data() + off + 2, '0', len - 2);
        continue;
      }
    }
    if (r.Code() == rj::kParseErrorDocumentEmpty) {
      // The iterative parser's word for a first byte that starts no value.
      return JsonInvalidCharacter(static_cast<unsigned char>(text[off]), "looking for beginning of value");
    }
    // Takes text rather than buf or work, so the message names the byte the caller wrote.
    return JsonSyntaxError(text, r.Code(), off, cut_off);
  }
}

// Walks both strings with separate indexes, since a folded character may take two or three bytes
// in name but one in key. Key bytes are compared as they are, so an upper-case letter in key would
// never match.
bool JsonNameMatches(std::string_view name, std::string_view key) {
  size_t i = 0, k = 0;
  while (i < name.size() && k < key.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (l != key[k]) return false;
      ++i, ++k;
    } else if (key[k] == 's' && name.substr(i, 2) == "\xc5\xbf") {  // U+017F long s
      i += 2, ++k;
    } else if (key[k] == 'k' && name.substr(i, 3) == "\xe2\x84\xaa") {  // U+212A Kelvin sign
      i += 3, ++k;
    } else {
      return false;
    }
  }
  // Both must be used up: "names" against "name" stops with i at 4 of 5 and fails, and "nam"
  // leaves a letter of the key.
  return i == name.size() && k == key.size();
}

Error JsonTypeError(const JsonValue& v, std::string_view where, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += v.KindWord();
  if (where.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += where;
    text += " of type ";
  }
  text += type;
  return Error::New(std::move(text));
}

void JsonTypeErrors::Mismatch(const JsonValue& v, std::string_view where, std::string_view type) {
  if (!first_) first_ = JsonTypeError(v, where, type);
}

// Both early returns leave *out untouched, so the caller can go on to the next member and ask for
// status() once at the end.
void JsonTypeErrors::String(const JsonValue& v, std::string_view where, std::string* out, std::string_view type) {
  if (v.is_null()) return;
  if (!v.is_string()) return Mismatch(v, where, type);
  *out = v.text;
}

void JsonTypeErrors::Bool(const JsonValue& v, std::string_view where, bool* out, std::string_view type) {
  if (v.is_null()) return;
  if (v.kind != JsonValue::Kind::kBool) return Mismatch(v, where, type);
  *out = v.boolean;
}

Status JsonTypeErrors::status() const {
  if (first_) return *first_;
  return Ok();
}

}  // namespace ostcli::util
