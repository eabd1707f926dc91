#include "readers/feed_reader.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "util/go_format.h"

namespace ostcli::readers {

namespace {

using FeedTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// --- Strict UTF-8 XML 1.0 token stream over libxml2's xmlTextReader ---

// The local part of a qualified name: after the colon when the name holds
// exactly one, with text on both sides. Prefixes never matter to feeds.
std::string_view localName(std::string_view qname) {
  size_t colon = qname.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == qname.size() ||
      qname.find(':', colon + 1) != std::string_view::npos) {
    return qname;
  }
  return qname.substr(colon + 1);
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of a pseudo-attribute (version, encoding) of an XML declaration.
std::optional<std::string_view> declAttr(std::string_view decl, std::string_view name) {
  size_t at = 0;
  while ((at = decl.find(name, at)) != std::string_view::npos) {
    size_t p = at + name.size();
    bool starts_word = at > 0 && (decl[at - 1] == ' ' || decl[at - 1] == '\t' || decl[at - 1] == '\r' ||
                                  decl[at - 1] == '\n');
    at = p;
    if (!starts_word) continue;
    while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
    if (p >= decl.size() || decl[p] != '=') continue;
    ++p;
    while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
    if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) continue;
    char q = decl[p++];
    size_t end = decl.find(q, p);
    if (end == std::string_view::npos) return std::nullopt;
    return decl.substr(p, end - p);
  }
  return std::nullopt;
}

class XmlTokens {
 public:
  enum class Kind { kStart, kEnd, kText, kOther, kEof, kError };

  explicit XmlTokens(ByteSource* source) : source_(source) {}
  ~XmlTokens() {
    if (reader_ != nullptr) xmlFreeTextReader(reader_);
  }
  XmlTokens(const XmlTokens&) = delete;
  XmlTokens& operator=(const XmlTokens&) = delete;

  Status Init() {
    OSTCLI_RETURN_IF_ERROR(checkDeclaration());
    // No network, no DTD loading, no entity substitution: only the
    // predefined entities and character references are ever expanded. The
    // encoding is fixed to UTF-8 whatever the document claims.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOXINCNODE;
    reader_ = xmlReaderForIO(&XmlTokens::readCallback, nullptr, this, nullptr, "UTF-8", options);
    if (reader_ == nullptr) return Error::New("xml: cannot start the XML reader");
    xmlTextReaderSetStructuredErrorHandler(reader_, &XmlTokens::errorCallback, this);
    return Ok();
  }

