#include "readers/internal/json_values.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <emmintrin.h>

// Whitespace skipping and string scanning in 16-byte steps; the input
// buffer keeps padding after its end for these wide reads.
#define RAPIDJSON_SSE2
#include "absl/strings/str_format.h"
#include "rapidjson/reader.h"
#include "readers/internal/input_buffer.h"
#include "util/json_decode.h"

namespace ostcli::readers::internal {

namespace {

// In-place parsing: strings and numbers are handed out as pointers into the
// parse buffer, without the parser copying them first. The recursive parser
// is kept (the iterative one reads JSON Lines about a tenth slower): with
// nesting capped at util::kJsonMaxDepth it needs under 4 MiB of stack.
constexpr unsigned kFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseInsituFlag;
constexpr size_t kInitialBuffer = 256 * 1024;
// A parse error this close to the end of the buffered bytes may only mean
// that the value goes on past them (a \u escape is reported at its start).
constexpr size_t kNearEnd = 16;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when there is none (Go's rules: no overlong forms, no surrogates).
size_t utf8SequenceAt(const char* s, size_t n, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= n) return false;
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// True when s[0, n) is the start of a multi-byte sequence whose remaining
// bytes have not been read yet: a lead byte and continuation bytes only.
bool cutOffSequence(const char* s, size_t n) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (want == 0 || n >= want) return false;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// One pass over a buffer of input: whether it is valid UTF-8 (or only its
// last up to three bytes are the cut-off start of a sequence whose rest is
// still unread), which lets the strings in it be copied without a check
// each; and whether it holds a backslash at all, without which no escape
// needs a look.
struct TextScan {
  bool utf8 = true;
  bool backslash = false;
};

TextScan scanText(const char* s, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  TextScan out;
  size_t i = 0;
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i < n) {
    // Plain ASCII is most of any input: 64 bytes at a time while there is
    // neither a byte >= 0x80 nor (until one is found) a backslash.
    while (i + 64 <= n) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
      __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
      if (_mm_movemask_epi8(any) != 0) break;
      if (!out.backslash) {
        __m128i e = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, backslash), _mm_cmpeq_epi8(b, backslash)),
                                 _mm_or_si128(_mm_cmpeq_epi8(c, backslash), _mm_cmpeq_epi8(d, backslash)));
        if (_mm_movemask_epi8(e) != 0) out.backslash = true;
      }
      i += 64;
    }
    if (i >= n) break;
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      uint64_t x = w ^ (kOnes * '\\');
      if ((x - kOnes) & ~x & kHigh) out.backslash = true;
      if ((w & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\\') out.backslash = true;
      ++i;
      continue;
    }
    size_t len = out.utf8 ? utf8SequenceAt(s, n, i) : 1;
    if (len == 0) {
      if (!cutOffSequence(s + i, n - i)) out.utf8 = false;
      len = 1;
    }
    i += len;
  }
  return out;
}


// A quick check of the text of a JSON array of rows: true only when it is
// certainly an array whose elements are objects or null, well formed to the
// last byte the parser would read, nested at most kQuickDepth deep, and
// with no number the parser could refuse as too large (no exponent, at most
// 300 digits) nor any \\u escape of a surrogate. Anything else, errors
// included, answers false and goes to the full check, which says exactly
// what is wrong; so this only decides how fast a good array is accepted.
constexpr int kQuickDepth = 64;

