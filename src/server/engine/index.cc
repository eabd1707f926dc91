#include "server/engine/index.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/engine/search.h"
#include "util/std_log.h"

namespace ostcli::server::search {

namespace engine = ::ostrel::engine::v2;

// ---- Tokenizer ----

struct Tokenizer::Impl {
  sqlite3* db = nullptr;
  fts5_tokenizer api{};
  Fts5Tokenizer* tok = nullptr;
  ~Impl() {
    if (tok != nullptr) api.xDelete(tok);
    if (db != nullptr) sqlite3_close(db);
  }
};

Tokenizer::~Tokenizer() = default;

Result<Tokenizer*> Tokenizer::ForThread() {
  thread_local std::unique_ptr<Tokenizer> mine;
  if (mine) return mine.get();
  std::unique_ptr<Tokenizer> t(new Tokenizer());
  t->impl_ = std::make_unique<Impl>();
  Impl& i = *t->impl_;
  // A private connection only lends FTS5's tokenizer.
  if (int rc = sqlite3_open(":memory:", &i.db); rc != SQLITE_OK) {
    return Error::New(absl::StrCat("tokenizer: ", sqlite3_errstr(rc)));
  }
  sqlite3_stmt* s = nullptr;
  fts5_api* fts = nullptr;
  if (int rc = sqlite3_prepare_v2(i.db, "SELECT fts5(?1)", -1, &s, nullptr); rc != SQLITE_OK) {
    return Error::New(absl::StrCat("tokenizer: ", sqlite3_errstr(rc)));
  }
  sqlite3_bind_pointer(s, 1, &fts, "fts5_api_ptr", nullptr);
  sqlite3_step(s);
  sqlite3_finalize(s);
  void* ctx = nullptr;
  if (fts == nullptr) return Error::New("tokenizer: FTS5 is not available");
  if (int rc = fts->xFindTokenizer(fts, "unicode61", &ctx, &i.api); rc != SQLITE_OK) {
    return Error::New(absl::StrCat("tokenizer: ", sqlite3_errstr(rc)));
  }
  const char* args[] = {"remove_diacritics", "2"};
  if (int rc = i.api.xCreate(ctx, args, 2, &i.tok); rc != SQLITE_OK) {
    return Error::New(absl::StrCat("tokenizer: ", sqlite3_errstr(rc)));
  }
  mine = std::move(t);
  return mine.get();
}

void Tokenizer::Each(std::string_view text, void (*fn)(void*, std::string_view), void* arg) {
  struct Ctx {
    void (*fn)(void*, std::string_view);
    void* arg;
  } ctx{fn, arg};
  auto cb = [](void* p, int, const char* token, int n, int, int) -> int {
    auto* c = static_cast<Ctx*>(p);
    c->fn(c->arg, std::string_view(token, static_cast<size_t>(n)));
    return SQLITE_OK;
  };
  impl_->api.xTokenize(impl_->tok, &ctx, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), cb);
}

std::vector<std::string> Tokenizer::Tokens(std::string_view text) {
  std::vector<std::string> out;
  Each(text, [](void* a, std::string_view t) { static_cast<std::vector<std::string>*>(a)->emplace_back(t); }, &out);
  return out;
}

// ---- Building and changing an index ----

namespace {

// Offers x to heap, which keeps the `bound` items that come first by
// first: a heap whose top is the last of them.
// Inlined: the one-word path offers every match, and a call per match
// costs more than the usual single comparison.
template <class T, class First>
[[gnu::always_inline]] inline void keepFirst(std::vector<T>& heap, const T& x, size_t bound, const First& first) {
  if (heap.size() < bound) {
    heap.push_back(x);
    std::push_heap(heap.begin(), heap.end(), first);
  } else if (first(x, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), first);
    heap.back() = x;
    std::push_heap(heap.begin(), heap.end(), first);
  }
}


// The text of a field in the full-text table: a list's values on lines of
// their own.
void columnText(const engine::Record& record, const std::string& field, std::string* out) {
  out->clear();
  auto it = record.values().find(field);
  if (it == record.values().end()) return;
  if (it->second.value_case() == engine::Value::kSingle) {
    *out = it->second.single();
  } else if (it->second.value_case() == engine::Value::kRepeated) {
    for (const std::string& v : it->second.repeated().values()) {
      if (!out->empty()) out->push_back('\n');
      out->append(v);
    }
  }
}

constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

size_t hashOf(std::string_view text) { return std::hash<std::string_view>()(text); }

