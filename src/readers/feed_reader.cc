#include "readers/feed_reader.h"

#include <libxml/xmlerror.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "util/go_format.h"
#include "util/rfc3339.h"
#include "util/shared_library.h"

namespace ostcli::readers {

namespace {

// --- Strict UTF-8 XML 1.0 token stream ---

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

// libxml2 is opened when the first feed is read rather than linked: linked,
// it (with ICU) would be loaded at every start of the program, also by
// commands that never read a feed.
struct XmlApi {
  decltype(&::xmlCreatePushParserCtxt) createPushParserCtxt;
  decltype(&::xmlCtxtUseOptions) ctxtUseOptions;
  decltype(&::xmlParseChunk) parseChunk;
  decltype(&::xmlFreeParserCtxt) freeParserCtxt;
  decltype(&::xmlFreeDoc) freeDoc;
  decltype(&::xmlSAX2GetLineNumber) sax2GetLineNumber;
};

XmlApi g_xml;

const Status& loadXml() {
  static const Status loaded = [] {
    using util::Bind;
    return util::LoadSymbols("libxml2.so.2", {Bind("xmlCreatePushParserCtxt", g_xml.createPushParserCtxt),
                                               Bind("xmlCtxtUseOptions", g_xml.ctxtUseOptions),
                                               Bind("xmlParseChunk", g_xml.parseChunk),
                                               Bind("xmlFreeParserCtxt", g_xml.freeParserCtxt),
                                               Bind("xmlFreeDoc", g_xml.freeDoc),
                                               Bind("xmlSAX2GetLineNumber", g_xml.sax2GetLineNumber)});
  }();
  return loaded;
}

// Tokens come from libxml2's push parser through SAX callbacks, queued in
// document order: an error is reported only after every token before it has
// been handed out, as a streaming tokenizer would.
class XmlTokens {
 public:
  enum class Kind { kStart, kEnd, kText, kOther, kEof, kError };

  explicit XmlTokens(ByteSource* source) : source_(source) {}
  ~XmlTokens() {
    if (ctxt_ == nullptr) return;
    // libxml2 may make a document for a DOCTYPE even without tree building.
    if (ctxt_->myDoc != nullptr) g_xml.freeDoc(ctxt_->myDoc);
    g_xml.freeParserCtxt(ctxt_);
  }
  XmlTokens(const XmlTokens&) = delete;
  XmlTokens& operator=(const XmlTokens&) = delete;

  Status Init() {
    OSTCLI_RETURN_IF_ERROR(checkDeclaration());
    OSTCLI_RETURN_IF_ERROR(loadXml());
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &XmlTokens::onStart;
    sax.endElementNs = &XmlTokens::onEnd;
    sax.characters = &XmlTokens::onText;
    sax.ignorableWhitespace = &XmlTokens::onText;
    sax.cdataBlock = &XmlTokens::onCdata;
    sax.comment = &XmlTokens::onComment;
    sax.processingInstruction = &XmlTokens::onPi;
    sax.reference = &XmlTokens::onReference;
    sax.serror = &XmlTokens::onError;
    // No getEntity/entityDecl: entities declared in the document stay
    // unknown, so only the predefined ones and character references are
    // ever expanded (and nothing can grow without bound).
    ctxt_ = g_xml.createPushParserCtxt(&sax, this, nullptr, 0, nullptr);
    if (ctxt_ == nullptr) return Error::New("xml: cannot start the XML parser");
    g_xml.ctxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    return Ok();
  }

  Kind Next() {
    while (head_ == count_) {
      head_ = count_ = 0;
      if (error_) return Kind::kError;
      if (ended_) return Kind::kEof;
      feed();
    }
    const Token& t = queue_[head_++];
    local_ = t.value;
    text_ = t.value;
    return t.kind;
  }

  // The local name of the last start or end tag (valid until Next).
  std::string_view local() const { return local_; }
  // The text of the last character data (valid until Next).
  std::string_view text() const { return text_; }
  const Error& error() const { return *error_; }

 private:
  struct Token {
    Kind kind;
    std::string value;
  };

  static constexpr size_t kChunk = 64 * 1024;

  // Refuses, as a strict reader must, a declared version other than 1.0, an
  // encoding other than UTF-8, and UTF-16/32 input. Reads ahead into prefix_.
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
    if (head.substr(0, 2) == "\xFE\xFF" || head.substr(0, 2) == "\xFF\xFE" ||
        (head.size() >= 2 && (head[0] == '\0' || head[1] == '\0'))) {
      return Error::New("xml: only UTF-8 input is supported");
    }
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