// *ascii tells whether every byte was below 0x80, in which case the text is
// valid UTF-8 and (no surrogate escapes) needs no repair before parsing.
bool quickArrayCheck(const char* p, const char* end, bool* ascii) {
  __m128i high = _mm_setzero_si128();
  unsigned char high_tail = 0;
  auto space = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  auto string = [&]() -> bool {  // at the opening quote
    ++p;
    const __m128i quote = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1f);
    for (;;) {
      while (p + 16 <= end) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Bytes <= 0x1f: the unsigned minimum with 0x1f equals the byte.
        __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v);
        int m = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bs)), low));
        // All 16 bytes count, also those past a closing quote: a byte >= 0x80
        // anywhere only sends the text through the full UTF-8 scan.
        high = _mm_or_si128(high, v);
        if (m != 0) {
          p += __builtin_ctz(static_cast<unsigned>(m));
          break;
        }
        p += 16;
      }
      if (p >= end) return false;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        high_tail |= c;
        ++p;
        continue;
      }
      if (++p >= end) return false;
      switch (*p) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p;
          continue;
        case 'u': {
          if (end - p < 5) return false;
          unsigned v = 0;
          for (int k = 1; k <= 4; ++k) {
            char h = p[k];
            unsigned d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10 : 16u;
            if (d == 16) return false;
            v = v * 16 + d;
          }
          if (v >= 0xD800 && v <= 0xDFFF) return false;
          p += 5;
          continue;
        }
        default:
          return false;
      }
    }
  };
  auto number = [&]() -> bool {
    const char* start = p;
    if (*p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end && *p >= '0' && *p <= '9') ++p;
    } else {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (p >= end || *p < '0' || *p > '9') return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) return false;
    return p - start <= 300;
  };
  auto literal = [&](const char* word, size_t n) -> bool {
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
  };
  space();
  if (p >= end || *p != '[') return false;
  ++p;
  // Open containers below the array: true for an object.
  bool object[kQuickDepth + 1];
  int depth = 0;
  bool first = true;  // no element yet in the innermost container
  for (;;) {
    space();
    if (p >= end) return false;
    char c = *p;
    bool in_object = depth > 0 && object[depth];
    if (c == (in_object ? '}' : ']')) {
      // Closing: allowed when empty or after a value (commas are eaten
      // before each following value, so a trailing one fails below).
      ++p;
      if (depth == 0) {
        *ascii = _mm_movemask_epi8(high) == 0 && high_tail < 0x80;
        return true;
      }
      --depth;
      first = false;
      space();
      goto after_value;
    }
    if (!first) return false;
    if (in_object) {
      if (c != '"' || !string()) return false;
      space();
      if (p >= end || *p != ':') return false;
      ++p;
      space();
      if (p >= end) return false;
      c = *p;
    }
    if (depth == 0 && c != '{' && c != 'n') return false;  // a row is an object or null
    if (c == '{' || c == '[') {
      if (depth == kQuickDepth) return false;
      object[++depth] = c == '{';
      ++p;
      first = true;
      continue;
    }
    if (c == '"') {
      if (!string()) return false;
    } else if (c == 't') {
      if (!literal("true", 4)) return false;
    } else if (c == 'f') {
      if (!literal("false", 5)) return false;
    } else if (c == 'n') {
      if (!literal("null", 4)) return false;
    } else if (!number()) {
      return false;
    }
    space();
  after_value:
    if (p >= end) return false;
    if (*p == ',') {
      ++p;
      first = true;
      // A comma must be followed by a value (or key), not a closing bracket.
      space();
      if (p >= end) return false;
      if (*p == ']' || *p == '}') return false;
      first = true;
      continue;
    }
    in_object = depth > 0 && object[depth];
    if (*p != (in_object ? '}' : ']')) return false;
    first = false;
  }
}

void keepLastMember(Object* object) {
  size_t n = object->size();
  if (n < 2) return;
  std::vector<bool> drop(n, false);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if ((*object)[i].name == (*object)[j].name) {
        drop[i] = any = true;
        break;
      }
    }
  }
  if (!any) return;
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (drop[i]) continue;
    if (out != i) (*object)[out] = std::move((*object)[i]);
    ++out;
  }
  object->resize(out);
}

// Numbers too large for a double, which the parser refuses even though it
// keeps numbers as text. Each one is replaced in the parse buffer by a
// literal of the same length that it takes (0e000...) and the parse is
// tried again; the row gets the original text back.
struct BigNumbers {
  std::vector<std::pair<size_t, std::string>> list;  // input offset, literal
  const char* base = nullptr;                         // where the parse started
  size_t base_offset = 0;                             // and its input offset

