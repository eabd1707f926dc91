/*
 * Turns a search plan into hits and aggregates for one collection. Filters and boosts are compiled
 * into SQL whose values are numbered parameters, and the plan's texts become one FTS5 match with a
 * weight per column. A search first offers this to the in-memory index; when the index cannot take
 * the query or declines it, the same plan runs in SQLite through the chained tables b
 * (candidates), m (filtered) and s (boosted). The SQL route picks between a ranking in memory and
 * a full SQL sort, then loads the page's records and runs one statement per aggregation. The two
 * routes must agree on score formula, tie order and error texts. A small cache keeps outcomes of a
 * single search generation under a key that spells out the plan.
 */
#include "server/engine/search.h"

#include <algorithm>
#include <set>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "server/codes.h"
#include "server/engine/index.h"
#include "util/json_writer.h"

namespace ostcli::server::search {
namespace {

namespace engine = ::ostrel::engine::v2;

using Param = std::variant<int64_t, double, std::string>;

// Statement text made only of the constant pieces written in this file,
// with every value from a call as a numbered parameter.
class Sql {
 public:
  // Takes a C string and not a std::string, so a text value from a call does not compile here and
  // has to go through Bind.
  Sql& operator<<(const char* constant) {
    text_ += constant;
    return *this;
  }
  // The value is stored first, so the size is already its one-based number: the first Bind writes
  // ?1, the second ?2. The order of Bind calls is therefore the order of the parameters.
  Sql& Bind(Param p) {
    params_.push_back(std::move(p));
    absl::StrAppend(&text_, "?", params_.size());
    return *this;
  }
  // The name of the collection's full-text table, made of its number.
  Sql& Table(int64_t coll) {
    text_ += store::Tx::TextTable(coll);
    return *this;
  }
  // Lets a fragment be built on its own, numbered from 1, and joined later. With two parameters
  // here, the other's "v.num = ?1" becomes "v.num = ?3" and its value lands third. Each question
  // mark in the text is taken for a parameter, so constant pieces must not contain one.
  Sql& Append(const Sql& other) {
    // Renumber the other's parameters after ours.
    const size_t base = params_.size();
    const std::string& t = other.text_;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '?') {
        size_t j = i + 1;
        size_t n = 0;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') n = n * 10 + static_cast<size_t>(t[j++] - '0');
        absl::StrAppend(&text_, "?", n + base);
        // The loop's own increment then moves to the first character after the digits.
        i = j - 1;
      } else {
        text_ += t[i];
      }
    }
    params_.insert(params_.end(), other.params_.begin(), other.params_.end());
    return *this;
  }

  const std::string& text() const { return text_; }

  // The prepared statement of the text with the parameters bound.
  Result<store::Stmt*> Prepare(store::Tx& tx) const {
    // SQLite refuses to bind to a statement that is still being stepped, hence the reset before
    // the values go in. The callers here put the returned statement under a Rewind, which must
    // live until the last row is read.
    OSTCLI_TRY(store::Stmt * s, tx.Dynamic(text_));
    s->Reset();
    for (size_t i = 0; i < params_.size(); ++i) {
      const int n = static_cast<int>(i + 1);
      if (const auto* v = std::get_if<int64_t>(&params_[i])) {
        s->Bind(n, *v);
      } else if (const auto* d = std::get_if<double>(&params_[i])) {
        s->BindDouble(n, *d);
      } else {
        s->BindText(n, std::get<std::string>(params_[i]));
      }
    }
    return s;
  }

 private:
  std::string text_;
  std::vector<Param> params_;
};

// Resets a dynamic statement when its use ends, so that no read stays open.
class Rewind {
 public:
  explicit Rewind(store::Stmt* s) : s_(s) {}
  ~Rewind() { s_->Reset(); }
  Rewind(const Rewind&) = delete;
  Rewind& operator=(const Rewind&) = delete;

 private:
  store::Stmt* s_;
};

// What the engine knows of a collection's fields.
struct Fields {
  // Ordered with std::less<> so that a string_view can be looked up without a copy.
  std::map<std::string, engine::Field::Type, std::less<>> types;
  // The position is what counts: entry i is column "fi" in the match text and the i-th weight
  // given to bm25. Callers also compare the whole list with the index's own before they use the
  // index.
  std::vector<std::string> text;  // indexed fields, in column order

  // Whether the field compares as a number (numbers, times, booleans).
  Result<bool> Numeric(const std::string& field, std::string_view where) const {
    // Doubles as the check that a field exists. The schema's type decides first; a field known
    // only as an indexed text column compares as text; anything else is an error that names the
    // place, such as "filter" or "sort".
    auto it = types.find(field);
    if (it == types.end()) {
      if (std::find(text.begin(), text.end(), field) != text.end()) return false;
      return InvalidArgument(absl::StrCat("unknown field ", ShortQuote(field), " in ", std::string(where)));
    }
    switch (it->second) {
      case engine::Field::INTEGER:
      case engine::Field::FLOAT:
      case engine::Field::DOUBLE:
      case engine::Field::TIMESTAMP:
      case engine::Field::BOOLEAN:
        return true;
      default:
        return false;
    }
  }
};

Result<Fields> fieldsOf(store::Tx& tx, int64_t coll) {
  Fields fields;
  OSTCLI_TRY(auto schema, tx.Fields(coll));
  for (const auto& f : schema) fields.types[f.name()] = f.type();
  OSTCLI_TRY(fields.text, tx.TextFields(coll));
  return fields;
}

// Used for the error about a value that is not numeric, so the default covers the integer and
// floating types and no text type gets here.
const char* typeWord(engine::Field::Type t) {
  switch (t) {
    case engine::Field::TIMESTAMP:
      return "a time";
    case engine::Field::BOOLEAN:
      return "a boolean";
    default:
      return "a number";
  }
}