  Kind Next() {
    if (pending_end_) {  // <x/> reads as a start tag and an end tag
      pending_end_ = false;
      return Kind::kEnd;
    }
    int r = xmlTextReaderRead(reader_);
    if (r == 0) return Kind::kEof;
    if (r < 0) return failed();
    switch (xmlTextReaderNodeType(reader_)) {
      case XML_READER_TYPE_ELEMENT:
        setName();
        pending_end_ = xmlTextReaderIsEmptyElement(reader_) == 1;
        return Kind::kStart;
      case XML_READER_TYPE_END_ELEMENT:
        setName();
        return Kind::kEnd;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        const xmlChar* v = xmlTextReaderConstValue(reader_);
        text_ = v == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(v));
        return Kind::kText;
      }
      case XML_READER_TYPE_ENTITY_REFERENCE: {
        // An entity declared in the document's own DTD: not one we know.
        const xmlChar* n = xmlTextReaderConstName(reader_);
        error_ = Error::New(absl::StrFormat("XML syntax error on line %d: invalid character entity &%s;",
                                            xmlTextReaderGetParserLineNumber(reader_),
                                            n == nullptr ? "" : reinterpret_cast<const char*>(n)));
        return Kind::kError;
      }
      default:
        return Kind::kOther;
    }
  }

  // The local name of the last start or end tag (valid until Next).
  std::string_view local() const { return local_; }
  // The text of the last character data (valid until Next).
  std::string_view text() const { return text_; }
  const Error& error() const { return *error_; }

 private:
  // Refuses, as a strict reader must, a declared version other than 1.0 or
  // an encoding other than UTF-8. Reads the declaration ahead into prefix_.
  Status checkDeclaration() {
    auto readMore = [&]() -> Result<bool> {
      char buf[4096];
      OSTCLI_TRY(size_t got, source_->Read(buf, sizeof buf));
      prefix_.append(buf, got);
      return got > 0;
    };
    while (prefix_.size() < 8) {
      OSTCLI_TRY(bool more, readMore());
      if (!more) break;
    }
    std::string_view head = prefix_;
    if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
    if (head.substr(0, 5) != "<?xml" || head.size() < 6 ||
        !(head[5] == ' ' || head[5] == '\t' || head[5] == '\r' || head[5] == '\n')) {
      return Ok();
    }
    while (prefix_.find("?>") == std::string::npos && prefix_.size() < 4096) {
      OSTCLI_TRY(bool more, readMore());
      if (!more) break;
    }
    std::string_view decl = prefix_;
    decl = decl.substr(0, decl.find("?>"));
    if (auto v = declAttr(decl, "version"); v && *v != "1.0") {
      return Error::New("xml: unsupported version " + util::Quote(*v) + "; only version 1.0 is supported");
    }
    if (auto e = declAttr(decl, "encoding"); e && !asciiEqualFold(*e, "utf-8")) {
      return Error::New("xml: encoding " + util::Quote(*e) + " declared but only UTF-8 is supported");
    }
    return Ok();
  }

  static int readCallback(void* ctx, char* buf, int len) {
    auto* self = static_cast<XmlTokens*>(ctx);
    if (self->prefix_pos_ < self->prefix_.size()) {
      size_t n = std::min(static_cast<size_t>(len), self->prefix_.size() - self->prefix_pos_);
      std::memcpy(buf, self->prefix_.data() + self->prefix_pos_, n);
      self->prefix_pos_ += n;
      return static_cast<int>(n);
    }
    Result<size_t> got = self->source_->Read(buf, static_cast<size_t>(len));
    if (!got.ok()) {
      self->read_error_ = got.error();
      return -1;
    }
    return static_cast<int>(*got);
  }

  static void errorCallback(void* ctx, xmlErrorPtr err) {
    auto* self = static_cast<XmlTokens*>(ctx);
    if (err == nullptr) return;
    // Keep the first fatal error; non-fatal ones (an unbound prefix) don't
    // stop the reader and only stand in when nothing fatal is known.
    if (self->fatal_) return;
    std::string msg = err->message != nullptr ? err->message : "malformed XML";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    self->last_message_ = std::move(msg);
    self->last_line_ = err->line;
    self->last_code_ = err->code;
    self->fatal_ = err->level == XML_ERR_FATAL;
  }

  Kind failed() {
    if (read_error_) {
      error_ = *read_error_;
    } else if (last_code_ == XML_ERR_DOCUMENT_EMPTY) {
      error_ = EndOfInput();  // nothing but white space: no element at all
    } else if (last_message_.empty()) {
      error_ = Error::New("XML syntax error: malformed document");
    } else {
      error_ = Error::New(absl::StrFormat("XML syntax error on line %d: %s", last_line_, last_message_));
    }
    return Kind::kError;
  }

  void setName() {
    const xmlChar* n = xmlTextReaderConstName(reader_);
    local_ = localName(n == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(n)));
  }

  ByteSource* source_;
  xmlTextReaderPtr reader_ = nullptr;
  std::string prefix_;
  size_t prefix_pos_ = 0;
  bool pending_end_ = false;
  std::string_view local_;
  std::string_view text_;
  std::optional<Error> error_;
  std::optional<Error> read_error_;
  std::string last_message_;
  int last_line_ = 0;
  int last_code_ = 0;
  bool fatal_ = false;
};

// --- RFC 3339 date-times (fractional seconds allowed) ---

std::optional<FeedTime> parseRfc3339(std::string_view s) {
  size_t i = 0;
  auto digits = [&](size_t n, int* out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    *out = v;
    return true;
  };
  auto lit = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!(digits(4, &y) && lit('-') && digits(2, &mo) && lit('-') && digits(2, &d) && lit('T') &&
        digits(2, &h) && lit(':') && digits(2, &mi) && lit(':') && digits(2, &sec))) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!(digits(2, &oh) && lit(':') && digits(2, &om)) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  sys_seconds t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - seconds{offset};
  return FeedTime{t} + nanoseconds{nanos};
}