  const std::string* Find(const char* p) const {
    size_t off = base_offset + static_cast<size_t>(p - base);
    for (const auto& [o, text] : list) {
      if (o == off) return &text;
    }
    return nullptr;
  }
  // Writes the stand-ins into buf, which holds the input from offset from
  // for n bytes.
  void Apply(char* buf, size_t from, size_t n) const {
    for (const auto& [o, text] : list) {
      if (o >= from && o + text.size() <= from + n) standIn(buf + (o - from), text.size());
    }
  }
  static void standIn(char* p, size_t len) {
    p[0] = '0';
    p[1] = 'e';
    std::memset(p + 2, '0', len - 2);
  }
};

Error tooLarge(size_t limit) {
  return Error::New(absl::StrFormat("json: value larger than %s, the limit of one JSON document",
                                    limit % (size_t{1} << 20) == 0 ? absl::StrFormat("%d MiB", limit >> 20)
                                                                    : absl::StrFormat("%d bytes", limit)));
}

Error notARow(const char* kind) {
  return Error::New(absl::StrFormat("json: cannot read %s as a row: a row is a JSON object", kind));
}

// Checks, without building anything, that a value is an array whose
// elements are objects or null, or null itself.
class ArrayChecker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ArrayChecker> {
 public:
  void Restart() {
    depth_ = 0;
    null_ = false;
    mismatch_.reset();
  }
  bool null() const { return null_; }
  const std::optional<Error>& mismatch() const { return mismatch_; }

  bool Default() { return scalar("value"); }
  bool Null() {
    if (depth_ == 0) null_ = true;
    return true;
  }
  bool Bool(bool) { return scalar("boolean"); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar("number"); }
  bool String(const char*, rapidjson::SizeType, bool) { return scalar("string"); }
  bool StartObject() {
    if (depth_ == 0) return wrong("object");
    return open('{');
  }
  bool Key(const char*, rapidjson::SizeType, bool) { return true; }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    if (depth_ == 1) return wrong("array");
    return open('[');
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

 private:
  bool open(char c) {
    if (depth_ >= util::kJsonMaxDepth) {
      mismatch_ = util::JsonDepthError(c);
      return false;
    }
    ++depth_;
    return true;
  }
  bool scalar(const char* kind) { return depth_ <= 1 ? wrong(kind) : true; }
  bool wrong(const char* kind) {
    mismatch_ = depth_ == 0
                    ? Error::New(absl::StrFormat("json: cannot read %s as rows: expected a JSON array of objects", kind))
                    : notARow(kind);
    return false;
  }

  int depth_ = 0;  // 1: inside the array of rows
  bool null_ = false;
  std::optional<Error> mismatch_;
};

}  // namespace