// The LIKE pattern of "contains text", with LIKE's own symbols escaped.
std::string containsPattern(const std::string& text) {
  // For the text 5%_a the pattern is %5\%\_a%. The backslash means something only because
  // compare() adds ESCAPE '\' after the pattern; the two must change together. An empty text gives
  // %%, which matches any stored text.
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

// Translates a condition tree into one SQL expression, checking field names and number values on
// the way. It keeps a reference to the Fields it was given, so those must outlive it. When it
// fails, the output already holds part of the expression and must be dropped.
class Compiler {
 public:
  Compiler(const Fields& fields, int64_t coll) : fields_(fields), coll_(coll) {}

  // The condition on the record whose row id is the constant expression
  // rid. Correlated: a test per record (few candidates); otherwise a set
  // of row ids (a filter over the whole collection).
  Status Cond(const search::Cond& c, const char* rid, bool correlated, Sql& out) const {
    using K = search::Cond::Kind;
    switch (c.kind) {
      case K::kAll:
      case K::kAny:
      case K::kNone:
      case K::kOne: {
        if (c.children.empty()) {
          // With no children, "all" and "none" hold and "any" and "one" do not, as for an empty
          // set. Without this case the parentheses would enclose nothing and the SQL would not
          // parse.
          out << (c.kind == K::kAll || c.kind == K::kNone ? "1" : "0");
          return Ok();
        }
        // "One" adds its children up and compares the sum with 1: (((a) + (b) + (c)) = 1). That
        // works because each child is an expression worth 0 or 1, which a new kind of condition
        // has to keep to.
        const char* join = c.kind == K::kAll ? " AND " : c.kind == K::kOne ? " + " : " OR ";
        out << (c.kind == K::kNone ? "NOT (" : "((");
        for (size_t i = 0; i < c.children.size(); ++i) {
          if (i) out << join;
          out << "(";
          OSTCLI_RETURN_IF_ERROR(Cond(c.children[i], rid, correlated, out));
          out << ")";
        }
        out << (c.kind == K::kOne ? ") = 1)" : c.kind == K::kNone ? ")" : "))");
        return Ok();
      }
      case K::kIsNull:
        // Whether the field is numeric does not matter here; the call is made for its error on an
        // unknown field.
        if (auto known = fields_.Numeric(c.field, "filter"); !known.ok()) return known.error();
        member(out, rid, correlated, c.field, true, nullptr);
        return Ok();
      case K::kIn: {
        // The list is compared with the numeric or the text form of the stored values, so 1.0 and
        // 1 are equal in a numeric field but differ in a text field.
        OSTCLI_TRY(bool numeric, fields_.Numeric(c.field, "filter"));
        Sql cmp;
        cmp << (numeric ? "v.num IN (" : "v.text IN (");
        for (size_t i = 0; i < c.values.size(); ++i) {
          if (i) cmp << ", ";
          OSTCLI_RETURN_IF_ERROR(value(c.field, numeric, c.values[i], cmp));
        }
        // A comparison with NULL is never true, so an empty list matches no record, and inverted
        // it matches each one. It also keeps the list from being empty in the SQL.
        if (c.values.empty()) cmp << "NULL";
        cmp << ")";
        member(out, rid, correlated, c.field, c.invert, &cmp);
        return Ok();
      }
      case K::kCompare:
        return compare(c, rid, correlated, out);
    }
    return Ok();
  }

 private:
  // Binds a value in the form the field compares in. A numeric field needs text that NumberOf can
  // read; otherwise the error quotes the value, or, when the value is empty, what the caller wrote
  // for it, such as a variable's name.
  Status value(const std::string& field, bool numeric, const std::string& v, Sql& out,
               const std::string& written = std::string()) const {
    if (!numeric) {
      out.Bind(v);
      return Ok();
    }
    auto n = store::NumberOf(v);
    if (!n) {
      auto t = fields_.types.find(field);
      return InvalidArgument(absl::StrCat("filter value ", ShortQuote(v.empty() && !written.empty() ? written : v),
                                          " for field ", ShortQuote(field), " is not ",
                                          typeWord(t == fields_.types.end() ? engine::Field::DOUBLE : t->second)));
    }
    out.Bind(*n);
    return Ok();
  }

  // Builds the test of a single stored value and hands it to member(), which asks whether the
  // record has a value passing it. Negative operators are compiled as their positive form and
  // negated there. So with the values a and b, "not equal to a" fails, although b differs, while a
  // record without the field passes.
  Status compare(const search::Cond& c, const char* rid, bool correlated, Sql& out) const {
    OSTCLI_TRY(bool numeric, fields_.Numeric(c.field, "filter"));
    const std::string v = c.values.empty() ? std::string() : c.values.front();
    Sql cmp;
    bool negate = false;
    using Op = search::CompareOp;
    switch (c.op) {
      case Op::kEq:
      case Op::kNe:
      case Op::kGt:
      case Op::kGe:
      case Op::kLt:
      case Op::kLe: {
        static const std::map<Op, const char*> kText = {{Op::kEq, "v.text = "}, {Op::kNe, "v.text = "},
                                                        {Op::kGt, "v.text > "}, {Op::kGe, "v.text >= "},
                                                        {Op::kLt, "v.text < "}, {Op::kLe, "v.text <= "}};
        static const std::map<Op, const char*> kNum = {{Op::kEq, "v.num = "}, {Op::kNe, "v.num = "},
                                                       {Op::kGt, "v.num > "}, {Op::kGe, "v.num >= "},
                                                       {Op::kLt, "v.num < "}, {Op::kLe, "v.num <= "}};
        // "Not equal" uses the same text as "equal"; the difference is made by negate below.
        cmp << (numeric ? kNum : kText).at(c.op);
        OSTCLI_RETURN_IF_ERROR(value(c.field, numeric, v, cmp, c.written));
        negate = c.op == Op::kNe;
        break;
      }
      case Op::kContains:
      case Op::kNotContains:
        // LIKE ignores the case of ASCII letters, as ~ promises.
        cmp << "v.text LIKE ";
        // Contains, prefix and suffix look at the stored text even when the field is numeric, and
        // so skip the number check in value().
        cmp.Bind(containsPattern(v));
        cmp << " ESCAPE '\\'";
        negate = c.op == Op::kNotContains;
        break;
      case Op::kPrefix:
      case Op::kSuffix:
        // An empty prefix or suffix passes for any value, though the record still needs one. For a
        // suffix the general form would go wrong: substr from position -0 returns the whole text,
        // which equals the empty string only when the text is empty.
        if (v.empty()) {
          cmp << "1";
          break;
        }
        // For the prefix ab and the text abc this compares substr(text, 1, 2), which is ab, with
        // the value. length and substr both count characters, so multi-byte letters are cut
        // correctly. Unlike LIKE above, the comparison respects case.
        cmp << (c.op == Op::kPrefix ? "substr(v.text, 1, length(" : "substr(v.text, -length(");
        cmp.Bind(v);
        cmp << ")) = ";
        cmp.Bind(v);
        break;
    }
    member(out, rid, correlated, c.field, negate, &cmp);
    return Ok();
  }

  // Whether the record holds a value of field passing cmp (any value when
  // cmp is null), or, negated, holds none.
  void member(Sql& out, const char* rid, bool correlated, const std::string& field, bool negate,
              const Sql* cmp) const {
    // The correlated form looks up one record's values and needs no collection, as the row id
    // already fixes it. The other form gathers the row ids of the whole collection that pass, a
    // set that does not depend on the outer row.
    if (correlated) {
      out << (negate ? "NOT EXISTS (SELECT 1 FROM field_values v WHERE v.rid = " : "EXISTS (SELECT 1 FROM field_values v WHERE v.rid = ");
      out << rid << " AND v.field = ";
      out.Bind(field);
    } else {
      out << rid << (negate ? " NOT IN (SELECT v.rid FROM field_values v WHERE v.coll = " : " IN (SELECT v.rid FROM field_values v WHERE v.coll = ");
      out.Bind(coll_);
      out << " AND v.field = ";
      out.Bind(field);
    }
    // cmp was numbered from 1 on its own; Append moves its parameters behind the field name bound
    // just above.
    if (cmp != nullptr) {
      out << " AND ";
      out.Append(*cmp);
    }
    out << ")";
  }

  const Fields& fields_;
  int64_t coll_;
};

// An FTS5 string: the word in double quotes, quotes doubled. Whatever it
// holds is matched as a phrase of words, never read as query syntax.
std::string ftsString(const std::string& word) {
  // The word say "hi" becomes "say ""hi""". A word that the tokenizer splits is matched as a
  // phrase, its tokens next to each other.
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Applies the plan's corrections word by word, by exact lookup, and drops empty words and terms
// left with no alternative. With teh corrected to the, the term {teh, ""} becomes {the}. Since no
// term comes back empty, QueryText may take the front of each.
std::vector<std::vector<std::string>> corrected(const Plan& plan, const TextMatch& m) {
  std::vector<std::vector<std::string>> out;
  for (const auto& term : m.terms) {
    std::vector<std::string> alts;
    for (const std::string& w : term) {
      if (w.empty()) continue;
      auto it = plan.corrections.find(w);
      alts.push_back(it == plan.corrections.end() ? w : it->second);
    }
    if (!alts.empty()) out.push_back(std::move(alts));
  }
  return out;
}

// The full-text part of a plan: the FTS5 query over the matched columns
// and the weight of every column.
struct TextQuery {
  bool any = false;         // the plan has words to match
  bool impossible = false;  // ... but on no indexed field
  std::string match;
  std::vector<double> weights;
  // The groups of the match: terms (each with its alternatives) and the
  // columns they are matched on.
  std::vector<std::pair<std::vector<std::vector<std::string>>, std::set<size_t>>> groups;
};

// Texts with the same terms on different fields are merged into one group over several columns, so
// that one term may occur in the title and the next in the body. Terms red and shoe-or-boot on
// columns 0 and 1 give {f0 f1} : (("red") AND ("shoe" OR "boot")). Groups with different terms are
// joined by OR.
TextQuery textQuery(const Plan& plan, const Fields& fields) {
  TextQuery q;
  q.weights.assign(fields.text.size(), 0);
  std::vector<std::pair<std::vector<std::vector<std::string>>, std::set<size_t>>> groups;
  for (const TextMatch& m : plan.texts) {
    auto terms = corrected(plan, m);
    if (terms.empty()) continue;
    // Set before the column is looked up: a plan whose words all name fields without an index must
    // end as impossible and match nothing, not be taken for a search without text that matches
    // everything.
    q.any = true;
    auto col = std::find(fields.text.begin(), fields.text.end(), m.field);
    if (col == fields.text.end()) continue;
    const size_t c = static_cast<size_t>(col - fields.text.begin());
    // Weights belong to the column, not to the group, so a field named by two texts gets the sum
    // of their weights.
    q.weights[c] += m.weight;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == terms; });
    if (g == groups.end()) {
      groups.emplace_back(std::move(terms), std::set<size_t>{c});
    } else {
      g->second.insert(c);
    }
  }
  if (q.any && groups.empty()) q.impossible = true;
  std::vector<std::string> parts;
  for (const auto& [terms, cols] : groups) {
    std::string part = "{";
    for (size_t c : cols) absl::StrAppend(&part, part.size() > 1 ? " " : "", "f", c);
    part += "} : (";
    for (size_t t = 0; t < terms.size(); ++t) {
      std::vector<std::string> alts;
      for (const std::string& w : terms[t]) alts.push_back(ftsString(w));
      absl::StrAppend(&part, t ? " AND " : "", "(", absl::StrJoin(alts, " OR "), ")");
    }
    parts.push_back(part + ")");
  }
  q.match = absl::StrJoin(parts, " OR ");
  q.groups = std::move(groups);
  return q;
}

