#include "server/engine/index.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

}  // namespace

Result<std::unique_ptr<CollectionIndex>> CollectionIndex::Build(store::Tx& tx, int64_t coll, uint64_t generation) {
  std::unique_ptr<CollectionIndex> idx(new CollectionIndex());
  idx->generation_ = generation;
  OSTCLI_TRY(idx->text_fields_, tx.TextFields(coll));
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
  return idx;
}

uint32_t CollectionIndex::internText(std::string_view text) {
  auto it = text_ids_.find(text);
  if (it != text_ids_.end()) return it->second;
  texts_.emplace_back(text);
  const uint32_t id = static_cast<uint32_t>(texts_.size() - 1);
  text_ids_.emplace(texts_.back(), id);
  return id;
}

uint32_t CollectionIndex::fieldId(std::string_view name) {
  auto it = field_ids_.find(std::string(name));
  if (it != field_ids_.end()) return it->second;
  field_names_.emplace_back(name);
  const uint32_t id = static_cast<uint32_t>(field_names_.size() - 1);
  field_ids_.emplace(std::string(name), id);
  return id;
}

void CollectionIndex::addDocument(int64_t rid, const engine::Record& record) {
  const uint32_t doc = static_cast<uint32_t>(rids_.size());
  rids_.push_back(rid);
  live_.push_back(1);
  doc_of_[rid] = doc;
  if (value_start_.empty()) value_start_.push_back(0);
  // Typed values, as filters, sorts and aggregates read them: each value of
  // a list in its place.
  auto add = [&](uint32_t field, const std::string& text) {
    std::optional<double> n = store::NumberOf(text);
    values_.push_back({field, internText(text), n && !std::isnan(*n) ? *n : kNoNumber});
  };
  for (const auto& [name, value] : record.values()) {
    if (value.value_case() == engine::Value::kSingle) {
      add(fieldId(name), value.single());
    } else if (value.value_case() == engine::Value::kRepeated) {
      const uint32_t f = fieldId(name);
      for (const std::string& v : value.repeated().values()) add(f, v);
    }
  }
  value_start_.push_back(static_cast<uint32_t>(values_.size()));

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
      auto it = x.terms_.find(token);
      if (it == x.terms_.end()) {
        it = x.terms_.emplace(std::string(token), static_cast<uint32_t>(x.postings_.size())).first;
        x.postings_.emplace_back();
        x.term_slot_.push_back({UINT32_MAX, 0});
      }
      const uint32_t id = it->second;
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
  for (size_t i = 0; i < doc_terms_.size(); ++i) {
    Postings& p = postings_[doc_terms_[i]];
    p.docs.push_back(doc);
    p.tf.insert(p.tf.end(), doc_tf_.begin() + static_cast<std::ptrdiff_t>(i * columns()),
                doc_tf_.begin() + static_cast<std::ptrdiff_t>((i + 1) * columns()));
  }
}

void CollectionIndex::kill(uint32_t doc) {
  if (!live_[doc]) return;
  live_[doc] = 0;
  live_tokens_ -= tokens_[doc];
  doc_of_.erase(rids_[doc]);
}

void CollectionIndex::Put(int64_t rid, const engine::Record* record) {
  auto it = doc_of_.find(rid);
  if (it != doc_of_.end()) kill(it->second);
  if (record != nullptr) addDocument(rid, *record);
}

size_t CollectionIndex::MemoryBytes() const {
  size_t n = rids_.capacity() * 8 + tokens_.capacity() * 4 + live_.capacity() + value_start_.capacity() * 4 +
             values_.capacity() * sizeof(Value) + doc_of_.size() * 32;
  n += term_slot_.capacity() * 8;
  for (const auto& [term, id] : terms_) n += term.capacity() + 48;
  for (const Postings& p : postings_) n += p.docs.capacity() * 4 + p.tf.capacity() * 2 + sizeof(Postings);
  for (const std::string& t : texts_) n += t.capacity() + sizeof(std::string) + 32;
  return n;
}