// SAX handler building rows as the parser goes.
class JsonValues::Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  void Start(Row* row) {
    row_ = row;
    depth_ = 0;
    stack_.clear();
    pending_ = nullptr;
    mismatch_.reset();
    resetRowState();
    row_->Clear();
  }
  // Whether the buffer being parsed is known to be valid UTF-8.
  void SetTrusted(bool trusted) { trusted_ = trusted; }
  // Back to the state of the last Start, to parse the same value again.
  void Restart() { Start(row_); }
  const std::optional<Error>& mismatch() const { return mismatch_; }

  bool Null() {
    if (depth_ < row_depth_) return true;  // null as a row: an empty row
    if (depth_ == row_depth_) nulls_ = true;
    slot()->SetNull();
    return true;
  }
  bool Bool(bool b) {
    if (depth_ < row_depth_) return wrongKind("boolean");
    slot()->SetBool(b);
    return true;
  }
  void SetBigNumbers(const BigNumbers* big) { big_ = big; }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ < row_depth_) return wrongKind("number");
    if (!big_->list.empty()) {
      if (const std::string* original = big_->Find(s)) {
        s = original->data();
        n = static_cast<rapidjson::SizeType>(original->size());
      }
    }
    // A number standing directly as a field's value becomes text; deeper
    // down it stays number text.
    Value* v = slot();
    std::string& t = depth_ == row_depth_ ? v->SetText() : v->SetNumber();
    t.assign(s, n);
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ < row_depth_) return wrongKind("string");
    text(&slot()->SetText(), s, n);
    return true;
  }
  bool StartObject() {
    if (depth_ >= util::kJsonMaxDepth) return tooDeep('{');
    if (depth_ < row_depth_) {
      ++depth_;
      return true;
    }
    Value* v = slot();
    v->SetObject();
    stack_.push_back(v);
    ++depth_;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == row_depth_) {
      if (trusted_) {
        pending_ = &row_->Append(std::string_view(s, n));
      } else {
        pending_ = &row_->Append(std::string_view());
        util::JsonAppendText(&(row_->end() - 1)->name, s, n);
      }
      // Repeated names are rare: a 256-bit filter of name hashes finds the
      // rows that may have them, and only those get the full clean-up.
      unsigned h = (static_cast<unsigned>(n) * 7u + static_cast<unsigned char>(s[0]) * 31u +
                    (n > 0 ? static_cast<unsigned char>(s[n - 1]) * 131u + static_cast<unsigned char>(s[n / 2]) : 0u)) &
                   255u;
      uint64_t bit = uint64_t{1} << (h & 63u);
      if (seen_[h >> 6] & bit) maybe_repeats_ = true;
      seen_[h >> 6] |= bit;
      return true;
    }
    Object& object = stack_.back()->mutable_object();
    Member& m = object.emplace_back();
    text(&m.name, s, n);
    pending_ = &m.value;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    if (depth_ + 1 == row_depth_) {
      // The row clean-up: later repeats win, then nulls directly under the
      // row are dropped (a null read later than a value removes the field).
      if (maybe_repeats_) row_->KeepLastOfEachName();
      if (nulls_) row_->RemoveIf([](const Member& m) { return m.value.is_null(); });
      resetRowState();
      return true;
    }
    keepLastMember(&stack_.back()->mutable_object());
    stack_.pop_back();
    return true;
  }
  bool StartArray() {
    if (depth_ >= util::kJsonMaxDepth) return tooDeep('[');
    if (depth_ < row_depth_) return wrongKind("array");
    Value* v = slot();
    v->SetList();
    stack_.push_back(v);
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    stack_.pop_back();
    return true;
  }

 private:
  void text(std::string* out, const char* s, size_t n) {
    if (trusted_) {
      out->append(s, n);
    } else {
      util::JsonAppendText(out, s, n);
    }
  }
  void resetRowState() {
    seen_[0] = seen_[1] = seen_[2] = seen_[3] = 0;
    maybe_repeats_ = false;
    nulls_ = false;
  }
  Value* slot() {
    if (depth_ == row_depth_) return pending_;
    Value* c = stack_.back();
    if (c->kind() == Kind::kList) return &c->mutable_list().emplace_back();
    return pending_;
  }
  bool wrongKind(const char* kind) {
    mismatch_ = notARow(kind);
    return false;
  }
  // Nesting past Go's limit: an error rather than a parse (and, later, a
  // walk over the values) deep enough to exhaust the stack.
  bool tooDeep(char c) {
    mismatch_ = util::JsonDepthError(c);
    return false;
  }

  static constexpr int row_depth_ = 1;
  Row* row_ = nullptr;
  int depth_ = 0;
  std::vector<Value*> stack_;  // containers below the row, innermost last
  Value* pending_ = nullptr;   // where the value after a key goes
  std::optional<Error> mismatch_;
  bool trusted_ = false;
  const BigNumbers* big_ = nullptr;
  uint64_t seen_[4] = {0, 0, 0, 0};
  bool maybe_repeats_ = false;
  bool nulls_ = false;  // a null directly under the row
};

namespace {

struct Ignore : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Ignore> {
  void Restart() { depth = 0; }
  const std::optional<Error>& mismatch() const { return too_deep; }
  bool StartObject() { return open('{'); }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() { return open('['); }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool open(char c) {
    if (depth >= util::kJsonMaxDepth) {
      too_deep = util::JsonDepthError(c);
      return false;
    }
    ++depth;
    return true;
  }
  int depth = 0;
  std::optional<Error> too_deep;
};

}  // namespace

struct JsonValues::Impl {
  explicit Impl(ByteSource* source) : in(source, kInitialBuffer) { builder.SetBigNumbers(&big); }