// -bm25 with the column weights: larger is better.
void bm25(Sql& out, int64_t coll, const std::vector<double>& weights) {
  // FTS5's bm25 gives better matches lower numbers, hence the minus sign.
  out << "-bm25(";
  out.Table(coll);
  // One weight per indexed column, in column order; a column that no text names has weight 0 and
  // adds nothing to the score.
  for (double w : weights) {
    out << ", ";
    out.Bind(w);
  }
  out << ")";
}

}  // namespace

namespace {

// The length in front keeps neighbouring texts apart whatever they contain: ab and c give
// 2:ab;1:c; while a and bc give 1:a;2:bc;.
void put(std::string* out, const std::string& s) { absl::StrAppend(out, s.size(), ":", s, ";"); }
// Hexadecimal notation writes a double exactly, so two weights that differ in the last bit do not
// share a key.
void put(std::string* out, double v) { absl::StrAppend(out, absl::StrFormat("%a", v), ";"); }
void put(std::string* out, int64_t v) { absl::StrAppend(out, v, ";"); }

// Writes the number of values and children before them, so that nested conditions cannot run into
// each other. The field "written" is left out because it serves error texts and not results.
void putCond(std::string* out, const Cond& c) {
  put(out, static_cast<int64_t>(c.kind));
  put(out, c.field);
  put(out, static_cast<int64_t>(c.op));
  put(out, static_cast<int64_t>(c.invert));
  put(out, static_cast<int64_t>(c.values.size()));
  for (const auto& v : c.values) put(out, v);
  put(out, static_cast<int64_t>(c.children.size()));
  for (const auto& child : c.children) putCond(out, child);
}

}  // namespace