// Go's bytes.TrimSpace test: only Unicode white space.
bool isBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    // Multi-byte spaces: U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
    // U+2029, U+202F, U+205F, U+3000.
    std::string_view r = s.substr(i);
    auto has = [&](std::string_view p) { return r.substr(0, p.size()) == p; };
    if (has("\xC2\x85") || has("\xC2\xA0")) {
      i += 2;
      continue;
    }
    if (has("\xE1\x9A\x80") || has("\xE2\x80\xA8") || has("\xE2\x80\xA9") || has("\xE2\x80\xAF") ||
        has("\xE2\x81\x9F") || has("\xE3\x80\x80")) {
      i += 3;
      continue;
    }
    if (r.size() >= 3 && r[0] == '\xE2' && r[1] == '\x80' && static_cast<unsigned char>(r[2]) >= 0x80 &&
        static_cast<unsigned char>(r[2]) <= 0x8A) {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

// --- The reader ---

class FeedReaderImpl : public FeedReader {
 public:
  explicit FeedReaderImpl(ByteSource* source) : tokens_(source) {}

  Status Init() {
    OSTCLI_RETURN_IF_ERROR(tokens_.Init());
    std::string root;
    OSTCLI_RETURN_IF_ERROR(startElement({"feed", "rss"}, &root));
    if (root == "feed") {
      atom_ = true;
      entry_name_ = "entry";
      return readHead("feed", /*with_updated=*/true);
    }
    entry_name_ = "item";
    OSTCLI_RETURN_IF_ERROR(startElement({"channel"}, &root));
    return readHead("channel", /*with_updated=*/false);
  }

  Status Err() const override { return err_ ? Status(*err_) : Ok(); }
  std::vector<std::string> Fields() const override { return {}; }
  const std::vector<std::string>& RowFields() const override { return fields_; }
  std::optional<std::string> Title() const override { return title_; }
  std::optional<FeedTime> Updated() const override { return atom_ ? updated_ : std::nullopt; }

  bool Row(readers::Row* row) override {
    row->Clear();
    fields_.clear();
    Status st = readEntry(row);
    if (st.ok()) return true;
    row->Clear();
    fields_.clear();
    if (!st.error().Is(EndOfInput()) && !err_) err_ = st.error();
    return false;
  }

  bool Skip() override { return Row(&scratch_); }

 private:
  using Kind = XmlTokens::Kind;

  Status tokenError(Kind k) { return k == Kind::kEof ? Status(EndOfInput()) : Status(tokens_.error()); }

  // Skips to the next start tag, at any depth, named one of names.
  Status startElement(std::initializer_list<std::string_view> names, std::string* found) {
    for (;;) {
      Kind k = tokens_.Next();
      if (k == Kind::kEof || k == Kind::kError) return tokenError(k);
      if (k != Kind::kStart) continue;
      for (std::string_view n : names) {
        if (tokens_.local() == n) {
          found->assign(n);
          return Ok();
        }
      }
    }
  }

  // The text up to the end tag named name: every character data joined,
  // white space kept; nested tags are passed over.
  Status getValue(std::string_view name, std::string* out) {
    out->clear();
    for (;;) {
      Kind k = tokens_.Next();
      switch (k) {
        case Kind::kEof:
        case Kind::kError: return tokenError(k);
        case Kind::kText: out->append(tokens_.text()); break;
        case Kind::kEnd:
          if (tokens_.local() == name) return Ok();
          break;
        default: break;
      }
    }
  }

  // The feed's head: title and (Atom) update time, up to the first entry
  // or the end of the head's element.
  Status readHead(std::string_view head_end, bool with_updated) {
    std::string value;
    for (;;) {
      Kind k = tokens_.Next();
      if (k == Kind::kEof || k == Kind::kError) return tokenError(k);
      if (k == Kind::kEnd && tokens_.local() == head_end) return Ok();
      if (k != Kind::kStart) continue;
      std::string_view local = tokens_.local();
      if (local == entry_name_) {
        entry_start_ = true;
        return Ok();
      }
      if (local == "title") {
        OSTCLI_RETURN_IF_ERROR(getValue("title", &value));
        title_ = value;
      } else if (with_updated && local == "updated") {
        OSTCLI_RETURN_IF_ERROR(getValue("updated", &value));
        std::optional<FeedTime> t = parseRfc3339(value);
        if (!t) return Error::New("parsing time " + util::Quote(value) + ": not an RFC 3339 date-time");
        updated_ = t;
      }
    }
  }

  Status readEntry(readers::Row* row) {
    if (!entry_start_) {
      std::string found;
      OSTCLI_RETURN_IF_ERROR(startElement({entry_name_}, &found));
    }
    entry_start_ = false;
    for (;;) {
      Kind k = tokens_.Next();
      switch (k) {
        case Kind::kEof:
        case Kind::kError: return tokenError(k);
        case Kind::kOther: break;
        case Kind::kText:
          if (!isBlank(tokens_.text())) {
            return Error::New("unexpected chardata: " + util::Quote(tokens_.text()));
          }
          break;
        case Kind::kStart: {
          fields_.emplace_back(tokens_.local());
          const std::string& name = fields_.back();
          OSTCLI_RETURN_IF_ERROR(getValue(name, &value_));
          row->Set(name).SetText(value_);
          break;
        }
        case Kind::kEnd:
          if (tokens_.local() == entry_name_) return Ok();
          break;
      }
    }
  }

  XmlTokens tokens_;
  bool atom_ = false;
  std::string entry_name_;
  bool entry_start_ = false;
  std::optional<std::string> title_;
  std::optional<FeedTime> updated_;
  std::vector<std::string> fields_;
  std::string value_;
  readers::Row scratch_;
  std::optional<Error> err_;
};

}  // namespace

Result<std::unique_ptr<FeedReader>> NewFeedReader(ByteSource* source) {
  auto reader = std::make_unique<FeedReaderImpl>(source);
  OSTCLI_RETURN_IF_ERROR(reader->Init());
  return std::unique_ptr<FeedReader>(std::move(reader));
}

}  // namespace ostcli::readers