  // The parse runs in place on a copy of the input buffer: parsing writes
  // into the bytes it has read, and a value cut off by the end of the
  // buffered bytes must be parsed again from the unchanged input.
  char* Work() {
    if (allow_in_place && in.done()) {
      // Everything has been read and checked, so no value will be parsed
      // twice: parse in the input buffer itself.
      return in.mutable_begin();  // checked by OpenArray
    }
    size_t from = in.offset();
    size_t to = from + in.size();
    if (work_dirty || from < work_base || to != work_end) {
      if (work_cap < in.size() + 1) {
        work_cap = std::max(in.size() + 1, work_cap * 2);
        work.reset(new char[work_cap + InputBuffer::kPadding]);
      }
      std::memcpy(work.get(), in.begin(), in.size());
      work[in.size()] = '\0';
      big.Apply(work.get(), from, in.size());
      TextScan scan = scanText(work.get(), in.size());
      if (scan.backslash) util::JsonFixLoneSurrogates(work.get(), in.size(), in.done());
      work_base = from;
      work_end = to;
      work_dirty = false;
      builder.SetTrusted(scan.utf8);
    }
    return work.get() + (from - work_base);
  }

  InputBuffer in;
  rapidjson::Reader reader;
  Builder builder;
  std::unique_ptr<char[]> work;
  size_t work_cap = 0;
  size_t work_base = 0;  // input offset of work[0]
  size_t work_end = 0;   // input offset just past the copied bytes
  bool work_dirty = false;
  bool allow_in_place = false;  // set once a whole array has been checked
  BigNumbers big;
};

JsonValues::JsonValues(ByteSource* source, size_t max_value_bytes)
    : impl_(std::make_unique<Impl>(source)), max_value_bytes_(max_value_bytes) {}
JsonValues::~JsonValues() = default;

std::optional<char> JsonValues::PeekNonSpace() {
  InputBuffer& in = impl_->in;
  for (;;) {
    const char* p = in.begin();
    const char* e = in.end();
    while (p < e && isSpace(*p)) ++p;
    in.Consume(static_cast<size_t>(p - in.begin()));
    if (in.size() > 0) return *in.begin();
    if (in.Fill()) continue;
    if (in.error()) error_ = *in.error();
    return std::nullopt;
  }
}

template <bool kInPlace, class Handler>
JsonValues::Outcome JsonValues::parse(Handler* handler) {
  InputBuffer& in = impl_->in;
  for (;;) {
    if (!PeekNonSpace()) return in.error() ? Outcome::kError : Outcome::kEnd;
    size_t used;
    char* base = kInPlace ? impl_->Work() : in.mutable_begin();
    impl_->big.base = base;
    impl_->big.base_offset = in.offset();
    if constexpr (kInPlace) {
      rapidjson::InsituStringStream ss(base);  // ends with a NUL
      impl_->reader.Parse<kFlags>(ss, *handler);
      used = ss.Tell();
    } else {
      rapidjson::StringStream ss(base);  // ends with a NUL
      impl_->reader.Parse<kFlags & ~rapidjson::kParseInsituFlag>(ss, *handler);
      used = ss.Tell();
    }
    if (!impl_->reader.HasParseError()) {
      in.Consume(used);
      if (kInPlace && !impl_->big.list.empty()) {
        auto& list = impl_->big.list;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& b) { return b.first < in.offset(); }),
                   list.end());
      }
      return Outcome::kValue;
    }
    impl_->work_dirty = true;
    if (impl_->reader.GetParseErrorCode() == rapidjson::kParseErrorTermination) {
      error_ = *handler->mismatch();
      return Outcome::kError;
    }
    size_t off = impl_->reader.GetErrorOffset();
    if (impl_->reader.GetParseErrorCode() == rapidjson::kParseErrorNumberTooBig) {
      // (Numbers are never rewritten by in-place parsing, so the literal is
      // still there as written.)
      size_t len = util::JsonNumberLength(base + off, base + in.size());
      if (off + len >= in.size() && !in.done()) {
        if (!fillMore()) return Outcome::kError;  // the number may go on: read on first
        handler->Restart();
        continue;
      }
      if (len >= 3) {
        impl_->big.list.emplace_back(in.offset() + off, std::string(base + off, len));
        if (!kInPlace) BigNumbers::standIn(in.mutable_begin() + off, len);
        handler->Restart();
        continue;
      }
    }
    bool near_end = off + kNearEnd >= in.size();
    if (near_end && !in.done()) {
      // The value may go on past the buffered bytes: read on and parse it
      // again from its start.
      if (!fillMore()) return Outcome::kError;
      handler->Restart();
      continue;
    }
    if (near_end && in.error()) {
      error_ = *in.error();
    } else {
      error_ = util::JsonSyntaxError(std::string_view(base, in.size()), impl_->reader.GetParseErrorCode(), off,
                                     "unexpected EOF");
    }
    return Outcome::kError;
  }
}