// Two plans may share a key only if they give the same outcome, so a new plan field that changes
// results has to be added here. Otherwise a search could be answered with another plan's outcome.
std::string ResultCache::Key(int64_t coll, const Plan& plan) {
  std::string k;
  put(&k, coll);
  put(&k, static_cast<int64_t>(plan.filters.size()));
  for (const Cond& c : plan.filters) putCond(&k, c);
  put(&k, static_cast<int64_t>(plan.texts.size()));
  for (const TextMatch& m : plan.texts) {
    put(&k, m.field);
    put(&k, m.weight);
    // Corrections apply to every text: keyed by the words searched.
    for (const auto& term : corrected(plan, m)) {
      put(&k, static_cast<int64_t>(term.size()));
      for (const auto& w : term) put(&k, w);
    }
    // Closes the list of terms, whose number is not written. A term starts with a bare count such
    // as 2; while this mark is written as 1:|; so the two cannot be confused.
    put(&k, "|");
  }
  put(&k, static_cast<int64_t>(plan.boosts.size()));
  for (const auto& [c, w] : plan.boosts) {
    putCond(&k, c);
    put(&k, w);
  }
  put(&k, static_cast<int64_t>(plan.interactions.on));
  put(&k, plan.interactions.min_count);
  put(&k, plan.interactions.threshold);
  put(&k, plan.offset);
  put(&k, plan.limit);
  put(&k, static_cast<int64_t>(plan.sort.size()));
  for (const SortKey& s : plan.sort) {
    put(&k, s.field);
    put(&k, static_cast<int64_t>(s.desc));
  }
  put(&k, static_cast<int64_t>(plan.fields.size()));
  for (const auto& f : plan.fields) put(&k, f);
  put(&k, static_cast<int64_t>(plan.aggregations.size()));
  for (const Aggregation& a : plan.aggregations) {
    put(&k, a.name);
    put(&k, static_cast<int64_t>(a.kind));
    put(&k, a.field);
    put(&k, static_cast<int64_t>(a.filter.has_value()));
    if (a.filter) putCond(&k, *a.filter);
    put(&k, static_cast<int64_t>(a.in_filters));
    put(&k, static_cast<int64_t>(a.min_count));
    put(&k, static_cast<int64_t>(a.limit));
  }
  put(&k, plan.min_score);
  put(&k, plan.min_index_score);
  put(&k, plan.only_rid.value_or(-1));
  return k;
}