void putVarint(std::vector<uint8_t>* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

inline uint64_t getVarint(const uint8_t*& p) {
  uint64_t v = *p++;
  if (v < 0x80) return v;
  v &= 0x7F;
  for (int shift = 7;; shift += 7) {
    const uint64_t b = *p++;
    v |= (b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

constexpr size_t kBlock = 128;      // postings per block
constexpr uint32_t kSingleCounts = 4;  // a posting's code tells counts up to 4 in one column
constexpr size_t kBlockHeader = 8;  // the block's last document, its length in bytes

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// ---- Dictionaries of texts ----

uint32_t CollectionIndex::Dict::Find(std::string_view text) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hashOf(text) & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0) return kNone;
    if (Text(s - 1) == text) return s - 1;
  }
}

uint32_t CollectionIndex::Dict::Intern(std::string_view text) {
  if ((size() + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = hashOf(text) & mask;
  for (;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0) break;
    if (Text(s - 1) == text) return s - 1;
  }
  const uint32_t id = static_cast<uint32_t>(size());
  arena_.insert(arena_.end(), text.begin(), text.end());
  offsets_.push_back(arena_.size());
  slots_[i] = id + 1;
  return id;
}

void CollectionIndex::Dict::grow() {
  std::vector<uint32_t> slots(std::max<size_t>(16, slots_.size() * 2), 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t id = 0; id < size(); ++id) {
    size_t i = hashOf(Text(id)) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = id + 1;
  }
  slots_ = std::move(slots);
}

size_t CollectionIndex::Dict::MemoryBytes() const {
  return arena_.capacity() + offsets_.capacity() * sizeof(uint64_t) + slots_.capacity() * sizeof(uint32_t);
}

void CollectionIndex::Dict::Shrink() {
  arena_.shrink_to_fit();
  offsets_.shrink_to_fit();
}

double CollectionIndex::Column::num(uint32_t doc) const { return doc < nums.size() ? nums[doc] : kNoNumber; }

// ---- Documents by row id ----

size_t CollectionIndex::DocTable::home(int64_t rid) const {
  return static_cast<size_t>((static_cast<uint64_t>(rid) * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
}

uint32_t CollectionIndex::DocTable::Find(int64_t rid, const std::vector<int64_t>& rids) const {
  if (slots_.empty()) return kNoDoc;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(rid);; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0) return kNoDoc;
    if (rids[s - 1] == rid) return s - 1;
  }
}

void CollectionIndex::DocTable::Insert(uint32_t doc, const std::vector<int64_t>& rids) {
  if ((size_ + 1) * 2 > slots_.size()) {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (uint32_t s : old) {
      if (s == 0) continue;
      size_t i = home(rids[s - 1]);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t i = home(rids[doc]);
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = doc + 1;
  ++size_;
}

void CollectionIndex::DocTable::Erase(int64_t rid, const std::vector<int64_t>& rids) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t i = home(rid);
  for (;; i = (i + 1) & mask) {
    if (slots_[i] == 0) return;
    if (rids[slots_[i] - 1] == rid) break;
  }
  // Linear probing's deletion: later entries of the run move back into
  // the hole when their home allows it.
  for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    if (slots_[j] == 0) break;
    const size_t h = home(rids[slots_[j] - 1]);
    const bool movable = i <= j ? (h <= i || h > j) : (h <= i && h > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = 0;
  --size_;
}

// ---- Postings ----

// Reads a term's postings in document order.
class CollectionIndex::Cursor {
 public:
  Cursor(const Postings& p, uint32_t code_bits, size_t columns)
      : p_(p.bytes.data()),
        end_(p.bytes.data() + p.bytes.size()),
        block_end_(p_),
        code_bits_(code_bits),
        columns_(columns) {}

  // Moves to the next posting; false past the last.
  [[gnu::always_inline]] bool Next() {
    if (p_ == block_end_) {
      if (p_ == end_) return false;
      prev_ = next_base_;
      next_base_ = load32(p_);
      block_end_ = p_ + kBlockHeader + load32(p_ + 4);
      p_ += kBlockHeader;
    }
    const uint64_t v = getVarint(p_);
    const uint32_t code = static_cast<uint32_t>(v & ((uint64_t{1} << code_bits_) - 1));
    doc_ = static_cast<uint32_t>(prev_ + static_cast<int64_t>(v >> code_bits_));
    prev_ = doc_;
    if (code != 0) {
      single_ = static_cast<int>((code - 1) / kSingleCounts);
      single_tf_ = (code - 1) % kSingleCounts + 1;
    } else {
      single_ = -1;
      for (size_t c = 0; c < columns_; ++c) {
        const uint64_t n = getVarint(p_);
        if (c < kMaxColumns) tf_[c] = static_cast<uint32_t>(n);
      }
    }
    has_ = true;
    return true;
  }

  // Moves to the first posting at target or past it; false when none is.
  // Whole blocks before target are stepped over.
  bool Seek(uint32_t target) {
    if (has_ && doc_ >= target) return true;
    for (;;) {
      while (p_ == block_end_ && p_ != end_ && load32(p_) < target) {
        next_base_ = load32(p_);
        p_ += kBlockHeader + load32(p_ + 4);
        block_end_ = p_;
      }
      if (!Next()) return false;
      if (doc_ >= target) return true;
    }
  }

  uint32_t doc() const { return doc_; }
  // The one column holding the term, or -1 (see tf).
  int single() const { return single_; }
  uint32_t single_tf() const { return single_tf_; }
  // The term's count in column c of the current document.
  uint32_t tf(size_t c) const {
    if (single_ >= 0) return static_cast<size_t>(single_) == c ? single_tf_ : 0;
    return c < kMaxColumns ? tf_[c] : 0;
  }
  // Whether the current document holds the term in one of mask's columns.
  bool In(uint64_t mask) const {
    if (single_ >= 0) return (mask >> single_) & 1;
    for (size_t c = 0; c < columns_ && c < kMaxColumns; ++c) {
      if (tf_[c] > 0 && ((mask >> c) & 1)) return true;
    }
    return false;
  }

 private:
  static constexpr size_t kMaxColumns = 64;  // searches name at most 32
  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* block_end_;
  uint32_t code_bits_;
  size_t columns_;
  bool has_ = false;
  int64_t prev_ = -1;       // the document before the next posting
  int64_t next_base_ = -1;  // the last document of the block read last
  uint32_t doc_ = 0;
  int single_ = -1;
  uint32_t single_tf_ = 0;
  uint32_t tf_[kMaxColumns] = {};
};

void CollectionIndex::addPosting(uint32_t term, uint32_t doc, const uint16_t* tf) {
  Postings& p = postings_[term];
  const size_t ncol = columns();
  int64_t prev = p.count == 0 ? -1 : static_cast<int64_t>(p.last);
  if (p.count % kBlock == 0) {
    // A new block; its first gap counts from the last block's end.
    p.block = static_cast<uint32_t>(p.bytes.size());
    p.bytes.resize(p.bytes.size() + kBlockHeader, 0);
  }
  uint32_t code = 0;
  int held = -1;
  for (size_t c = 0; c < ncol; ++c) {
    if (tf[c] == 0) continue;
    held = held == -1 && tf[c] <= kSingleCounts ? static_cast<int>(c) : -2;
  }
  if (held >= 0) code = 1 + static_cast<uint32_t>(held) * kSingleCounts + (tf[held] - 1);
  const size_t before = p.bytes.size();
  putVarint(&p.bytes, (static_cast<uint64_t>(doc - prev) << code_bits_) | code);
  if (code == 0) {
    for (size_t c = 0; c < ncol; ++c) putVarint(&p.bytes, tf[c]);
  }
  uint8_t* header = p.bytes.data() + p.block;
  store32(header, doc);
  store32(header + 4, load32(header + 4) + static_cast<uint32_t>(p.bytes.size() - before));
  p.last = doc;
  ++p.count;
}

Result<std::unique_ptr<CollectionIndex>> CollectionIndex::Build(store::Tx& tx, int64_t coll, uint64_t generation) {
  std::unique_ptr<CollectionIndex> idx(new CollectionIndex());
  idx->generation_ = generation;
  OSTCLI_TRY(idx->text_fields_, tx.TextFields(coll));
  while ((size_t{1} << idx->code_bits_) < 1 + idx->columns() * kSingleCounts) ++idx->code_bits_;
  OSTCLI_TRY(Tokenizer * tokenizer, Tokenizer::ForThread());
  (void)tokenizer;
  OSTCLI_TRY(store::Stmt * s, tx.Dynamic("SELECT rid, data FROM records WHERE coll = ?1 ORDER BY rid"));
  s->Reset();
  s->Bind(1, coll);
  engine::Record record;
  Status status = Ok();
  for (size_t n = 0;; ++n) {
    if (n % 256 == 255) {
      if (status = store::CheckStop(); !status.ok()) break;
    }
    auto row = s->Step();
    if (!row.ok()) {
      status = row.error();
      break;
    }
    if (!*row) break;
    std::string_view data = s->TextView(1);
    record.Clear();
    if (!record.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      status = Error::WithCode(kInternal, "stored record is damaged");
      break;
    }
    idx->addDocument(s->Int(0), record);
  }
  s->Reset();
  OSTCLI_RETURN_IF_ERROR(status);
  idx->shrink();
  return idx;
}

void CollectionIndex::shrink() {
  for (Postings& p : postings_) p.bytes.shrink_to_fit();
  postings_.shrink_to_fit();
  term_slot_.shrink_to_fit();
  terms_.Shrink();
  for (Column& c : columns_) {
    c.dict.Shrink();
    c.ids.shrink_to_fit();
    c.nums.shrink_to_fit();
    c.lists.shrink_to_fit();
    c.list_nums.shrink_to_fit();
  }
  rids_.shrink_to_fit();
  tokens_.shrink_to_fit();
  live_.shrink_to_fit();
}

uint32_t CollectionIndex::fieldId(std::string_view name) {
  auto it = field_ids_.find(name);
  if (it != field_ids_.end()) return it->second;
  field_names_.emplace_back(name);
  columns_.emplace_back();
  const uint32_t id = static_cast<uint32_t>(field_names_.size() - 1);
  field_ids_.emplace(std::string(name), id);
  return id;
}

void CollectionIndex::addDocument(int64_t rid, const engine::Record& record) {
  const uint32_t doc = static_cast<uint32_t>(rids_.size());
  if (!rids_.empty() && rid <= rids_.back()) rid_order_ = false;
  rids_.push_back(rid);
  live_.push_back(1);
  doc_of_.Insert(doc, rids_);
  // Typed values, as filters, sorts and aggregates read them: each value of
  // a list in its place.
  auto numberOf = [](const std::string& text) {
    std::optional<double> n = store::NumberOf(text);
    return n && !std::isnan(*n) ? *n : kNoNumber;
  };
  auto place = [&](Column& col, uint32_t id, double num) {
    col.ids.resize(doc + 1, Column::kNone);
    col.ids[doc] = id;
    if (!std::isnan(num) || !col.nums.empty()) {
      col.nums.resize(doc + 1, kNoNumber);
      col.nums[doc] = num;
    }
  };
  for (const auto& [name, value] : record.values()) {
    if (value.value_case() == engine::Value::kSingle) {
      Column& col = columns_[fieldId(name)];
      place(col, col.dict.Intern(value.single()), numberOf(value.single()));
    } else if (value.value_case() == engine::Value::kRepeated) {
      const auto& values = value.repeated().values();
      if (values.empty()) continue;
      Column& col = columns_[fieldId(name)];
      if (values.size() == 1) {
        place(col, col.dict.Intern(values[0]), numberOf(values[0]));
        continue;
      }
      const uint32_t at = static_cast<uint32_t>(col.lists.size());
      col.lists.push_back(static_cast<uint32_t>(values.size()));
      col.list_nums.push_back(kNoNumber);
      for (const std::string& v : values) {
        col.lists.push_back(col.dict.Intern(v));
        col.list_nums.push_back(numberOf(v));
      }
      place(col, Column::kList | at, kNoNumber);
    }
  }

  // Postings: how often each term occurs in each column. Each token is
  // looked up once; the document's terms are gathered by term id.
  Tokenizer* tokenizer = *Tokenizer::ForThread();
  struct Acc {
    CollectionIndex* idx;
    uint32_t doc;
    size_t col;
    uint32_t tokens;
  };
  Acc acc{this, doc, 0, 0};
  doc_terms_.clear();
  doc_tf_.clear();
  std::string text;
  for (size_t c = 0; c < columns(); ++c) {
    columnText(record, text_fields_[c], &text);
    acc.col = c;
    tokenizer->Each(text, [](void* p, std::string_view token) {
      auto* a = static_cast<Acc*>(p);
      CollectionIndex& x = *a->idx;
      ++a->tokens;
      const uint32_t id = x.terms_.Intern(token);
      if (id == x.postings_.size()) {
        x.postings_.emplace_back();
        x.term_slot_.push_back({UINT32_MAX, 0});
      }
      auto& [seen, slot] = x.term_slot_[id];
      if (seen != a->doc) {
        seen = a->doc;
        slot = static_cast<uint32_t>(x.doc_terms_.size());
        x.doc_terms_.push_back(id);
        x.doc_tf_.resize(x.doc_tf_.size() + x.columns(), 0);
      }
      uint16_t& n = x.doc_tf_[slot * x.columns() + a->col];
      if (n < UINT16_MAX) ++n;
    }, &acc);
  }
  tokens_.push_back(acc.tokens);
  live_tokens_ += acc.tokens;
  for (size_t i = 0; i < doc_terms_.size(); ++i) addPosting(doc_terms_[i], doc, doc_tf_.data() + i * columns());
}

void CollectionIndex::kill(uint32_t doc) {
  if (!live_[doc]) return;
  live_[doc] = 0;
  live_tokens_ -= tokens_[doc];
  doc_of_.Erase(rids_[doc], rids_);
}

void CollectionIndex::Put(int64_t rid, const engine::Record* record) {
  if (uint32_t doc = doc_of_.Find(rid, rids_); doc != kNoDoc) kill(doc);
  if (record != nullptr) addDocument(rid, *record);
}

size_t CollectionIndex::MemoryBytes() const {
  size_t n = rids_.capacity() * 8 + tokens_.capacity() * 4 + live_.capacity() + doc_of_.MemoryBytes();
  n += term_slot_.capacity() * 8 + terms_.MemoryBytes() + postings_.capacity() * sizeof(Postings);
  for (const Postings& p : postings_) n += p.bytes.capacity();
  for (const Column& c : columns_) {
    n += sizeof(Column) + c.dict.MemoryBytes() + c.ids.capacity() * 4 + c.nums.capacity() * 8 +
         c.lists.capacity() * 4 + c.list_nums.capacity() * 8;
  }
  return n;
}

// ---- Filters ----

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// A condition ready to test documents: its field's column, its values
// parsed once and texts compared for equality looked up once in the
// field's dictionary (a search tests it on every match).
struct CollectionIndex::Check {
  Cond::Kind kind = Cond::Kind::kAll;
  std::vector<Check> children;
  const Column* col = nullptr;  // null: no document holds the field
  bool negate = false;
  bool any = false;  // any value of the field passes
  bool in = false;
  bool numeric = false;
  CompareOp op = CompareOp::kEq;
  std::vector<double> nums;  // numeric: the values (none parsed: nothing passes)
  std::vector<std::string> texts;
  std::vector<uint32_t> ids;  // texts' ids in the field's dictionary (kEq, kNe, kIn on texts)
  size_t leaves = 0;          // comparisons a test may make
  bool passes(const Column& c, uint32_t id, double num) const;
};

CollectionIndex::Check CollectionIndex::compile(const Cond& c, const NumericFields& numeric) const {
  using K = Cond::Kind;
  Check k;
  k.kind = c.kind;
  for (const Cond& child : c.children) {
    k.children.push_back(compile(child, numeric));
    k.leaves += k.children.back().leaves;
  }
  if (c.kind == K::kAll || c.kind == K::kAny || c.kind == K::kNone || c.kind == K::kOne) return k;
  k.leaves = 1 + c.values.size();
  auto f = field_ids_.find(c.field);
  if (f != field_ids_.end()) k.col = &columns_[f->second];
  auto n = numeric.find(c.field);
  const bool is_numeric = n != numeric.end() && n->second;
  // As the database's EXISTS tests: whether the document holds a value of
  // the field passing the comparison, or, negated, holds none.
  if (c.kind == K::kIsNull) {
    k.negate = true;
    k.any = true;
    return k;
  }
  k.numeric = is_numeric;
  auto parse = [&](const std::string& v) {
    if (!is_numeric) return;
    if (auto x = store::NumberOf(v); x && !std::isnan(*x)) k.nums.push_back(*x);
  };
  auto lookUp = [&](const std::string& v) {
    if (k.col == nullptr) return;
    if (uint32_t id = k.col->dict.Find(v); id != Dict::kNone) k.ids.push_back(id);
  };
  if (c.kind == K::kIn) {
    k.in = true;
    k.negate = c.invert;
    for (const std::string& v : c.values) {
      parse(v);
      lookUp(v);
      k.texts.push_back(v);
    }
    return k;
  }
  k.op = c.op;
  const std::string want = c.values.empty() ? std::string() : c.values.front();
  k.negate = c.op == CompareOp::kNe || c.op == CompareOp::kNotContains;
  if ((c.op == CompareOp::kPrefix || c.op == CompareOp::kSuffix) && want.empty()) {
    k.any = true;
    return k;
  }
  if (c.op == CompareOp::kContains || c.op == CompareOp::kNotContains || c.op == CompareOp::kPrefix ||
      c.op == CompareOp::kSuffix) {
    k.numeric = false;  // these read the text whatever the type
  } else {
    parse(want);
  }
  if (!k.numeric && (c.op == CompareOp::kEq || c.op == CompareOp::kNe)) lookUp(want);
  k.texts.push_back(want);
  if (c.op == CompareOp::kContains || c.op == CompareOp::kNotContains) {
    std::string lowered = want;
    for (char& ch : lowered) ch = asciiLower(ch);
    k.texts.push_back(std::move(lowered));
  }
  return k;
}

// Whether one value (its id in c's dictionary, its number) passes the
// comparison of k.
bool CollectionIndex::Check::passes(const Column& c, uint32_t id, double num) const {
  if (any) return true;
  if (in) {
    if (numeric) {
      if (std::isnan(num)) return false;
      for (double x : nums) {
        if (num == x) return true;
      }
      return false;
    }
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  using Op = CompareOp;
  switch (op) {
    case Op::kEq:
    case Op::kNe:
    case Op::kGt:
    case Op::kGe:
    case Op::kLt:
    case Op::kLe: {
      int order = 0;
      if (numeric) {
        if (nums.empty() || std::isnan(num)) return false;  // NULL compares to nothing
        order = num < nums[0] ? -1 : num > nums[0] ? 1 : 0;
      } else if (op == Op::kEq || op == Op::kNe) {
        return !ids.empty() && id == ids[0];
      } else {
        int r = c.dict.Text(id).compare(texts[0]);
        order = r < 0 ? -1 : r > 0 ? 1 : 0;
      }
      switch (op) {
        case Op::kEq:
        case Op::kNe: return order == 0;
        case Op::kGt: return order > 0;
        case Op::kGe: return order >= 0;
        case Op::kLt: return order < 0;
        default: return order <= 0;
      }
    }
    case Op::kContains:
    case Op::kNotContains: {
      // In lower case, as LIKE compares ASCII letters; then one find.
      thread_local std::string lowered;
      const std::string_view text = c.dict.Text(id);
      lowered.assign(text.data(), text.size());
      for (char& ch : lowered) ch = asciiLower(ch);
      return lowered.find(texts[1]) != std::string::npos;
    }
    case Op::kPrefix:
      return c.dict.Text(id).starts_with(texts[0]);
    case Op::kSuffix:
      return c.dict.Text(id).ends_with(texts[0]);
  }
  return false;
}

bool CollectionIndex::test(uint32_t doc, const Check& k) const {
  using K = Cond::Kind;
  switch (k.kind) {
    case K::kAll:
      for (const Check& child : k.children) {
        if (!test(doc, child)) return false;
      }
      return true;
    case K::kAny:
      for (const Check& child : k.children) {
        if (test(doc, child)) return true;
      }
      return false;
    case K::kNone:
      for (const Check& child : k.children) {
        if (test(doc, child)) return false;
      }
      return true;
    case K::kOne: {
      int n = 0;
      for (const Check& child : k.children) n += test(doc, child) ? 1 : 0;
      return n == 1;
    }
    default:
      break;
  }
  bool found = false;
  if (k.col != nullptr) {
    const Column& c = *k.col;
    const uint32_t id = c.id(doc);
    if (id == Column::kNone) {
      found = false;
    } else if (!(id & Column::kList)) {
      found = k.passes(c, id, c.num(doc));
    } else {
      const uint32_t at = id & ~Column::kList;
      for (uint32_t i = at + 1, end = at + 1 + c.lists[at]; i < end && !found; ++i) {
        found = k.passes(c, c.lists[i], c.list_nums[i]);
      }
    }
  }
  return k.negate ? !found : found;
}

// ---- Searching ----

int64_t CollectionIndex::Docs(const std::string& term, int64_t enough) const {
  const uint32_t id = terms_.Find(term);
  if (id == Dict::kNone) return 0;
  int64_t n = 0;
  Cursor cur(postings_[id], code_bits_, columns());
  while (cur.Next()) {
    if (live_[cur.doc()] && ++n >= enough) break;
  }
  return n;
}

Result<bool> CollectionIndex::AnyMatch(const std::vector<std::string>& terms, const std::vector<Cond>& filters,
                                       const NumericFields& numeric) const {
  std::vector<const Postings*> lists;
  for (const std::string& t : terms) {
    const uint32_t id = terms_.Find(t);
    if (id == Dict::kNone) return false;
    lists.push_back(&postings_[id]);
  }
  if (lists.empty()) return false;
  std::sort(lists.begin(), lists.end(), [](const Postings* a, const Postings* b) { return a->count < b->count; });
  std::vector<Cursor> cursors;
  for (const Postings* p : lists) cursors.emplace_back(*p, code_bits_, columns());
  std::vector<Check> checks;
  size_t leaves = 0;
  for (const Cond& f : filters) {
    checks.push_back(compile(f, numeric));
    leaves += checks.back().leaves;
  }
  const size_t every = std::max<size_t>(1, 1024 / (leaves + 1));
  size_t steps = 0;
  while (cursors[0].Next()) {
    if (++steps % every == 0) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
    const uint32_t d = cursors[0].doc();
    if (!live_[d]) continue;
    bool all = true;
    for (size_t k = 1; k < cursors.size() && all; ++k) {
      if (!cursors[k].Seek(d)) return false;  // no later document holds every term
      all = cursors[k].doc() == d;
    }
    if (!all) continue;
    bool passes = true;
    for (const Check& k : checks) {
      if (!test(d, k)) {
        passes = false;
        break;
      }
    }
    if (passes) return true;
  }
  return false;
}

namespace {

// A match: its document, its text score, its score with boosts.
struct Match {
  Match() {}  // left unset: arrays of them are sized before being filled
  Match(uint32_t d, double t, double s) : doc(d), ts(t), score(s) {}
  uint32_t doc;
  double ts;
  double score;
};

// A match's text score and document, what the order by text score reads.
struct TextRank {
  double ts;
  uint32_t doc;
};

// A document's sort key for one of a search's sort fields.
struct SortValue {
  bool null = true;
  double num = 0;
  uint32_t text = 0;
};

// Scratch arrays of a search, kept for the next one.
struct SearchScratch {
  std::vector<Match> matches;
  std::vector<std::pair<uint32_t, double>> freqs;  // one phrase's documents and weighted counts
  std::vector<uint32_t> docs, merged;
  std::vector<SortValue> keys;
  std::vector<double> simple_keys;
  std::vector<TextRank> by_text;
  std::vector<uint32_t> order;
  std::vector<uint32_t> counts;
};

// Scratch arrays lent to searches: as many exist as searches ran at once
// (not one per server thread, which would keep megabytes each), and up to
// 16 idle ones are kept.
class ScratchPool {
 public:
  ScratchPool() { idle_.reserve(kIdle); }  // so that giving back never allocates
  std::unique_ptr<SearchScratch> Take() {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_.empty()) return std::make_unique<SearchScratch>();
    std::unique_ptr<SearchScratch> s = std::move(idle_.back());
    idle_.pop_back();
    return s;
  }
  void Give(std::unique_ptr<SearchScratch> s) {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_.size() < kIdle) idle_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kIdle = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<SearchScratch>> idle_;
};

ScratchPool g_scratch;

// A search's scratch arrays, given back when it ends however it ends.
class LentScratch {
 public:
  LentScratch() : s_(g_scratch.Take()) {}
  ~LentScratch() { g_scratch.Give(std::move(s_)); }
  LentScratch(const LentScratch&) = delete;
  LentScratch& operator=(const LentScratch&) = delete;
  SearchScratch& get() { return *s_; }

 private:
  std::unique_ptr<SearchScratch> s_;
};

}  // namespace

Status CollectionIndex::Search(const TextQuery& text, const Plan& plan, const NumericFields& numeric,
                               const std::vector<std::pair<int64_t, double>>& lifted, Outcome* out) const {
  LentScratch lent;
  SearchScratch& sc = lent.get();
  std::vector<Match>& all = sc.matches;
  all.clear();
  OSTCLI_RETURN_IF_ERROR(store::CheckStop());

  std::vector<Check> filters, boosts;
  size_t leaves = 0;
  for (const Cond& f : plan.filters) {
    filters.push_back(compile(f, numeric));
    leaves += filters.back().leaves;
  }
  for (const auto& [cond, w] : plan.boosts) {
    boosts.push_back(compile(cond, numeric));
    leaves += boosts.back().leaves;
  }
  // The call's deadline and cancellation are checked between the phases
  // and every few documents: the fewer, the longer a document's filters
  // and boosts may take.
  const size_t every = std::max<size_t>(1, 1024 / (leaves + 1));
  size_t left = every;
  // The per-document helpers below are inlined on purpose: they run for
  // every match.
  auto due = [&]() __attribute__((always_inline)) {
    if (--left != 0) return false;
    left = every;
    return true;
  };
  // A comparison of a number field whose records hold at most one value
  // each (the common filter) reads the field's numbers directly.
  struct NumberTest {
    const Column* col;
    CompareOp op;
    double x;
    bool negate;
    bool none;  // the value is no number: nothing compares
  };
  std::vector<NumberTest> number_tests;
  std::vector<const Check*> other_tests;
  for (const Check& k : filters) {
    const bool ordering = k.op == CompareOp::kEq || k.op == CompareOp::kNe || k.op == CompareOp::kGt ||
                          k.op == CompareOp::kGe || k.op == CompareOp::kLt || k.op == CompareOp::kLe;
    if (k.kind == Cond::Kind::kCompare && k.col != nullptr && k.numeric && !k.in && !k.any && ordering &&
        k.col->lists.empty()) {
      number_tests.push_back({k.col, k.op, k.nums.empty() ? 0.0 : k.nums[0], k.negate, k.nums.empty()});
    } else {
      other_tests.push_back(&k);
    }
  }
  auto passes = [&](uint32_t doc) __attribute__((always_inline)) {
    for (const NumberTest& t : number_tests) {
      const double v = t.col->num(doc);
      bool found = false;
      if (!t.none && !std::isnan(v)) {
        switch (t.op) {
          case CompareOp::kGt: found = v > t.x; break;
          case CompareOp::kGe: found = v >= t.x; break;
          case CompareOp::kLt: found = v < t.x; break;
          case CompareOp::kLe: found = v <= t.x; break;
          default: found = v == t.x; break;
        }
      }
      if (found == t.negate) return false;
    }
    for (const Check* k : other_tests) {
      if (!test(doc, *k)) return false;
    }
    return true;
  };

  // FTS5's bm25 (k1 1.2, b 0.75), with the row's length and the average
  // over all columns.
  const int64_t rows = static_cast<int64_t>(doc_of_.size());
  const double avgdl = static_cast<double>(live_tokens_) / static_cast<double>(rows);
  auto bm25 = [&](double freq, uint32_t d) __attribute__((always_inline)) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    return (freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * static_cast<double>(tokens_[d]) / avgdl));
  };
  // A search of one word keeps each match's weighted count in ts until
  // its score is needed (pending): sorted by a field, only the page's
  // candidates need one.
  bool pending = false;
  double word_idf = 0;
  auto scoreOf = [&](Match& c) {
    const double score = 0.0 + word_idf * bm25(c.ts, c.doc);
    c.ts = -(-1.0 * score);
    c.score = c.ts;
  };

  const bool by_score = std::all_of(plan.sort.begin(), plan.sort.end(), [&](const SortKey& k) {
    return k.desc && (k.field.empty() || (k.field == "score" && !numeric.contains("score")));
  });
  const bool by_score_key = std::any_of(plan.sort.begin(), plan.sort.end(), [&](const SortKey& k) {
    return k.field.empty() || (k.field == "score" && !numeric.contains("score"));
  });
  // Boosts are computed for every match when a minimum score decides which
  // count, or the score is a sort key before others.
  const bool eager = plan.min_score > 0 || (by_score_key && !by_score);
  const size_t want = static_cast<size_t>(std::max<int64_t>(plan.offset + plan.limit, 0));
  // Sorted by one number field (the common sorted search), a one-word
  // search reads each match's key and keeps the page's edge (a bounded
  // heap on the keys, see below) while it matches.
  const Column* stream_col = nullptr;
  bool stream_desc = false;
  if (plan.sort.size() == 1 && !by_score && !eager && plan.min_index_score <= 0 && want > 0) {
    const SortKey& k = plan.sort[0];
    auto n = numeric.find(k.field);
    auto f = field_ids_.find(k.field);
    if (n != numeric.end() && n->second && f != field_ids_.end()) {
      stream_col = &columns_[f->second];
      stream_desc = k.desc;
    }
  }
  bool streamed = false;
  std::vector<double>& simple_keys = sc.simple_keys;  // NaN: no number
  std::vector<uint32_t>& order = sc.order;
  // Order of two matches by their one number (negated when descending),
  // records without it last.
  auto compareSimple = [&](size_t a, size_t b) __attribute__((always_inline)) {
    const double x = simple_keys[a], y = simple_keys[b];
    if (x < y) return -1;
    if (x > y) return 1;
    const bool xn = std::isnan(x), yn = std::isnan(y);
    return xn == yn ? 0 : xn ? 1 : -1;
  };
  auto worseSimple = [&](uint32_t a, uint32_t b) { return compareSimple(a, b) < 0; };

  if (text.impossible) {
    // Words to match, but on no searchable field: nothing matches.
  } else if (!text.any) {
    for (uint32_t d = 0; d < rids_.size(); ++d) {
      if (due()) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
      if (live_[d] && passes(d)) all.push_back({d, 0.0, 0.0});
    }
  } else {
    // Phrases in the order the full-text query names them: each
    // alternative of each term, with the live documents holding it in the
    // searched columns and its weighted count there (one weight per
    // instance, in column order, as bm25 adds them).
    uint64_t mask = 0;
    for (size_t c : text.cols) mask |= uint64_t{1} << c;
    const size_t ncol = columns();
    struct Phrase {
      size_t from = 0, to = 0;  // in freqs
      double idf = 0;
    };
    std::vector<Phrase> phrases;
    std::vector<std::pair<size_t, size_t>> term_phrases;  // per term: its phrases
    auto& freqs = sc.freqs;
    freqs.clear();
    // idf of each phrase over the live rows, floored at 1e-6 for phrases
    // in more than half of them.
    auto idfOf = [&](int64_t hits) {
      double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
      return idf <= 0.0 ? 1e-6 : idf;
    };
    // The weighted count of the cursor's term in the searched columns: one
    // weight per instance, in column order, as bm25 adds them.
    auto freqAt = [&](const Cursor& cur) __attribute__((always_inline)) {
      double freq = 0.0;
      if (const int c = cur.single(); c >= 0) {
        if ((mask >> c) & 1) {
          for (uint32_t k = cur.single_tf(); k > 0; --k) freq += text.weights[static_cast<size_t>(c)];
        }
        return freq;
      }
      for (size_t c = 0; c < ncol; ++c) {
        if (!((mask >> c) & 1)) continue;
        for (uint32_t k = cur.tf(c); k > 0; --k) freq += text.weights[c];
      }
      return freq;
    };
    if (text.terms.size() == 1 && text.terms[0].size() == 1) {
      // One word: the documents holding it are the matches, read once;
      // each match keeps its weighted count until its score is needed.
      int64_t hits = 0;
      if (const uint32_t id = terms_.Find(text.terms[0][0]); id != Dict::kNone) {
        Cursor cur(postings_[id], code_bits_, ncol);
        all.resize(postings_[id].count);  // at most one match per posting
        Match* into = all.data();
        if (stream_col != nullptr) {
          simple_keys.resize(all.size());
          order.clear();
          streamed = true;
        }
        const bool all_live = dead() == 0;
        size_t n = 0;
        while (cur.Next()) {
          if ((++n & 1023) == 0) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
          const uint32_t d = cur.doc();
          if ((!all_live && !live_[d]) || !cur.In(mask)) continue;
          ++hits;
          if (!filters.empty()) {
            if (due()) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
            if (!passes(d)) continue;
          }
          if (stream_col != nullptr) {
            // The first value's number.
            const uint32_t i = static_cast<uint32_t>(into - all.data());
            const uint32_t v = stream_col->id(d);
            double num = kNoNumber;
            if (v != Column::kNone) {
              num = v & Column::kList ? stream_col->list_nums[(v & ~Column::kList) + 1] : stream_col->num(d);
            }
            simple_keys[i] = stream_desc ? -num : num;
            keepFirst(order, i, want, worseSimple);
          }
          *into++ = Match(d, freqAt(cur), 0.0);
        }
        all.resize(static_cast<size_t>(into - all.data()));
        if (streamed) simple_keys.resize(all.size());
      }
      word_idf = idfOf(hits);
      pending = true;
    }
    for (const auto& alts : pending ? std::vector<std::vector<std::string>>() : text.terms) {
      term_phrases.push_back({phrases.size(), phrases.size() + alts.size()});
      for (const std::string& w : alts) {
        Phrase ph;
        ph.from = ph.to = freqs.size();
        const uint32_t id = terms_.Find(w);
        if (id != Dict::kNone) {
          Cursor cur(postings_[id], code_bits_, ncol);
          size_t n = 0;
          while (cur.Next()) {
            if ((++n & 1023) == 0) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
            if (!live_[cur.doc()] || !cur.In(mask)) continue;
            freqs.push_back({cur.doc(), freqAt(cur)});
          }
          ph.to = freqs.size();
        }
        ph.idf = idfOf(static_cast<int64_t>(ph.to - ph.from));
        phrases.push_back(ph);
      }
    }
    if (!phrases.empty()) {
      // Documents holding every term (one of its alternatives), smallest
      // term first.
      std::vector<std::vector<uint32_t>> term_docs;
      for (const auto& [first, last] : term_phrases) {
        std::vector<uint32_t> docs;
        for (size_t p = first; p < last; ++p) {
          sc.merged.clear();
          auto begin = freqs.begin() + static_cast<std::ptrdiff_t>(phrases[p].from);
          auto end = freqs.begin() + static_cast<std::ptrdiff_t>(phrases[p].to);
          size_t i = 0;
          for (auto it = begin; it != end; ++it) {
            while (i < docs.size() && docs[i] < it->first) sc.merged.push_back(docs[i++]);
            if (i < docs.size() && docs[i] == it->first) ++i;
            sc.merged.push_back(it->first);
          }
          while (i < docs.size()) sc.merged.push_back(docs[i++]);
          docs.assign(sc.merged.begin(), sc.merged.end());
        }
        term_docs.push_back(std::move(docs));
      }
      std::vector<size_t> order(term_docs.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(),
                [&](size_t x, size_t y) { return term_docs[x].size() < term_docs[y].size(); });
      std::vector<uint32_t> matched = term_docs[order[0]];
      for (size_t k = 1; k < order.size() && !matched.empty(); ++k) {
        const std::vector<uint32_t>& other = term_docs[order[k]];
        size_t kept = 0;
        auto from = other.begin();
        for (uint32_t d : matched) {
          from = std::lower_bound(from, other.end(), d);
          if (from == other.end()) break;
          if (*from == d) matched[kept++] = d;
        }
        matched.resize(kept);
      }
      std::vector<size_t> at(phrases.size());
      for (size_t p = 0; p < phrases.size(); ++p) at[p] = phrases[p].from;
      for (uint32_t d : matched) {
        if (due()) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
        if (!passes(d)) continue;
        double score = 0.0;
        for (size_t p = 0; p < phrases.size(); ++p) {
          const Phrase& ph = phrases[p];
          while (at[p] < ph.to && freqs[at[p]].first < d) ++at[p];
          const double freq = at[p] < ph.to && freqs[at[p]].first == d ? freqs[at[p]].second : 0.0;
          score += ph.idf * bm25(freq, d);
        }
        const double ts = -(-1.0 * score);
        all.push_back({d, ts, ts});
      }
    }
  }

  OSTCLI_RETURN_IF_ERROR(store::CheckStop());
  if (pending && (by_score || eager || plan.min_index_score > 0 || !lifted.empty())) {
    for (Match& c : all) scoreOf(c);
    pending = false;
  }
  // A match's text score, when it was left for later, and its score
  // before boosts.
  auto ready = [&](Match& c) {
    if (pending) scoreOf(c);
    c.score = c.ts;
  };
  double top_ts = 0;
  for (const Match& c : all) top_ts = std::max(top_ts, c.ts);  // used only once scores are known
  auto boosted = [&](Match& c) {
    for (size_t b = 0; b < boosts.size(); ++b) {
      if (test(c.doc, boosts[b])) c.score += plan.boosts[b].second;
    }
    if (!lifted.empty()) {
      const int64_t rid = rids_[c.doc];
      for (const auto& [r, share] : lifted) {
        if (r == rid) c.score += share * (top_ts + 1);
      }
    }
  };
  // Row id order of documents: their own order while records were stored
  // in row id order.
  auto ridLess = [&](uint32_t a, uint32_t b) __attribute__((always_inline)) { return rid_order_ ? a < b : rids_[a] < rids_[b]; };
  auto better = [&](const Match& a, const Match& b) {
    return a.score != b.score ? a.score > b.score : ridLess(a.doc, b.doc);
  };
  double most = 0;  // the most boosts can add to a text score
  for (const auto& [cond, w] : plan.boosts) most += std::max(w, 0.0);
  double lift_most = 0;
  for (const auto& [rid, share] : lifted) lift_most = std::max(lift_most, share * (top_ts + 1));
  most += lift_most;
  const bool lazy_boosts = !boosts.empty() || !lifted.empty();

  // The best n of cands by score (boosts added) and row id, best first.
  // Boosts are computed only for the matches that can still reach them,
  // taken in text-score order.
  auto topByScore = [&](std::vector<Match>& cands, size_t n, std::vector<Match>* into) -> Status {
    std::vector<Match> heap;
    auto finish = [&] {
      std::sort(heap.begin(), heap.end(), better);
      into->insert(into->end(), heap.begin(), heap.end());
      return Ok();
    };
    if (n == 0) return Ok();
    if (!lazy_boosts) {
      for (const Match& c : cands) {
        keepFirst(heap, c, n, better);
      }
    } else {
      // The matches are taken in text-score order, only as many as the
      // bound lets through: in rounds, each one pass that keeps the next
      // best `take` (a bounded heap) after the last one taken, then sorted;
      // rounds double, so that even a bound that never stops costs
      // n log n.
      auto before = [&](const TextRank& a, const TextRank& b) {
        return a.ts != b.ts ? a.ts > b.ts : ridLess(a.doc, b.doc);
      };
      std::vector<TextRank>& round = sc.by_text;
      std::optional<TextRank> last;
      for (size_t take = std::max<size_t>(1024, 4 * n);; take *= 2) {
        round.clear();
        for (const Match& c : cands) {
          const TextRank r{c.ts, c.doc};
          if (last && !before(*last, r)) continue;
          keepFirst(round, r, take, before);
        }
        std::sort_heap(round.begin(), round.end(), before);
        for (const TextRank& t : round) {
          if (heap.size() >= n && t.ts + most < heap.front().score) return finish();
          if (due()) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
          Match c(t.doc, t.ts, t.ts);
          boosted(c);
          keepFirst(heap, c, n, better);
        }
        if (round.size() < take) break;  // every match was taken
        last = round.back();
      }
    }
    return finish();
  };

  std::vector<Match> ranked;
  // Matches below a minimum score do not count.
  if (plan.min_index_score > 0 || eager) {
    size_t kept = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (due()) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
      Match c = all[i];
      if (eager) boosted(c);
      if (plan.min_score > 0 && !(c.score >= plan.min_score)) continue;
      if (plan.min_index_score > 0 && !(c.ts >= plan.min_index_score)) continue;
      all[kept++] = c;
    }
    all.resize(kept);
  }
  out->total = static_cast<int64_t>(all.size());

  // Aggregates count every match (before the page is chosen, which moves
  // them around).
  OSTCLI_RETURN_IF_ERROR(store::CheckStop());
  for (const Aggregation& a : plan.aggregations) {
    auto fid = field_ids_.find(a.field);
    const Column* col = fid == field_ids_.end() ? nullptr : &columns_[fid->second];
    std::optional<Check> filter;
    if (a.filter) filter = compile(*a.filter, numeric);
    engine::QueryAggregateResult result;
    bool have = false;
    if (a.kind == Aggregation::Kind::kCount) {
      // Counts by the value's id in the field's dictionary: one per
      // record, whatever times a list holds it.
      std::vector<uint32_t>& counts = sc.counts;
      std::vector<uint32_t> seen;
      if (col != nullptr) {
        counts.assign(col->dict.size(), 0);
        for (const Match& c : all) {
          if (due()) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
          if (filter && !test(c.doc, *filter)) continue;
          const uint32_t id = col->id(c.doc);
          if (id == Column::kNone) continue;
          if (!(id & Column::kList)) {
            ++counts[id];
            continue;
          }
          const uint32_t at = id & ~Column::kList;
          seen.clear();
          for (uint32_t i = at + 1, end = at + 1 + col->lists[at]; i < end; ++i) {
            if (std::find(seen.begin(), seen.end(), col->lists[i]) != seen.end()) continue;
            seen.push_back(col->lists[i]);
            ++counts[col->lists[i]];
          }
        }
      }
      // Rows by count, then by text: texts compared by their first 8
      // bytes as a number first (most differ there).
      struct Row {
        uint32_t count;
        uint64_t head;
        uint32_t id;
      };
      std::vector<Row> rows;
      for (uint32_t id = 0; col != nullptr && id < counts.size(); ++id) {
        if (counts[id] == 0 || static_cast<int64_t>(counts[id]) < a.min_count) continue;
        const std::string_view t = col->dict.Text(id);
        uint64_t head = 0;
        for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < t.size() ? static_cast<uint8_t>(t[i]) : 0);
        rows.push_back({counts[id], head, id});
      }
      auto first = [&](const Row& x, const Row& y) {
        if (x.count != y.count) return x.count > y.count;
        if (x.head != y.head) return x.head < y.head;
        return col->dict.Text(x.id) < col->dict.Text(y.id);
      };
      if (a.limit > 0 && rows.size() > static_cast<size_t>(a.limit)) {
        std::partial_sort(rows.begin(), rows.begin() + a.limit, rows.end(), first);
        rows.resize(static_cast<size_t>(a.limit));
      } else {
        std::sort(rows.begin(), rows.end(), first);
      }
      auto* m = result.mutable_count()->mutable_counts();
      for (const Row& r : rows) {
        (*m)[std::string(col->dict.Text(r.id))] = static_cast<int32_t>(std::min<uint32_t>(r.count, INT32_MAX));
      }
      have = true;
    } else {
      double acc = 0;
      int64_t n = 0;
      auto add = [&](double v) {
        if (std::isnan(v)) return;
        if (a.kind == Aggregation::Kind::kMin) {
          acc = n == 0 ? v : std::min(acc, v);
        } else if (a.kind == Aggregation::Kind::kMax) {
          acc = n == 0 ? v : std::max(acc, v);
        } else {
          acc += v;
        }
        ++n;
      };
      for (const Match& c : all) {
        if (due()) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
        if (col == nullptr) break;
        if (filter && !test(c.doc, *filter)) continue;
        const uint32_t id = col->id(c.doc);
        if (id == Column::kNone) continue;
        if (!(id & Column::kList)) {
          add(col->num(c.doc));
          continue;
        }
        const uint32_t at = id & ~Column::kList;
        for (uint32_t i = at + 1, end = at + 1 + col->lists[at]; i < end; ++i) add(col->list_nums[i]);
      }
      if (a.kind == Aggregation::Kind::kSum) {
        result.mutable_metric()->set_value(acc);
        have = true;
      } else if (n > 0) {
        result.mutable_metric()->set_value(a.kind == Aggregation::Kind::kAvg ? acc / static_cast<double>(n) : acc);
        have = true;
      }
    }
    if (have) (a.in_filters ? out->aggregate_filters : out->aggregates)[a.name] = std::move(result);
  }

  OSTCLI_RETURN_IF_ERROR(store::CheckStop());
  if (by_score && !eager) {
    OSTCLI_RETURN_IF_ERROR(topByScore(all, want, &ranked));
  } else {
    // The database's order: the sort keys (records without the field
    // last), then score, then row id.
    struct SortBy {
      bool score = false;
      bool desc = false;
      bool numeric = false;
      const Column* col = nullptr;
    };
    std::vector<SortBy> by;
    for (const SortKey& k : plan.sort) {
      SortBy s;
      s.desc = k.desc;
      if (k.field.empty() || (k.field == "score" && !numeric.contains("score"))) {
        s.score = true;
      } else {
        auto n = numeric.find(k.field);
        s.numeric = n != numeric.end() && n->second;
        auto f = field_ids_.find(k.field);
        if (f != field_ids_.end()) s.col = &columns_[f->second];
      }
      by.push_back(s);
    }
    // The first value of the field (the one stored first).
    auto keyOf = [&](const Match& c, const SortBy& s) {
      SortValue k;
      if (s.score) return SortValue{false, c.score, 0};
      if (s.col == nullptr) return k;
      uint32_t id = s.col->id(c.doc);
      if (id == Column::kNone) return k;
      double num = s.col->num(c.doc);
      if (id & Column::kList) {
        const uint32_t at = id & ~Column::kList;
        id = s.col->lists[at + 1];
        num = s.col->list_nums[at + 1];
      }
      if (s.numeric) {
        k.null = std::isnan(num);
        k.num = num;
      } else {
        k.null = false;
        k.text = id;
      }
      return k;
    };
    const size_t nk = by.size();
    // One number to sort by (the common case) is compared from a compact
    // array: the number, negated when descending, and whether it is
    // missing.
    const bool simple = nk == 1 && !by[0].score && (by[0].numeric || by[0].col == nullptr);
    std::vector<SortValue>& keys = sc.keys;
    if (streamed) {
      // Read while matching.
    } else if (simple) {
      simple_keys.resize(all.size());
      for (size_t i = 0; i < all.size(); ++i) {
        const SortValue key = keyOf(all[i], by[0]);
        simple_keys[i] = key.null ? kNoNumber : by[0].desc ? -key.num : key.num;
      }
    } else {
      keys.resize(all.size() * nk);
      for (size_t i = 0; i < all.size(); ++i) {
        for (size_t k = 0; k < nk; ++k) keys[i * nk + k] = keyOf(all[i], by[k]);
      }
    }
    // Order of the sort keys alone.
    auto compareKeys = [&](size_t a, size_t b) __attribute__((always_inline)) {
      if (simple) return compareSimple(a, b);
      for (size_t k = 0; k < nk; ++k) {
        const SortValue& x = keys[a * nk + k];
        const SortValue& y = keys[b * nk + k];
        if (!by[k].score && x.null != y.null) return x.null ? 1 : -1;  // records without the field last
        if (x.null && y.null) continue;
        int c = 0;
        if (by[k].score || by[k].numeric) {
          c = x.num < y.num ? -1 : x.num > y.num ? 1 : 0;
        } else if (x.text != y.text) {
          c = by[k].col->dict.Text(x.text).compare(by[k].col->dict.Text(y.text)) < 0 ? -1 : 1;
        }
        if (c != 0) return by[k].desc ? -c : c;
      }
      return 0;
    };
    auto full = [&](size_t a, size_t b) {
      if (int c = compareKeys(a, b); c != 0) return c < 0;
      return better(all[a], all[b]);
    };
    if (all.size() <= want || eager) {
      // Every match may be on the page: each is scored and all are
      // ordered.
      order.clear();
      for (uint32_t i = 0; i < all.size(); ++i) {
        if (due()) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
        if (!eager) {
          ready(all[i]);
          boosted(all[i]);
        }
        order.push_back(i);
      }
      const size_t n = std::min(want, order.size());
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), full);
      for (size_t i = 0; i < n; ++i) ranked.push_back(all[order[i]]);
    } else if (want > 0) {
      // The want-th match by the sort keys alone: the matches before it
      // are on the page whatever their scores, in the full order; of
      // those tied with it, the best by score fill the rest of the page.
      auto worse = [&](uint32_t a, uint32_t b) { return compareKeys(a, b) < 0; };
      if (!streamed) {  // a streamed search kept this heap while matching
        order.clear();
        for (uint32_t i = 0; i < all.size(); ++i) keepFirst(order, i, want, worse);
      }
      const uint32_t edge = order.front();
      std::vector<uint32_t> before;
      std::vector<Match> tied;
      for (uint32_t i = 0; i < all.size(); ++i) {
        const int c = compareKeys(i, edge);
        if (c < 0) {
          before.push_back(i);
        } else if (c == 0) {
          tied.push_back(all[i]);
        }
      }
      for (uint32_t i : before) {
        if (due()) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
        ready(all[i]);
        boosted(all[i]);
      }
      for (Match& c : tied) ready(c);
      std::sort(before.begin(), before.end(), full);
      for (uint32_t i : before) ranked.push_back(all[i]);
      OSTCLI_RETURN_IF_ERROR(topByScore(tied, want - before.size(), &ranked));
    }
  }
  for (size_t i = static_cast<size_t>(std::max<int64_t>(plan.offset, 0)); i < ranked.size(); ++i) {
    Hit h;
    h.rid = rids_[ranked[i].doc];
    h.index_score = ranked[i].ts;
    h.score = ranked[i].score;
    out->hits.push_back(std::move(h));
  }
  return Ok();
}