bool JsonValues::fillMore() {
  InputBuffer& in = impl_->in;
  if (in.size() > max_value_bytes_) {
    error_ = tooLarge(max_value_bytes_);
    return false;
  }
  in.Fill(/*fill_all=*/true);
  return true;
}

JsonValues::Outcome JsonValues::NextRow(Row* row) {
  impl_->builder.Start(row);
  Outcome out = parse<true>(&impl_->builder);
  if (out != Outcome::kValue) row->Clear();
  return out;
}

JsonValues::Outcome JsonValues::OpenArray(bool* absent) {
  // The whole array is checked before the first row is handed out (an
  // error anywhere means no rows at all), so read all input first, unless
  // the first byte already shows that no array is coming (endless input
  // such as /dev/zero then fails at once).
  std::optional<char> first = PeekNonSpace();
  if (first == '[') {
    std::optional<size_t> left = impl_->in.source()->SizeHint();
    if (left && *left > max_value_bytes_) {
      error_ = tooLarge(max_value_bytes_);
      return Outcome::kError;
    }
    if (left) impl_->in.Reserve(*left + 1);
    while (impl_->in.Fill(/*fill_all=*/true)) {
      if (impl_->in.size() > max_value_bytes_) {
        error_ = tooLarge(max_value_bytes_);
        return Outcome::kError;
      }
    }
  }
  bool ascii = false;
  if (first == '[' && quickArrayCheck(impl_->in.begin(), impl_->in.end(), &ascii)) {
    // A well-formed array of rows, without surrogate escapes to repair:
    // its elements follow the bracket.
    TextScan scan;
    if (!ascii) scan = scanText(impl_->in.begin(), impl_->in.size());
    impl_->builder.SetTrusted(scan.utf8);
    *absent = false;
    impl_->allow_in_place = true;
    impl_->in.Consume(1);
    return Outcome::kValue;
  }
  TextScan scan = scanText(impl_->in.begin(), impl_->in.size());
  if (scan.backslash) util::JsonFixLoneSurrogates(impl_->in.mutable_begin(), impl_->in.size(), /*at_end=*/true);
  impl_->builder.SetTrusted(scan.utf8);
  ArrayChecker checker;
  // Not in place: the rows are parsed from the same text afterwards.
  size_t start = impl_->in.offset();
  Outcome out = parse<false>(&checker);
  if (out != Outcome::kValue) return out;
  *absent = checker.null();
  impl_->allow_in_place = true;
  if (!*absent) {
    // Back to just after the opening bracket (white space before it is
    // gone already); the elements follow.
    impl_->in.Rewind(impl_->in.offset() - start);
    PeekNonSpace();
    impl_->in.Consume(1);
  }
  return Outcome::kValue;
}

JsonValues::Outcome JsonValues::NextElement(Row* row) {
  std::optional<char> c = PeekNonSpace();
  if (c == ',') {
    impl_->in.Consume(1);
  } else if (c == ']' || !c) {
    return Outcome::kEnd;
  }
  return NextRow(row);
}

JsonValues::Outcome JsonValues::SkipValue() {
  Ignore ignore;
  return parse<true>(&ignore);
}

}  // namespace ostcli::readers::internal