// The cache holds outcomes of one generation at a time, and a reader at an older or a newer one
// misses. The outcome is copied while the lock is held, so a later clear cannot touch what the
// caller got.
std::optional<Outcome> ResultCache::Get(const std::string& key, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return std::nullopt;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ResultCache::Put(const std::string& key, uint64_t generation, const Outcome& outcome) {
  // Counts over many values (a facet of every brand) cost more to copy
  // here than to count again, and searches that ask for them seldom
  // repeat: such outcomes are not kept.
  size_t counted = 0;
  // Facets reported under the filters count towards the same limit. The sum is made before the
  // lock is taken, so it does not hold up other searches.
  for (const auto* aggs : {&outcome.aggregates, &outcome.aggregate_filters}) {
    for (const auto& [name, agg] : *aggs) counted += static_cast<size_t>(agg.count().counts_size());
  }
  if (counted > kMaxCountedValues) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (generation < generation_) return;  // read before a newer commit: already stale
  // A newer generation makes the kept outcomes useless, and a full cache is emptied the same way
  // instead of choosing entries to evict. In the second case the generation stays as it was.
  if (generation > generation_ || entries_.size() >= kMaxEntries) {
    entries_.clear();
    generation_ = generation;
  }
  // If another call has stored this key in the meantime, emplace keeps its entry; both were
  // computed at the same generation.
  entries_.emplace(key, outcome);
}

// Takes the first text that has words and joins the first alternative of each term: red with
// shoe-or-boot gives "red shoe". Interaction counts are looked up by this string, so changing its
// form changes which counts are found.
std::string QueryText(const Plan& plan) {
  for (const TextMatch& m : plan.texts) {
    auto terms = corrected(plan, m);
    if (terms.empty()) continue;
    std::vector<std::string> words;
    for (const auto& t : terms) words.push_back(t.front());
    return absl::StrJoin(words, " ");
  }
  return "";
}

namespace {
CollectionIndex::NumericFields numericFields(const Fields& fields);
}  // namespace

// Counts, for each word, the records that hold it. Words found nowhere are missing from the map
// rather than 0. They are looked up as given, without tokenising, so they must already be in the
// form of index terms. The index stops counting at "enough" but the SQL route returns full counts,
// so results should only be compared with that bound.
Result<std::map<std::string, int64_t>> TextTermCounts(store::Tx& tx, int64_t coll,
                                                     const std::vector<std::string>& words, int64_t enough) {
  std::map<std::string, int64_t> out;
  if (words.empty()) return out;
  OSTCLI_TRY(std::vector<std::string> text_fields, tx.TextFields(coll));
  if (text_fields.empty()) return out;
  {
    // From the in-memory index when it is at this read's state.
    bool declined = false;
    OSTCLI_TRY(bool used, IndexSet::Of(tx)->With(tx, coll, [&](const CollectionIndex& idx) -> Status {
      // An index over other columns would count other text. The callback can only report success
      // or an error, so declining goes through a flag and the call falls through to the database.
      if (idx.text_fields() != text_fields) {
        declined = true;
        return Ok();
      }
      for (const std::string& w : words) {
        if (int64_t n = idx.Docs(w, enough); n > 0) out[w] = n;
      }
      return Ok();
    }));
    if (used && !declined) return out;
    out.clear();
  }
  // FTS5's own view of its terms, one row per term with the number of rows
  // holding it. A temporary table of the connection: reads may create it,
  // and it goes with the transaction that made it.
  const std::string table = store::Tx::TextTable(coll);
  const std::string terms = absl::StrCat("temp.", table, "_terms");
  {
    OSTCLI_TRY(store::Stmt * s, tx.Dynamic(absl::StrCat("CREATE VIRTUAL TABLE IF NOT EXISTS ", terms,
                                                         " USING fts5vocab(main, ", table, ", row)")));
    // The enclosing block ends here so that the CREATE statement is reset before the table is
    // read.
    Rewind rewind(s);
    OSTCLI_RETURN_IF_ERROR(s->Run());
  }
  // The words travel as one JSON array in a single parameter, for example ["red","shoe"], so the
  // statement text is the same for any number of words.
  std::string list = "[";
  for (const std::string& w : words) {
    if (list.size() > 1) list += ',';
    util::AppendJsonString(&list, w);
  }
  list += ']';
  OSTCLI_TRY(store::Stmt * s,
             tx.Dynamic(absl::StrCat("SELECT term, doc FROM ", terms,
                                     " WHERE term IN (SELECT value FROM json_each(?1))")));
  Rewind rewind(s);
  s->BindText(1, list);
  for (;;) {
    OSTCLI_TRY(bool row, s->Step());
    if (!row) break;
    out[s->Text(0)] = s->Int(1);
  }
  return out;
}

// Tells whether a single record holds all the words, in whichever columns, and passes the filters.
// It asks the index when each word is exactly one token, and otherwise FTS5. If one filter does
// not compile, all are ignored on both routes, so the answer then depends on the words alone.
Result<bool> AnyMatch(store::Tx& tx, int64_t coll, const std::vector<std::string>& words,
                      const std::vector<Cond>& filters) {
  if (words.empty()) return false;
  OSTCLI_TRY(const Fields fields, fieldsOf(tx, coll));
  if (fields.text.empty()) return false;
  const Compiler checker(fields, coll);
  std::vector<Cond> usable;  // a filter the search will refuse is left to the search
  for (const Cond& f : filters) {
    // Compiled only to learn whether it fails; the text is thrown away. The index then gets either
    // the whole list of filters or none of them.
    Sql ignored;
    if (!checker.Cond(f, "b.rid", true, ignored).ok()) {
      usable.clear();
      break;
    }
    usable.push_back(f);
  }
  if (auto tokenizer = Tokenizer::ForThread(); tokenizer.ok()) {
    std::vector<std::string> terms;
    for (const std::string& w : words) {
      std::vector<std::string> t = (*tokenizer)->Tokens(w);
      // A word such as wi-fi gives two tokens, which FTS5 would match as a phrase, while the index
      // tests tokens one by one. One such word sends the whole question to the database.
      if (t.size() != 1) {
        terms.clear();
        break;
      }
      terms.push_back(std::move(t.front()));
    }
    if (!terms.empty()) {
      bool declined = false, found = false;
      const CollectionIndex::NumericFields numeric = numericFields(fields);
      OSTCLI_TRY(bool used, IndexSet::Of(tx)->With(tx, coll, [&](const CollectionIndex& idx) -> Status {
        if (idx.text_fields() != fields.text) {
          declined = true;
          return Ok();
        }
        OSTCLI_TRY(found, idx.AnyMatch(terms, usable, numeric));
        return Ok();
      }));
      if (used && !declined) return found;
    }
  }
  std::vector<std::string> all;
  for (const std::string& w : words) all.push_back(ftsString(w));
  Sql q;
  q << "WITH b(rid) AS (SELECT rowid FROM ";
  q.Table(coll);
  q << " WHERE ";
  q.Table(coll);
  q << " MATCH ";
  q.Bind(absl::StrJoin(all, " AND "));
  q << ") SELECT 1 FROM b WHERE 1";
  const Compiler compiler(fields, coll);
  // A filter that fails leaves half an expression behind, so the filters go onto a copy and q
  // remains usable without them.
  Sql filtered = q;
  bool with_filters = true;
  for (const Cond& f : filters) {
    filtered << " AND ";
    // A filter the search itself will refuse is left to the search, which
    // reports it as it always does.
    if (!compiler.Cond(f, "b.rid", true, filtered).ok()) {
      with_filters = false;
      break;
    }
  }
  Sql& chosen = with_filters ? filtered : q;
  chosen << " LIMIT 1";
  OSTCLI_TRY(store::Stmt * s, chosen.Prepare(tx));
  Rewind rewind(s);
  return s->Step();
}

namespace {
Status topByScore(store::Tx& tx, const Sql& base, const Compiler& compiler, const Plan& plan,
                  const std::vector<std::pair<int64_t, double>>& lifted, Outcome* out);
Status sorted(store::Tx& tx, const Sql& with, const Sql& where, const Fields& fields, const Plan& plan,
              Outcome* out);
Status loadRecords(store::Tx& tx, int64_t coll, const Plan& plan, Outcome* out);
Status aggregate(store::Tx& tx, const Sql& with, const Sql& where, const Fields& fields, const Compiler& compiler,
                 const Plan& plan, Outcome* out);
}  // namespace

namespace {

// The in-memory form of a search's full-text match, when the index can
// run it: one group of terms, each word one token of the index.
std::optional<CollectionIndex::TextQuery> memoryText(const TextQuery& text, const Fields& fields) {
  CollectionIndex::TextQuery q;
  q.any = text.any;
  q.impossible = text.impossible;
  q.weights = text.weights;
  // A search by filters alone, or one that can match nothing, has no terms to convert; the two
  // flags tell the index which it is.
  if (!text.any || text.impossible) return q;
  if (text.groups.size() != 1 || fields.text.size() > 32) return std::nullopt;
  auto tokenizer = Tokenizer::ForThread();
  if (!tokenizer.ok()) return std::nullopt;
  const auto& [terms, cols] = text.groups.front();
  q.cols.assign(cols.begin(), cols.end());
  for (const auto& alts : terms) {
    std::vector<std::string> words;
    for (const std::string& w : alts) {
      std::vector<std::string> tokens = (*tokenizer)->Tokens(w);
      if (tokens.size() != 1) return std::nullopt;  // a phrase, or nothing to match
      words.push_back(std::move(tokens.front()));
    }
    q.terms.push_back(std::move(words));
  }
  return q;
}

// How each field the search may name compares: as numbers or as texts.
CollectionIndex::NumericFields numericFields(const Fields& fields) {
  CollectionIndex::NumericFields out;
  // Text columns go in first so that the schema's type overwrites them, the same precedence as in
  // Fields::Numeric.
  for (const std::string& f : fields.text) out[f] = false;
  for (const auto& [name, type] : fields.types) {
    auto n = fields.Numeric(name, "filter");
    out[name] = n.ok() && *n;
  }
  return out;
}

// The errors aggregate() gives, before anything runs.
Status checkAggregations(const Fields& fields, const Plan& plan) {
  for (const Aggregation& a : plan.aggregations) {
    OSTCLI_TRY(bool numeric, fields.Numeric(a.field, "aggregate"));
    if (a.kind != Aggregation::Kind::kCount && !numeric) {
      return InvalidArgument(absl::StrCat("aggregate ", ShortQuote(a.name), ": field ", ShortQuote(a.field),
                                          " holds no numbers"));
    }
  }
  return Ok();
}

Result<Outcome> run(store::Tx& tx, int64_t coll, const Plan& plan, bool use_index);

}  // namespace

Result<Outcome> Run(store::Tx& tx, int64_t coll, const Plan& plan) { return run(tx, coll, plan, true); }

Result<Outcome> RunInDatabase(store::Tx& tx, int64_t coll, const Plan& plan) { return run(tx, coll, plan, false); }

namespace {

Result<Outcome> run(store::Tx& tx, int64_t coll, const Plan& plan, bool use_index) {
  for (const TextMatch& m : plan.texts) {
    // The limit holds for each text separately and counts the words as given, before corrections
    // and before empty ones are dropped.
    size_t words = 0;  // alternatives count as words
    for (const auto& term : m.terms) words += term.size();
    if (words > kMaxQueryWords) {
      return InvalidArgument(absl::StrCat("text of ", words, " words is over the limit of ", kMaxQueryWords,
                                          " words"));
    }
  }
  Outcome out;
  OSTCLI_TRY(const Fields fields, fieldsOf(tx, coll));
  const TextQuery text = textQuery(plan, fields);
  const Compiler compiler(fields, coll);

  // Check every field named by the plan before anything runs.
  for (const SortKey& k : plan.sort) {
    // An empty name, or "score" in a collection without a field of that name, means the computed
    // score. The same test stands in by_score below and in sorted(); if one of them changed alone,
    // a key could be checked as one thing and sorted as another.
    if (k.field.empty() || (k.field == "score" && !fields.types.contains("score"))) continue;
    if (auto known = fields.Numeric(k.field, "sort"); !known.ok()) return known.error();
  }

  // b: the candidates with their text score; m: those passing the
  // filters; s: with the boosts added.
  Sql with;
  // This text is the common prefix of the later statements. MATERIALIZED asks SQLite to compute
  // the table once, although m is read several times when interactions lift the score.
  with << "WITH b(rid, ts) AS MATERIALIZED (";
  const bool text_search = text.any && !text.impossible;
  // The record becomes a candidate even when the text does not match it: the inner query then has
  // no row, and COALESCE turns the NULL into a score of 0. The plan's filters still apply to it in
  // m.
  if (plan.only_rid) {
    with << "SELECT r.rid, ";
    if (text_search) {
      with << "COALESCE((SELECT ";
      bm25(with, coll, text.weights);
      with << " FROM ";
      with.Table(coll);
      with << " WHERE ";
      with.Table(coll);
      with << " MATCH ";
      with.Bind(text.match);
      with << " AND rowid = r.rid), 0.0)";
    } else {
      with << "0.0";
    }
    with << " FROM records r WHERE r.coll = ";
    with.Bind(coll);
    with << " AND r.rid = ";
    with.Bind(*plan.only_rid);
  } else if (text.impossible) {
    // Yields no row but keeps the two columns, so the statements built on top work unchanged and
    // report zero matches.
    with << "SELECT 0, 0.0 WHERE 0";
  } else if (text_search) {
    with << "SELECT rowid, ";
    bm25(with, coll, text.weights);
    with << " FROM ";
    with.Table(coll);
    with << " WHERE ";
    with.Table(coll);
    with << " MATCH ";
    with.Bind(text.match);
  } else {
    with << "SELECT rid, 0.0 FROM records WHERE coll = ";
    with.Bind(coll);
  }
  with << "), m(rid, ts) AS MATERIALIZED (SELECT b.rid, b.ts FROM b WHERE 1";
  // A text match or a single record leaves few candidates, so each is tested by itself. Without
  // either, the candidates are the whole collection, and filters become sets of row ids.
  const bool correlated = text_search || plan.only_rid.has_value();
  for (const Cond& f : plan.filters) {
    with << " AND ";
    OSTCLI_RETURN_IF_ERROR(compiler.Cond(f, "b.rid", correlated, with));
  }
  // A copy that ends after m, for topByScore, which adds boosts itself. It has to be taken before
  // the boosts are written, or it would carry their text and parameters too.
  Sql base = with;
  base << ") ";
  with << "), s(rid, ts, score) AS (SELECT m.rid, m.ts, m.ts";
  for (const auto& [cond, weight] : plan.boosts) {
    with << " + (CASE WHEN ";
    OSTCLI_RETURN_IF_ERROR(compiler.Cond(cond, "m.rid", true, with));
    with << " THEN ";
    with.Bind(weight);
    with << " ELSE 0 END)";
  }
  std::vector<std::pair<int64_t, double>> lifted;
  if (plan.interactions.on) {
    const std::string query = QueryText(plan);
    if (!query.empty()) {
      OSTCLI_TRY(auto counts, tx.Interactions(coll, query));
      int64_t total = 0;
      // Negative counts are taken as 0 in the total. With counts of 6, 3 and -1 the total is 9 and
      // the shares are 0.67 and 0.33; at the default minimum of 5 and threshold of 0.5 only the
      // first record is lifted.
      for (const auto& [rid, n] : counts) total += std::max<int64_t>(n, 0);
      for (const auto& [rid, n] : counts) {
        if (total <= 0 || n <= 0 || n < plan.interactions.min_count) continue;
        double share = static_cast<double>(n) / static_cast<double>(total);
        if (share >= plan.interactions.threshold) lifted.emplace_back(rid, share);
      }
      if (!lifted.empty()) {
        // A record users chose for this query rises above the best text
        // match by its share of the query's interactions.
        with << " + (CASE m.rid";
        // With a best text score of 4 and a share of 0.6, the record gains 0.6 * (4 + 1) = 3. The
        // maximum is taken over m, after the filters. topByScore repeats this formula in C++ and
        // has to stay equal to it.
        for (const auto& [rid, share] : lifted) {
          with << " WHEN ";
          with.Bind(rid);
          with << " THEN ";
          with.Bind(share);
        }
        with << " ELSE 0 END) * ((SELECT MAX(ts) FROM m) + 1)";
      }
    }
  }
  with << " FROM m) ";

  // Kept apart from the prefix because the page, the count past the end and the aggregates each
  // append it after their own SELECT. min_score tests the score with boosts, min_index_score the
  // text score alone; 0 switches either off.
  Sql where;
  where << " WHERE 1";
  if (plan.min_score > 0) {
    where << " AND s.score >= ";
    where.Bind(plan.min_score);
  }
  if (plan.min_index_score > 0) {
    where << " AND s.ts >= ";
    where.Bind(plan.min_index_score);
  }

  // A plan without sort keys also counts as by score, since all_of holds for an empty list. An
  // ascending score key does not, and goes to sorted().
  const bool by_score = std::all_of(plan.sort.begin(), plan.sort.end(), [&](const SortKey& k) {
    return k.desc && (k.field.empty() || (k.field == "score" && !fields.types.contains("score")));
  });
  // Statements stop on the call's deadline or cancellation by themselves
  // (the store's progress check); between them the engine asks too.
  OSTCLI_RETURN_IF_ERROR(store::CheckStop());
  if (use_index && !plan.only_rid && plan.limit >= 0 && plan.offset >= 0) {
    std::optional<CollectionIndex::TextQuery> memory = memoryText(text, fields);
    if (memory) {
      // Done before the index runs, as the aggregates are part of what Search computes.
      OSTCLI_RETURN_IF_ERROR(checkAggregations(fields, plan));
      const CollectionIndex::NumericFields numeric = numericFields(fields);
      bool declined = false;
      OSTCLI_TRY(bool used, IndexSet::Of(tx)->With(tx, coll, [&](const CollectionIndex& idx) -> Status {
        if (idx.text_fields() != fields.text) {
          declined = true;
          return Ok();
        }
        return idx.Search(*memory, plan, numeric, lifted, &out);
      }));
      // Search has filled in hits, total and aggregates, but leaves the records empty, so only
      // those are still read, through the same transaction.
      if (used && !declined) {
        OSTCLI_RETURN_IF_ERROR(store::CheckStop());
        OSTCLI_RETURN_IF_ERROR(loadRecords(tx, coll, plan, &out));
        return out;
      }
      out = Outcome();
    }
  }
  // topByScore reports the size of m as the total, which would be too high if a minimum score
  // removed some matches; such plans go to sorted().
  if (by_score && !plan.only_rid && plan.min_score <= 0 && plan.min_index_score <= 0) {
    OSTCLI_RETURN_IF_ERROR(topByScore(tx, base, compiler, plan, lifted, &out));
  } else {
    OSTCLI_RETURN_IF_ERROR(sorted(tx, with, where, fields, plan, &out));
  }
  OSTCLI_RETURN_IF_ERROR(store::CheckStop());
  OSTCLI_RETURN_IF_ERROR(loadRecords(tx, coll, plan, &out));
  OSTCLI_RETURN_IF_ERROR(store::CheckStop());
  // Aggregates cover all matches, not just the page, so they get the same prefix and conditions
  // and not the hits.
  OSTCLI_RETURN_IF_ERROR(aggregate(tx, with, where, fields, compiler, plan, &out));
  return out;
}

// The page of the matches in score order. Every match is ranked by its
// text score first; boosts, which can add at most `most` to a record, are
// then computed only for the records that can still reach the page, in
// text-score order, stopping at the first one that cannot.
Status topByScore(store::Tx& tx, const Sql& base, const Compiler& compiler, const Plan& plan,
                  const std::vector<std::pair<int64_t, double>>& lifted, Outcome* out) {
  struct Cand {
    int64_t rid;
    double ts;
    double score;
  };
  std::vector<Cand> all;
  {
    Sql q;
    q.Append(base);
    q << "SELECT m.rid, m.ts FROM m";
    OSTCLI_TRY(store::Stmt * s, q.Prepare(tx));
    Rewind rewind(s);
    for (;;) {
      OSTCLI_TRY(bool row, s->Step());
      if (!row) break;
      all.push_back({s->Int(0), s->Double(1), s->Double(1)});
    }
  }
  out->total = static_cast<int64_t>(all.size());
  // Equal scores go by the lower row id, as in the ORDER BY of sorted(), so that pages do not
  // overlap or skip a record.
  auto better = [](const Cand& a, const Cand& b) { return a.score != b.score ? a.score > b.score : a.rid < b.rid; };
  // Ranking has to cover the skipped part too: offset 20 and limit 10 need the best 30, of which
  // the loop at the end drops the first 20.
  const size_t want = static_cast<size_t>(std::max<int64_t>(plan.offset + plan.limit, 0));
  std::vector<Cand> ranked;
  if (plan.boosts.empty() && lifted.empty()) {
    const size_t n = std::min(want, all.size());
    // Puts only the first n in order, which is enough when no boost can move a record.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), better);
    ranked.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    std::sort(all.begin(), all.end(),
              [](const Cand& a, const Cand& b) { return a.ts != b.ts ? a.ts > b.ts : a.rid < b.rid; });
    const double top = all.empty() ? 0 : all.front().ts;
    double most = 0;
    // A negative weight can only lower a score, so it adds nothing to the upper bound. Counting it
    // would make the bound too small and end the loop too early.
    for (const auto& [cond, w] : plan.boosts) most += std::max(w, 0.0);
    double lift_most = 0;
    // Each share belongs to one record, so the bound takes the largest lift and not their sum.
    for (const auto& [rid, share] : lifted) lift_most = std::max(lift_most, share * (top + 1));
    most += lift_most;
    // The best `want` so far, the worst of them on top of the heap.
    std::vector<Cand> heap;
    size_t seen = 0;
    for (const Cand& c : all) {
      // Candidates come by falling text score, so once one cannot reach the page, none after it
      // can. With two wanted, scores 9 and 7 in the heap and a bound of 1.5, a text score of 5
      // gives at most 6.5 and ends the loop. An equal score goes on, because a lower row id could
      // still win the tie. Testing want for 0 first avoids reading the front of an empty heap.
      if (heap.size() >= want && (want == 0 || c.ts + most < heap.front().score)) break;
      // Each candidate is a few short statements, too short for the
      // store's own progress check to see the deadline.
      if (++seen % 256 == 0) OSTCLI_RETURN_IF_ERROR(store::CheckStop());
      Cand scored = c;
      for (const auto& [cond, w] : plan.boosts) {
        Sql q;
        // x is a table of one row holding the candidate's id, so the boost compiles as it would
        // inside a larger query. Only the bound id changes between candidates.
        q << "WITH x(rid) AS (SELECT ";
        q.Bind(c.rid);
        q << ") SELECT ";
        OSTCLI_RETURN_IF_ERROR(compiler.Cond(cond, "x.rid", true, q));
        q << " FROM x";
        OSTCLI_TRY(store::Stmt * s, q.Prepare(tx));
        Rewind rewind(s);
        OSTCLI_TRY(bool row, s->Step());
        if (row && s->Int(0) != 0) scored.score += w;
      }
      for (const auto& [rid, share] : lifted) {
        if (rid == c.rid) scored.score += share * (top + 1);
      }
      heap.push_back(scored);
      // With "better" as the order, the front of the heap is the candidate that is better than
      // none of the others, which is the one to drop when there is one too many.
      std::push_heap(heap.begin(), heap.end(), better);
      if (heap.size() > want) {
        std::pop_heap(heap.begin(), heap.end(), better);
        heap.pop_back();
      }
    }
    ranked = std::move(heap);
    std::sort(ranked.begin(), ranked.end(), better);
  }
  // An offset beyond the ranked candidates gives no hits, while the total set above still stands.
  for (size_t i = static_cast<size_t>(plan.offset); i < ranked.size(); ++i) {
    Hit h;
    h.rid = ranked[i].rid;
    h.index_score = ranked[i].ts;
    h.score = ranked[i].score;
    out->hits.push_back(std::move(h));
  }
  return Ok();
}

// The page of the matches in the plan's sort order, by SQL.
Status sorted(store::Tx& tx, const Sql& with, const Sql& where, const Fields& fields, const Plan& plan,
              Outcome* outp) {
  Outcome& out = *outp;
  Sql main;
  main.Append(with);
  // The window count is taken before LIMIT, so each row of the page carries the number of all
  // matches.
  main << "SELECT s.rid, s.ts, s.score, COUNT(*) OVER () FROM s";
  main.Append(where);
  main << " ORDER BY ";
  for (const SortKey& k : plan.sort) {
    if (k.field.empty() || (k.field == "score" && !fields.types.contains("score"))) {
      main << (k.desc ? "s.score DESC, " : "s.score ASC, ");
      continue;
    }
    OSTCLI_TRY(bool numeric, fields.Numeric(k.field, "sort"));
    Sql key;
    // A field with several values sorts by its first one, in stored position.
    key << (numeric ? "(SELECT v.num FROM field_values v WHERE v.rid = s.rid AND v.field = "
                    : "(SELECT v.text FROM field_values v WHERE v.rid = s.rid AND v.field = ");
    key.Bind(k.field);
    key << " ORDER BY v.pos LIMIT 1)";
    // Records without the field come last either way.
    main.Append(key);
    // IS NULL is 0 for records with the field and 1 for the others, and it sorts first. Prices 5,
    // none and 9 come out as 5, 9, none ascending and 9, 5, none descending. The key appears
    // twice, so its parameter is bound twice as well.
    main << " IS NULL, ";
    main.Append(key);
    main << (k.desc ? " DESC, " : " ASC, ");
  }
  main << "s.score DESC, s.rid ASC LIMIT ";
  main.Bind(plan.limit);
  main << " OFFSET ";
  main.Bind(plan.offset);

  {
    OSTCLI_TRY(store::Stmt * s, main.Prepare(tx));
    Rewind rewind(s);
    for (;;) {
      OSTCLI_TRY(bool row, s->Step());
      if (!row) break;
      Hit h;
      h.rid = s->Int(0);
      h.index_score = s->Double(1);
      h.score = s->Double(2);
      out.total = s->Int(3);
      out.hits.push_back(std::move(h));
    }
  }
  // The total travels on the rows, and here there were none to read it from.
  if (out.hits.empty() && plan.offset > 0) {
    // A page past the end still reports how many records match.
    Sql count;
    count.Append(with);
    count << "SELECT COUNT(*) FROM s";
    count.Append(where);
    OSTCLI_TRY(store::Stmt * s, count.Prepare(tx));
    Rewind rewind(s);
    OSTCLI_TRY(bool row, s->Step());
    if (row) out.total = s->Int(0);
  }
  return Ok();
}

// The stored records of the hits, restricted to the plan's fields.
Status loadRecords(store::Tx& tx, int64_t coll, const Plan& plan, Outcome* outp) {
  Outcome& out = *outp;
  for (Hit& h : out.hits) {
    OSTCLI_TRY(auto rec, tx.RecordByRid(coll, h.rid));
    // A hit whose record is not found stays in the page with its id and scores and an empty
    // record.
    if (!rec) continue;
    if (plan.fields.empty()) {
      h.record = std::move(*rec);
    } else {
      for (const std::string& f : plan.fields) {
        auto it = rec->values().find(f);
        // A requested field that the record does not hold is left out rather than returned empty.
        if (it != rec->values().end()) (*h.record.mutable_values())[f] = it->second;
      }
    }
  }

  return Ok();
}

Status aggregate(store::Tx& tx, const Sql& with, const Sql& where, const Fields& fields, const Compiler& compiler,
                 const Plan& plan, Outcome* outp) {
  Outcome& out = *outp;
  for (const Aggregation& a : plan.aggregations) {
    OSTCLI_TRY(bool numeric, fields.Numeric(a.field, "aggregate"));
    Sql q;
    // Each aggregation is a statement of its own that repeats the whole search as its prefix, so
    // the cost of a plan on this route grows with their number.
    q.Append(with);
    engine::QueryAggregateResult result;
    bool have = false;
    if (a.kind == Aggregation::Kind::kCount) {
      // Counts records, not stored values: one with the colours red and blue adds 1 to each, and
      // one that holds red twice still adds 1.
      q << "SELECT v.text, COUNT(DISTINCT v.rid) AS n FROM field_values v WHERE v.rid IN (SELECT s.rid FROM s";
      q.Append(where);
      q << ") AND v.field = ";
      q.Bind(a.field);
      if (a.filter) {
        q << " AND ";
        // The filter tests the record as a whole and may name a field other than the counted one.
        OSTCLI_RETURN_IF_ERROR(compiler.Cond(*a.filter, "v.rid", true, q));
      }
      q << " GROUP BY v.text HAVING n >= ";
      q.Bind(int64_t{a.min_count});
      q << " ORDER BY n DESC, v.text LIMIT ";
      // SQLite reads a negative LIMIT as no limit.
      q.Bind(int64_t{a.limit > 0 ? a.limit : -1});
      OSTCLI_TRY(store::Stmt * s, q.Prepare(tx));
      Rewind rewind(s);
      auto* counts = result.mutable_count()->mutable_counts();
      for (;;) {
        OSTCLI_TRY(bool row, s->Step());
        if (!row) break;
        (*counts)[s->Text(0)] = static_cast<int32_t>(std::min<int64_t>(s->Int(1), INT32_MAX));
      }
      // A count is reported even when no value was found, then with an empty map.
      have = true;
    } else {
      if (!numeric) {
        return InvalidArgument(absl::StrCat("aggregate ", ShortQuote(a.name), ": field ", ShortQuote(a.field),
                                            " holds no numbers"));
      }
      // Over no rows, MIN, MAX and AVG give NULL and the aggregate is left out of the outcome,
      // while TOTAL gives 0.0, so a sum is still reported.
      static const std::map<Aggregation::Kind, const char*> kFn = {
          {Aggregation::Kind::kMin, "SELECT MIN(v.num)"},
          {Aggregation::Kind::kMax, "SELECT MAX(v.num)"},
          {Aggregation::Kind::kAvg, "SELECT AVG(v.num)"},
          {Aggregation::Kind::kSum, "SELECT TOTAL(v.num)"}};
      q << kFn.at(a.kind);
      // Works on stored values and not on records: a record with the prices 10 and 20 contributes
      // both to the average and the sum.
      q << " FROM field_values v WHERE v.rid IN (SELECT s.rid FROM s";
      q.Append(where);
      q << ") AND v.field = ";
      q.Bind(a.field);
      if (a.filter) {
        q << " AND ";
        OSTCLI_RETURN_IF_ERROR(compiler.Cond(*a.filter, "v.rid", true, q));
      }
      OSTCLI_TRY(store::Stmt * s, q.Prepare(tx));
      Rewind rewind(s);
      OSTCLI_TRY(bool row, s->Step());
      if (row && !s->IsNull(0)) {
        result.mutable_metric()->set_value(s->Double(0));
        have = true;
      }
    }
    // Results are keyed by name, so a later aggregation with the same name in the same map
    // replaces the earlier one.
    if (have) (a.in_filters ? out.aggregate_filters : out.aggregates)[a.name] = std::move(result);
  }
  return Ok();
}

}  // namespace

}  // namespace ostcli::server::search