  // Hands the parser the next chunk of input (or the end of it).
  void feed() {
    const char* data;
    size_t n;
    if (!prefix_.empty()) {
      chunk_.swap(prefix_);
      prefix_.clear();
      prefix_.shrink_to_fit();
      data = chunk_.data();
      n = chunk_.size();
    } else {
      chunk_.resize(kChunk);
      Result<size_t> got = source_->Read(chunk_.data(), chunk_.size());
      if (!got.ok()) {
        error_ = got.error();
        return;
      }
      data = chunk_.data();
      n = *got;
    }
    if (n > 0 && !saw_markup_) saw_markup_ = std::memchr(data, '<', n) != nullptr;
    int rc = g_xml.parseChunk(ctxt_, data, static_cast<int>(n), n == 0 ? 1 : 0);
    if (n == 0) ended_ = true;
    // (Its return value also counts namespace errors, which don't matter.)
    (void)rc;
    if (!error_ && ctxt_->wellFormed == 0) setError(-1, "malformed document");
  }

  void push(Kind kind, const char* value, size_t n) {
    if (error_) return;  // tokens after an error never reach the caller
    last_was_text_ = false;
    if (count_ == queue_.size()) queue_.emplace_back();
    Token& t = queue_[count_++];
    t.kind = kind;
    t.value.assign(value, n);
  }

  void setError(int line, std::string msg) {
    if (error_) return;
    if (!saw_markup_) {
      error_ = EndOfInput();  // no markup at all: the input ends before any element
    } else if (line > 0) {
      error_ = Error::New(absl::StrFormat("XML syntax error on line %d: %s", line, msg));
    } else {
      error_ = Error::New("XML syntax error: " + msg);
    }
  }

  static XmlTokens* self(void* ctx) { return static_cast<XmlTokens*>(ctx); }
  static const char* str(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

  static void onStart(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
                      const xmlChar**, int, int, const xmlChar**) {
    self(ctx)->push(Kind::kStart, str(localname), std::strlen(str(localname)));
  }
  static void onEnd(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*) {
    self(ctx)->push(Kind::kEnd, str(localname), std::strlen(str(localname)));
  }
  static void onText(void* ctx, const xmlChar* ch, int len) {
    XmlTokens* t = self(ctx);
    // The parser may split one run of text; keep it one token.
    if (!t->error_ && t->count_ > t->head_ && t->last_was_text_) {
      t->queue_[t->count_ - 1].value.append(str(ch), static_cast<size_t>(len));
      return;
    }
    t->push(Kind::kText, str(ch), static_cast<size_t>(len));
    t->last_was_text_ = true;
  }
  static void onCdata(void* ctx, const xmlChar* ch, int len) {
    self(ctx)->push(Kind::kText, str(ch), static_cast<size_t>(len));
  }
  static void onComment(void* ctx, const xmlChar*) { self(ctx)->push(Kind::kOther, "", 0); }
  static void onPi(void* ctx, const xmlChar*, const xmlChar*) { self(ctx)->push(Kind::kOther, "", 0); }
  static void onReference(void* ctx, const xmlChar* name) {
    // An entity the document declares for itself: not one we know.
    self(ctx)->setError(self(ctx)->ctxt_ != nullptr ? g_xml.sax2GetLineNumber(self(ctx)->ctxt_) : -1,
                        absl::StrFormat("invalid character entity &%s;", str(name)));
  }
  static void onError(void* ctx, xmlErrorPtr err) {
    // Only fatal errors stop reading: an unbound prefix such as g: is a
    // namespace error that prefixes, which play no part here, may ignore.
    if (err == nullptr || err->level != XML_ERR_FATAL) return;
    std::string msg = err->message != nullptr ? err->message : "malformed document";
    msg = msg.substr(0, msg.find('\n'));  // the first line says it; the rest is a byte dump
    while (!msg.empty() && msg.back() == ' ') msg.pop_back();
    self(ctx)->setError(err->line, std::move(msg));
  }

  ByteSource* source_;
  xmlParserCtxtPtr ctxt_ = nullptr;
  std::string prefix_;
  std::string chunk_;
  std::vector<Token> queue_;  // [head_, count_) waiting; entries reused
  size_t head_ = 0;
  size_t count_ = 0;
  bool last_was_text_ = false;
  bool ended_ = false;
  bool saw_markup_ = false;
  std::string_view local_;
  std::string_view text_;
  std::optional<Error> error_;
};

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
  std::optional<util::Rfc3339Time> Updated() const override { return atom_ ? updated_ : std::nullopt; }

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
        std::optional<util::Rfc3339Time> t = util::ParseRfc3339(value);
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
  std::optional<util::Rfc3339Time> updated_;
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