// ---- Filters ----

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// A condition ready to test documents: its field's id, its values parsed
// once (a search tests it on every match).
struct CollectionIndex::Check {
  Cond::Kind kind = Cond::Kind::kAll;
  std::vector<Check> children;
  int64_t field = -1;  // -1: no document holds the field
  bool negate = false;
  bool any = false;  // any value of the field passes
  bool in = false;
  bool numeric = false;
  CompareOp op = CompareOp::kEq;
  std::vector<double> nums;  // numeric: the values (none parsed: nothing passes)
  std::vector<std::string> texts;
};

CollectionIndex::Check CollectionIndex::compile(const Cond& c, const NumericFields& numeric) const {
  using K = Cond::Kind;
  Check k;
  k.kind = c.kind;
  for (const Cond& child : c.children) k.children.push_back(compile(child, numeric));
  if (c.kind == K::kAll || c.kind == K::kAny || c.kind == K::kNone || c.kind == K::kOne) return k;
  auto f = field_ids_.find(c.field);
  if (f != field_ids_.end()) k.field = f->second;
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
  if (c.kind == K::kIn) {
    k.in = true;
    k.negate = c.invert;
    for (const std::string& v : c.values) {
      parse(v);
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
  k.texts.push_back(want);
  if (c.op == CompareOp::kContains || c.op == CompareOp::kNotContains) {
    std::string lowered = want;
    for (char& ch : lowered) ch = asciiLower(ch);
    k.texts.push_back(std::move(lowered));
  }
  return k;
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
  if (k.field >= 0) {
    const uint32_t field = static_cast<uint32_t>(k.field);
    for (uint32_t i = value_start_[doc]; i < value_start_[doc + 1] && !found; ++i) {
      const Value& v = values_[i];
      if (v.field != field) continue;
      if (k.any) {
        found = true;
        break;
      }
      if (k.in) {
        if (k.numeric) {
          for (double x : k.nums) found = found || (!std::isnan(v.num) && v.num == x);
        } else {
          for (const std::string& t : k.texts) found = found || texts_[v.text] == t;
        }
        continue;
      }
      using Op = CompareOp;
      switch (k.op) {
        case Op::kEq:
        case Op::kNe:
        case Op::kGt:
        case Op::kGe:
        case Op::kLt:
        case Op::kLe: {
          int order = 0;
          if (k.numeric) {
            if (k.nums.empty() || std::isnan(v.num)) break;  // NULL compares to nothing
            order = v.num < k.nums[0] ? -1 : v.num > k.nums[0] ? 1 : 0;
          } else {
            int c = std::string_view(texts_[v.text]).compare(k.texts[0]);
            order = c < 0 ? -1 : c > 0 ? 1 : 0;
          }
          const Op op = k.op == Op::kNe ? Op::kEq : k.op;
          found = op == Op::kEq ? order == 0
                  : op == Op::kGt ? order > 0
                  : op == Op::kGe ? order >= 0
                  : op == Op::kLt ? order < 0
                                  : order <= 0;
          break;
        }
        case Op::kContains:
        case Op::kNotContains: {
          // In lower case, as LIKE compares ASCII letters; then one find.
          thread_local std::string lowered;
          lowered.assign(texts_[v.text]);
          for (char& ch : lowered) ch = asciiLower(ch);
          found = lowered.find(k.texts[1]) != std::string::npos;
          break;
        }
        case Op::kPrefix:
          found = std::string_view(texts_[v.text]).starts_with(k.texts[0]);
          break;
        case Op::kSuffix:
          found = std::string_view(texts_[v.text]).ends_with(k.texts[0]);
          break;
      }
    }
  }
  return k.negate ? !found : found;
}

// ---- Searching ----

int64_t CollectionIndex::Docs(const std::string& term, int64_t enough) const {
  auto it = terms_.find(term);
  if (it == terms_.end()) return 0;
  int64_t n = 0;
  for (uint32_t d : postings_[it->second].docs) {
    if (live_[d] && ++n >= enough) break;
  }
  return n;
}

Result<bool> CollectionIndex::AnyMatch(const std::vector<std::string>& terms, const std::vector<Cond>& filters,
                                       const NumericFields& numeric) const {
  std::vector<const Postings*> lists;
  for (const std::string& t : terms) {
    auto it = terms_.find(t);
    if (it == terms_.end()) return false;
    lists.push_back(&postings_[it->second]);
  }
  if (lists.empty()) return false;
  std::sort(lists.begin(), lists.end(), [](const Postings* a, const Postings* b) { return a->docs.size() < b->docs.size(); });
  std::vector<Check> checks;
  for (const Cond& f : filters) checks.push_back(compile(f, numeric));
  size_t steps = 0;
  for (uint32_t d : lists.front()->docs) {
    if (++steps % 8 == 0) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
    if (!live_[d]) continue;
    bool all = true;
    for (size_t k = 1; k < lists.size() && all; ++k) {
      all = std::binary_search(lists[k]->docs.begin(), lists[k]->docs.end(), d);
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

Status CollectionIndex::Search(const TextQuery& text, const Plan& plan, const NumericFields& numeric,
                               const std::vector<std::pair<int64_t, double>>& lifted, Outcome* out) const {
  struct Cand {
    uint32_t doc;
    int64_t rid;
    double ts;
    double score;
  };
  std::vector<Cand> all;
  // The call's deadline and cancellation are checked between the phases
  // and every 8 documents (a document's filters may be long work).
  size_t steps = 0;
  auto check = [&]() -> Status { return ++steps % 8 == 0 ? store::CheckStop() : Ok(); };
  OSTCLI_RETURN_IF_ERROR(store::CheckStop());

  std::vector<Check> filters, boosts;
  for (const Cond& f : plan.filters) filters.push_back(compile(f, numeric));
  for (const auto& [cond, w] : plan.boosts) boosts.push_back(compile(cond, numeric));
  auto passes = [&](uint32_t doc) {
    for (const Check& k : filters) {
      if (!test(doc, k)) return false;
    }
    return true;
  };

  if (text.impossible) {
    // Words to match, but on no searchable field: nothing matches.
  } else if (!text.any) {
    for (uint32_t d = 0; d < rids_.size(); ++d) {
      OSTCLI_RETURN_IF_ERROR(check());
      if (live_[d] && passes(d)) all.push_back({d, rids_[d], 0.0, 0.0});
    }
  } else {
    // Phrases in the order the full-text query names them: each
    // alternative of each term.
    struct Phrase {
      const Postings* postings = nullptr;
      int64_t hits = 0;
      double idf = 0;
      size_t at = 0;  // cursor in postings, moving forward with the documents
    };
    uint32_t mask = 0;
    for (size_t c : text.cols) mask |= 1u << c;
    const size_t ncol = columns();
    auto inColumns = [&](const Postings& p, size_t i) {
      for (size_t c : text.cols) {
        if (p.tf[i * ncol + c] > 0) return true;
      }
      return false;
    };
    std::vector<Phrase> phrases;
    std::vector<std::vector<uint32_t>> term_docs;  // per term: documents holding one of its alternatives
    for (const auto& alts : text.terms) {
      std::vector<uint32_t> docs;
      for (const std::string& w : alts) {
        Phrase ph;
        auto it = terms_.find(w);
        if (it != terms_.end()) {
          ph.postings = &postings_[it->second];
          const Postings& p = *ph.postings;
          std::vector<uint32_t> mine;
          for (size_t i = 0; i < p.docs.size(); ++i) {
            OSTCLI_RETURN_IF_ERROR(check());
            if (live_[p.docs[i]] && inColumns(p, i)) mine.push_back(p.docs[i]);
          }
          ph.hits = static_cast<int64_t>(mine.size());
          if (docs.empty()) {
            docs = std::move(mine);
          } else {
            std::vector<uint32_t> merged;
            std::set_union(docs.begin(), docs.end(), mine.begin(), mine.end(), std::back_inserter(merged));
            docs = std::move(merged);
          }
        }
        phrases.push_back(ph);
      }
      term_docs.push_back(std::move(docs));
    }
    // FTS5's bm25: idf of each phrase over the live rows, floored at 1e-6
    // for phrases in more than half of them.
    const int64_t rows = static_cast<int64_t>(doc_of_.size());
    const double avgdl = static_cast<double>(live_tokens_) / static_cast<double>(rows);
    for (Phrase& ph : phrases) {
      double idf = std::log((static_cast<double>(rows - ph.hits) + 0.5) / (static_cast<double>(ph.hits) + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      ph.idf = idf;
    }
    // Documents holding every term, smallest list first.
    std::vector<size_t> order(term_docs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return term_docs[a].size() < term_docs[b].size(); });
    std::vector<uint32_t> matched = order.empty() ? std::vector<uint32_t>() : term_docs[order[0]];
    for (size_t k = 1; k < order.size() && !matched.empty(); ++k) {
      const std::vector<uint32_t>& other = term_docs[order[k]];
      std::vector<uint32_t> kept;
      auto from = other.begin();
      for (uint32_t d : matched) {
        from = std::lower_bound(from, other.end(), d);
        if (from == other.end()) break;
        if (*from == d) kept.push_back(d);
      }
      matched = std::move(kept);
    }
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    for (uint32_t d : matched) {
      OSTCLI_RETURN_IF_ERROR(check());
      if (!passes(d)) continue;
      const double D = static_cast<double>(tokens_[d]);
      double score = 0.0;
      for (Phrase& ph : phrases) {
        double freq = 0.0;
        if (ph.postings != nullptr) {
          const Postings& p = *ph.postings;
          while (ph.at < p.docs.size() && p.docs[ph.at] < d) ++ph.at;
          if (ph.at < p.docs.size() && p.docs[ph.at] == d) {
            // One weight per instance, in column order, as bm25 adds them.
            for (size_t c = 0; c < ncol; ++c) {
              if (!(mask & (1u << c))) continue;
              for (uint16_t n = p.tf[ph.at * ncol + c]; n > 0; --n) freq += text.weights[c];
            }
          }
        }
        score += ph.idf * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / avgdl)));
      }
      const double ts = -(-1.0 * score);
      all.push_back({d, rids_[d], ts, ts});
    }
  }

  OSTCLI_RETURN_IF_ERROR(store::CheckStop());
  auto boosted = [&](Cand& c, double top) {
    for (size_t b = 0; b < boosts.size(); ++b) {
      if (test(c.doc, boosts[b])) c.score += plan.boosts[b].second;
    }
    for (const auto& [rid, share] : lifted) {
      if (rid == c.rid) c.score += share * (top + 1);
    }
  };
  const bool by_score = std::all_of(plan.sort.begin(), plan.sort.end(), [&](const SortKey& k) {
    return k.desc && (k.field.empty() || (k.field == "score" && !numeric.contains("score")));
  });
  double top_ts = 0;
  for (const Cand& c : all) top_ts = std::max(top_ts, c.ts);
  if (all.empty()) top_ts = 0;
  auto better = [](const Cand& a, const Cand& b) { return a.score != b.score ? a.score > b.score : a.rid < b.rid; };
  const size_t want = static_cast<size_t>(std::max<int64_t>(plan.offset + plan.limit, 0));
  std::vector<Cand> ranked;
  std::vector<const Cand*> counted;  // what aggregates count
  if (by_score && plan.min_score <= 0 && plan.min_index_score <= 0) {
    out->total = static_cast<int64_t>(all.size());
    if (plan.boosts.empty() && lifted.empty()) {
      // Sorted in place: aggregates count the same set in any order.
      const size_t n = std::min(want, all.size());
      std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), better);
      ranked.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      for (const Cand& c : all) counted.push_back(&c);
    } else {
      for (const Cand& c : all) counted.push_back(&c);
      // Boosts are computed only for the documents that can still reach
      // the page, in text-score order.
      // The matches come off a heap in text-score order, only as many as
      // the bound lets through.
      std::vector<Cand> byText = all;
      auto lowerText = [](const Cand& a, const Cand& b) { return a.ts != b.ts ? a.ts < b.ts : a.rid > b.rid; };
      std::make_heap(byText.begin(), byText.end(), lowerText);
      const double top = byText.empty() ? 0 : byText.front().ts;
      double most = 0;
      for (const auto& [cond, w] : plan.boosts) most += std::max(w, 0.0);
      double lift_most = 0;
      for (const auto& [rid, share] : lifted) lift_most = std::max(lift_most, share * (top + 1));
      most += lift_most;
      std::vector<Cand> heap;
      for (auto end = byText.end(); end != byText.begin(); --end) {
        std::pop_heap(byText.begin(), end, lowerText);
        const Cand& c = *(end - 1);
        if (heap.size() >= want && (want == 0 || c.ts + most < heap.front().score)) break;
        OSTCLI_RETURN_IF_ERROR(check());
        Cand scored = c;
        boosted(scored, top);
        heap.push_back(scored);
        std::push_heap(heap.begin(), heap.end(), better);
        if (heap.size() > want) {
          std::pop_heap(heap.begin(), heap.end(), better);
          heap.pop_back();
        }
      }
      ranked = std::move(heap);
      std::sort(ranked.begin(), ranked.end(), better);
    }
  } else {
    // The database's order: the sort keys (records without the field
    // last), then score, then row id; every match scored with its boosts.
    // Boosts decide which matches count only with a minimum score, and
    // the order only when it sorts by score or the sort keys tie: else
    // they are computed only for the matches compared on a tie and for the
    // page.
    const bool by_score_key = std::any_of(plan.sort.begin(), plan.sort.end(), [&](const SortKey& k) {
      return k.field.empty() || (k.field == "score" && !numeric.contains("score"));
    });
    const bool eager = plan.min_score > 0 || by_score_key;
    std::vector<Cand> scored;
    for (Cand c : all) {
      OSTCLI_RETURN_IF_ERROR(check());
      if (eager) boosted(c, top_ts);
      if (plan.min_score > 0 && !(c.score >= plan.min_score)) continue;
      if (plan.min_index_score > 0 && !(c.ts >= plan.min_index_score)) continue;
      scored.push_back(c);
    }
    std::vector<uint8_t> known(scored.size(), eager ? 1 : 0);
    auto scoreOf = [&](size_t i) {
      if (!known[i]) {
        boosted(scored[i], top_ts);
        known[i] = 1;
      }
      return scored[i].score;
    };
    out->total = static_cast<int64_t>(scored.size());
    struct Key {
      bool null = true;
      double num = 0;
      uint32_t text = 0;
    };
    struct SortBy {
      bool score = false;
      bool desc = false;
      bool numeric = false;
      std::optional<uint32_t> field;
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
        if (f != field_ids_.end()) s.field = f->second;
      }
      by.push_back(s);
    }
    // The first value of the field (the one stored first).
    auto keyOf = [&](uint32_t doc, const SortBy& s) {
      Key k;
      if (!s.field) return k;
      for (uint32_t i = value_start_[doc]; i < value_start_[doc + 1]; ++i) {
        if (values_[i].field != *s.field) continue;
        if (s.numeric) {
          k.null = std::isnan(values_[i].num);
          k.num = values_[i].num;
        } else {
          k.null = false;
          k.text = values_[i].text;
        }
        break;
      }
      return k;
    };
    const size_t nk = by.size();
    std::vector<Key> keys(scored.size() * nk);
    for (size_t i = 0; i < scored.size(); ++i) {
      for (size_t k = 0; k < nk; ++k) {
        keys[i * nk + k] = by[k].score ? Key{false, scored[i].score, 0} : keyOf(scored[i].doc, by[k]);
      }
    }
    std::vector<size_t> idx(scored.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    auto less = [&](size_t a, size_t b) {
      for (size_t k = 0; k < by.size(); ++k) {
        const Key& x = keys[a * nk + k];
        const Key& y = keys[b * nk + k];
        if (!by[k].score && x.null != y.null) return !x.null;  // records without the field last
        if (x.null && y.null) continue;
        int c = 0;
        if (by[k].score || by[k].numeric) {
          c = x.num < y.num ? -1 : x.num > y.num ? 1 : 0;
        } else {
          int t = std::string_view(texts_[x.text]).compare(texts_[y.text]);
          c = t < 0 ? -1 : t > 0 ? 1 : 0;
        }
        if (c != 0) return by[k].desc ? c > 0 : c < 0;
      }
      const double p = scoreOf(a), q = scoreOf(b);
      return p != q ? p > q : scored[a].rid < scored[b].rid;
    };
    const size_t n = std::min(want, idx.size());
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(n), idx.end(), less);
    for (size_t i = 0; i < n; ++i) {
      scoreOf(idx[i]);
      ranked.push_back(scored[idx[i]]);
    }
    all = std::move(scored);
    for (const Cand& c : all) counted.push_back(&c);
  }
  for (size_t i = static_cast<size_t>(std::max<int64_t>(plan.offset, 0)); i < ranked.size(); ++i) {
    Hit h;
    h.rid = ranked[i].rid;
    h.index_score = ranked[i].ts;
    h.score = ranked[i].score;
    out->hits.push_back(std::move(h));
  }

  OSTCLI_RETURN_IF_ERROR(store::CheckStop());
  // Aggregates over every match, in the same pass over the matches.
  for (const Aggregation& a : plan.aggregations) {
    auto fid = field_ids_.find(a.field);
    std::optional<Check> filter;
    if (a.filter) filter = compile(*a.filter, numeric);
    engine::QueryAggregateResult result;
    bool have = false;
    if (a.kind == Aggregation::Kind::kCount) {
      std::unordered_map<uint32_t, int64_t> counts;
      std::vector<uint32_t> seen;
      for (const Cand* c : counted) {
        OSTCLI_RETURN_IF_ERROR(check());
        if (fid == field_ids_.end()) break;
        if (filter && !test(c->doc, *filter)) continue;
        seen.clear();
        for (uint32_t i = value_start_[c->doc]; i < value_start_[c->doc + 1]; ++i) {
          if (values_[i].field != fid->second) continue;
          if (std::find(seen.begin(), seen.end(), values_[i].text) != seen.end()) continue;  // one per record
          seen.push_back(values_[i].text);
          ++counts[values_[i].text];
        }
      }
      std::vector<std::pair<int64_t, uint32_t>> rows;
      for (const auto& [text, n] : counts) {
        if (n >= a.min_count) rows.emplace_back(n, text);
      }
      std::sort(rows.begin(), rows.end(), [&](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : texts_[x.second] < texts_[y.second];
      });
      if (a.limit > 0 && rows.size() > static_cast<size_t>(a.limit)) rows.resize(static_cast<size_t>(a.limit));
      auto* m = result.mutable_count()->mutable_counts();
      for (const auto& [n, text] : rows) (*m)[texts_[text]] = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
      have = true;
    } else {
      double acc = 0;
      int64_t n = 0;
      for (const Cand* c : counted) {
        OSTCLI_RETURN_IF_ERROR(check());
        if (fid == field_ids_.end()) break;
        if (filter && !test(c->doc, *filter)) continue;
        for (uint32_t i = value_start_[c->doc]; i < value_start_[c->doc + 1]; ++i) {
          if (values_[i].field != fid->second || std::isnan(values_[i].num)) continue;
          const double v = values_[i].num;
          if (a.kind == Aggregation::Kind::kMin) {
            acc = n == 0 ? v : std::min(acc, v);
          } else if (a.kind == Aggregation::Kind::kMax) {
            acc = n == 0 ? v : std::max(acc, v);
          } else {
            acc += v;
          }
          ++n;
        }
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