// ---- The set of indexes ----

namespace {

// Holds a lock of the set for a scope, whatever leaves it (an error, or
// memory running out).
template <class Lock, class Unlock>
class Held {
 public:
  Held(Lock lock, Unlock unlock) : unlock_(unlock) { lock(); }
  ~Held() { unlock_(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Unlock unlock_;
};

}  // namespace

IndexSet* IndexSet::Of(store::Tx& tx) {
  store::Store* s = tx.store();
  return static_cast<IndexSet*>(s->Observer([s] {
    auto set = std::make_unique<IndexSet>();
    set->store_ = s;
    return set;
  }));
}

void IndexSet::lockShared() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void IndexSet::unlockShared() {
  std::lock_guard<std::mutex> l(mu_);
  if (--readers_ == 0) cv_.notify_all();
}

void IndexSet::lock() {
  std::unique_lock<std::mutex> l(mu_);
  ++writers_waiting_;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void IndexSet::unlock() {
  std::lock_guard<std::mutex> l(mu_);
  writer_ = false;
  cv_.notify_all();
}

Result<bool> IndexSet::With(store::Tx& tx, int64_t coll, const std::function<Status(const CollectionIndex&)>& fn) {
  OSTCLI_TRY(uint64_t mine, tx.SearchGeneration());
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool have = false, behind = false;
    {
      Held shared([&] { lockShared(); }, [&] { unlockShared(); });
      auto it = indexes_.find(coll);
      CollectionIndex* idx = it == indexes_.end() ? nullptr : it->second.get();
      if (idx != nullptr && idx->generation() == mine) {
        OSTCLI_RETURN_IF_ERROR(fn(*idx));
        answered_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      have = idx != nullptr;
      behind = have && idx->generation() < mine;
    }
    if (have && !behind) return false;  // the index is past what this search reads
    if (behind) {
      // A commit this search sees is being applied: wait for it.
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, std::chrono::seconds(2), [&] { return generation_ >= mine && !writer_; });
      continue;
    }
    // No index yet: build one from a state no commit changes meanwhile.
    Status built = store_->WithCommitsHeld(tx, [&](store::Tx& held) -> Status {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (indexes_.contains(coll)) return Ok();  // another search built it
      }
      OSTCLI_TRY(uint64_t g, held.SearchGeneration());
      const auto start = std::chrono::steady_clock::now();
      OSTCLI_TRY(auto made, CollectionIndex::Build(held, coll, g));
      util::Logf("search index of collection %d: %d records, %.1f MB, built in %.2f s", coll, made->live(),
                 static_cast<double>(made->MemoryBytes()) / 1e6,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      Held exclusive([&] { lock(); }, [&] { unlock(); });
      generation_ = std::max(generation_, g);
      indexes_[coll] = std::move(made);
      return Ok();
    });
    if (!built.ok()) {
      // The search stops when its call must; otherwise it reads the
      // database, and a later search builds the index.
      OSTCLI_RETURN_IF_ERROR(store::CheckStop());
      return false;
    }
  }
  return false;
}

void IndexSet::Committed(store::Tx& tx, uint64_t generation, const Changes& changes) {
  try {
    apply(tx, generation, changes);
  } catch (const std::exception&) {
    // Memory ran out while following the commit: the indexes are no
    // longer known to be right, and searches read the database until
    // they are rebuilt.
    Held exclusive([&] { lock(); }, [&] { unlock(); });
    indexes_.clear();
    generation_ = generation;
  }
}

void IndexSet::apply(store::Tx& tx, uint64_t generation, const Changes& changes) {
  // Read what changed first (no commit runs meanwhile), then apply it all
  // at once.
  struct Changed {
    int64_t rid;
    int64_t coll;  // 0: the record is gone
    std::optional<engine::Record> record;
  };
  std::vector<Changed> changed;
  std::vector<int64_t> colls;
  bool failed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [coll, idx] : indexes_) colls.push_back(coll);
  }
  for (int64_t rid : changes.rids) {
    if (colls.empty()) break;
    auto coll = tx.CollectionOf(rid);
    if (!coll.ok()) {
      failed = true;
      break;
    }
    Changed c{rid, *coll, std::nullopt};
    if (*coll != 0 && std::find(colls.begin(), colls.end(), *coll) != colls.end()) {
      auto r = tx.RecordByRid(*coll, rid);
      if (!r.ok()) {
        failed = true;
        break;
      }
      c.record = std::move(*r);
    }
    changed.push_back(std::move(c));
  }
  Held exclusive([&] { lock(); }, [&] { unlock(); });
  if (failed) {
    util::LogPrint("search indexes dropped: a changed record could not be read");
    indexes_.clear();  // rebuilt at the next search
  } else {
    for (int64_t coll : changes.colls) indexes_.erase(coll);  // searchable fields changed
    for (auto& [coll, idx] : indexes_) {
      for (const Changed& c : changed) {
        if (c.coll == coll && c.record) {
          idx->Put(c.rid, &*c.record);
        } else if (idx->Holds(c.rid)) {
          idx->Put(c.rid, nullptr);
        }
      }
      idx->set_generation(generation);
    }
    // Documents of replaced records pile up: past as many as the live
    // ones, the index is rebuilt at the next search.
    for (auto it = indexes_.begin(); it != indexes_.end();) {
      it = it->second->dead() > it->second->live() + 1024 ? indexes_.erase(it) : std::next(it);
    }
  }
  generation_ = generation;
}

}  // namespace ostcli::server::search
