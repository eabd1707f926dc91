// Query steps: the pre-steps build the search plan the engine runs; the
// post-steps see the variables after the search.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "server/codes.h"
#include "server/engine/plan.h"
#include "server/engine/search.h"
#include "server/field_values.h"
#include "server/steps/filter_expr.h"
#include "server/steps/record_steps.h"
#include "server/steps/registry.h"

namespace ostcli::server {
namespace {

// Turns the steps of a query pipeline into changes to one shared search plan. QueryFamily lists
// the step templates; the run functions they name read parameters from the StepRun, check them,
// and then change r.plan or r.vars, though a few only check. A bad parameter ends the step with an
// error that carries the step's id. Order matters: filters take the variables' values at the
// moment their step runs, and index-spelling tests its corrections only against the filters added
// before it. Some steps append to the plan and so add up when repeated, while others clear or
// overwrite their part, so the last one wins.
constexpr std::string_view kFieldList =
    "Comma-separated field names, e.g. `title,brand`; names are taken as written, without trimming.";
// A larger page size is refused by pagination, not lowered to this value. The description of the
// pagination step repeats the number as text, so change both together.
constexpr int64_t kMaxResultsPerPage = 1000;
// Bounds what autocomplete reads for a short prefix; the ranking sees only the entries fetched
// under this bound.
constexpr int kMaxCompletionsScanned = 5000;

// The step id in front tells a reader of the error which step of a longer pipeline failed.
Error stepError(const std::string& step, const std::string& what) { return InvalidArgument(step + ": " + what); }

// Unlike integer(), this has no fallback: empty text is an error. The finite test is needed
// because SimpleAtod parses words such as inf and nan, which would spoil later score arithmetic.
Result<double> number(const std::string& step, const std::string& param, const std::string& text) {
  double v = 0;
  if (!IsFloatText(text, 64) || !absl::SimpleAtod(text, &v) || !std::isfinite(v)) {
    return stepError(step, absl::StrCat(param, " ", ShortQuote(text), " is not a number"));
  }
  return v;
}

// An integer parameter; empty text gives fallback.
Result<int64_t> integer(const std::string& step, const std::string& param, const std::string& text,
                        int64_t fallback) {
  // The trimmed copy is what gets parsed, while the error message quotes the text as given. Text
  // of blanks only counts as empty and gives the fallback.
  std::string t(absl::StripAsciiWhitespace(text));
  if (t.empty()) return fallback;
  int64_t v = 0;
  // SimpleAtoi also fails when the value does not fit in int64_t, so an overflowing number is
  // reported as not an integer and never wraps.
  if (!IsIntegerText(t) || !absl::SimpleAtoi(t, &v)) {
    return stepError(step, absl::StrCat(param, " ", ShortQuote(text), " is not an integer"));
  }
  return v;
}

// A filter expression of a step; an empty one is none.
Result<std::optional<search::Cond>> filterOf(const std::string& step, const std::string& text, const Variables& vars) {
  // Tested before parsing, so that a blank filter means no condition instead of a parse error.
  if (absl::StripAsciiWhitespace(text).empty()) return std::optional<search::Cond>();
  auto expr = FilterExpr::Parse(text);
  if (!expr.ok()) return stepError(step, expr.error().Text());
  // Variables are replaced here, so the condition keeps the values they have now; a later step
  // that changes a variable does not alter it.
  return std::optional<search::Cond>(expr->Bind(vars));
}

// "label:weight" pairs; a label the list does not name weighs 1.
std::map<std::string, double, std::less<>> labelWeights(const std::string& text) {
  // The transparent comparator std::less<> lets the map be searched with other string types
  // without building a std::string.
  std::map<std::string, double, std::less<>> out;
  for (const std::string& item : CommaList(text)) {
    // The last colon splits the pair, so a label may itself hold colons: `a:b:2` gives label `a:b`
    // the weight 2. An item without a colon or with an unreadable weight is skipped, and its label
    // then weighs 1 through weightOf. A label given twice keeps the later weight.
    size_t colon = item.rfind(':');
    if (colon == std::string::npos) continue;
    double w = 0;
    if (absl::SimpleAtod(item.substr(colon + 1), &w)) out[item.substr(0, colon)] = w;
  }
  return out;
}

// A missing label and a label of weight 0 differ: the first counts in full (1.0), the second
// removes its share from the sums in indexSpelling and autocomplete.
double weightOf(const std::map<std::string, double, std::less<>>& weights, const std::string& label) {
  auto it = weights.find(label);
  return it == weights.end() ? 1.0 : it->second;
}

// Appends, so several set-filter steps each leave their condition in the plan. indexSpelling reads
// the same list, so a filter must be set before that step to count in its match test.
Status setFilter(StepRun& r) {
  OSTCLI_TRY(auto cond, filterOf("set-filter", r.params.Get("filter"), r.vars));
  if (cond) r.plan->filters.push_back(std::move(*cond));
  return Ok();
}

// The list is cleared first, so a second set-fields step replaces the first instead of extending
// it. Empty names, as from `title,,brand`, are dropped; with no names left the plan's list stays
// empty, which stands for no limit on the fields.
Status setFields(StepRun& r) {
  r.plan->fields.clear();
  for (std::string& f : CommaList(r.params.Get("fields"))) {
    if (!f.empty()) r.plan->fields.push_back(std::move(f));
  }
  return Ok();
}

// Turns a page number counted from 1 into an offset and a limit: page 3 with 10 results per page
// gives offset 20 and limit 10. Blank parameters fall back to page 1 and 10 results. The plan is
// written only after both values have passed their checks.
Status pagination(StepRun& r) {
  OSTCLI_TRY(int64_t page, integer("pagination", "page", r.params.Get("page"), 1));
  OSTCLI_TRY(int64_t per_page, integer("pagination", "resultsPerPage", r.params.Get("resultsPerPage"), 10));
  if (page < 0) return stepError("pagination", absl::StrCat("page ", page, " is negative"));
  if (per_page < 0) return stepError("pagination", absl::StrCat("resultsPerPage ", per_page, " is negative"));
  if (per_page > kMaxResultsPerPage) {
    return stepError("pagination", absl::StrCat("resultsPerPage ", per_page, " is over ", kMaxResultsPerPage));
  }
  // Page 0 is read as the first page; without this the offset below would be negative.
  if (page == 0) page = 1;
  // Together with the limit on resultsPerPage this keeps the product below within int64_t: at most
  // 2^31 times 1000, about 2.1e12.
  if (page > (int64_t{1} << 31)) return stepError("pagination", absl::StrCat("page ", page, " is too large"));
  r.plan->offset = (page - 1) * per_page;
  r.plan->limit = per_page;
  return Ok();
}

// Shared by the count, min and max steps. It adds one aggregation for each non-empty field name,
// called prefix.field, so count over `brand,color` gives `count.brand` and `count.color`.
Status aggregate(StepRun& r, const std::string& step, search::Aggregation::Kind kind, const std::string& prefix) {
  std::optional<search::Cond> filter;
  // Only the count step declares a `filters` input, so the parameter is read for that kind alone;
  // min and max keep an empty filter. It is parsed once and copied into each aggregation of the
  // step.
  if (kind == search::Aggregation::Kind::kCount) {
    OSTCLI_TRY(filter, filterOf(step, r.params.Get("filters"), r.vars));
  }
  for (const std::string& f : CommaList(r.params.Get("fields"))) {
    if (f.empty()) continue;
    search::Aggregation a;
    a.name = absl::StrCat(prefix, ".", f);
    a.kind = kind;
    a.field = f;
    a.filter = filter;
    r.plan->aggregations.push_back(std::move(a));
  }
  return Ok();
}
Status countAggregate(StepRun& r) {
  return aggregate(r, "count-aggregate-filter", search::Aggregation::Kind::kCount, "count");
}
Status minAggregate(StepRun& r) { return aggregate(r, "min-aggregate-filter", search::Aggregation::Kind::kMin, "min"); }
Status maxAggregate(StepRun& r) { return aggregate(r, "max-aggregate-filter", search::Aggregation::Kind::kMax, "max"); }

// Replaces an earlier sort. The order of the items is the order of the keys: `-price,title` sorts
// by price descending, then by title ascending.
Status sortStep(StepRun& r) {
  r.plan->sort.clear();
  for (const std::string& item : CommaList(r.params.Get("fields"))) {
    // The empty test must come before item[0] is looked at, and a lone `-` would otherwise become
    // a key with an empty field name.
    if (item.empty() || item == "-") continue;
    search::SortKey k;
    k.desc = item[0] == '-';
    k.field = k.desc ? item.substr(1) : item;
    r.plan->sort.push_back(std::move(k));
  }
  return Ok();
}

// The words one edit away from w (deletion, transposition, replacement,
// insertion of a letter or digit).
std::vector<std::string> edits(const std::string& w) {
  // Matches what correctable() lets through, lower-case ASCII words, plus digits. Edits work on
  // bytes, so a multi-byte character would be torn apart here.
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The set removes duplicates, since different edits often give the same word. A word of n bytes
  // makes up to 74n + 35 candidates: for n = 3 that is 3 deletions, 2 transpositions, 108
  // replacements and 144 insertions, 257 in total.
  std::set<std::string> out;
  for (size_t i = 0; i < w.size(); ++i) out.insert(w.substr(0, i) + w.substr(i + 1));
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    std::string t = w;
    std::swap(t[i], t[i + 1]);
    out.insert(std::move(t));
  }
  // Runs one past the last byte so that a character can also be added at the end; replacement is
  // skipped there because no byte stands at that place.
  for (size_t i = 0; i <= w.size(); ++i) {
    for (char c : kLetters) {
      if (i < w.size()) {
        std::string t = w;
        t[i] = c;
        out.insert(std::move(t));
      }
      out.insert(w.substr(0, i) + c + w.substr(i));
    }
  }
  // Swapping two equal letters or replacing a letter by itself gives w again, which is no
  // correction.
  out.erase(w);
  return {out.begin(), out.end()};
}

// The words of a query text, at most kMaxQueryWords of them.
Result<std::vector<std::string>> queryWords(const std::string& step, const std::string& text) {
  // Words() lower-cases ASCII letters and splits at punctuation, so both steps that call this see
  // the same word forms. Too many words fail the step; the text is not cut short.
  std::vector<std::string> words = Words(text);
  if (words.size() > kMaxQueryWords) {
    return stepError(step, absl::StrCat("text of ", words.size(), " words is over the limit of ", kMaxQueryWords,
                                        " words"));
  }
  return words;
}

// Short words of letters: a long word costs a lookup per edit and is
// rarely a typo of a vocabulary word.
bool correctable(const std::string& w) {
  // Words() has already lower-cased ASCII letters, so a word fails here for its length, a digit or
  // a non-ASCII byte. Such words are still searched, only never corrected.
  return w.size() >= 3 && w.size() <= kMaxCorrectedWordBytes && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Spelling never makes a query worse. A word that occurs in the
// collection's searchable text is searched as written. Any other word (of
// sensible length, letters only) is corrected to the best word one edit
// away: from the trained vocabulary (by its label-weighted count) among the
// words the searchable text holds, else from the searchable text itself (by
// how many records hold the word). The corrections are used only when the
// corrected query has matches (with the filters set so far); otherwise the
// original words stand. `used` says what was searched.
Status indexSpelling(StepRun& r) {
  const std::string text = r.params.Get("text");
  const std::string model = r.params.Get("model");
  const auto weights = labelWeights(r.params.Get("phraseLabelWeights"));
  OSTCLI_TRY(std::vector<std::string> words, queryWords("index-spelling", text));
  std::vector<std::string> checked;
  // Only these words are looked up; the others keep their place in `words` and go unchanged into
  // the corrected query.
  for (const std::string& w : words) {
    if (correctable(w)) checked.push_back(w);
  }
  std::map<std::string, std::string> corrections;
  if (!checked.empty()) {
    // One lookup for the whole list finds the words that occur as written, so the costly search
    // through edits below runs only for the unknown ones.
    OSTCLI_TRY(auto present, search::TextTermCounts(r.tx, r.coll, checked, 1));
    for (const std::string& w : checked) {
      // The second test spares a word that appears twice in the query a second round of lookups.
      if (present.contains(w) || corrections.contains(w)) continue;
      std::vector<std::string> near = edits(w);
      OSTCLI_TRY(auto in_text, search::TextTermCounts(r.tx, r.coll, near));
      if (in_text.empty()) continue;  // nothing one edit away could match
      OSTCLI_TRY(auto hits, r.tx.FindVocabulary(r.coll, "spelling", model, near));
      std::map<std::string, double> trained;
      // An entry can come back under several labels, so its weighted counts are added up. With
      // weights `query:0.5`, 3 uses under `query` and 2 under an unlisted label give 3 * 0.5 + 2 *
      // 1 = 3.5.
      for (const auto& h : hits) trained[h.entry] += static_cast<double>(h.count) * weightOf(weights, h.label);
      std::string best;
      double top = 0;
      for (const auto& [entry, s] : trained) {  // ties keep the first in text order
        // As top starts at 0, an entry whose weighted total is zero or negative is never chosen. A
        // trained word must also occur in the searchable text, or the correction could not match
        // there.
        if (s > top && in_text.contains(entry)) {
          top = s;
          best = entry;
        }
      }
      // Reached when the vocabulary offered no usable word, for example because it is untrained;
      // the choice then falls to the edit with the highest count in the searchable text.
      if (best.empty()) {
        int64_t most = 0;
        for (const auto& [entry, n] : in_text) {
          if (n > most) {
            most = n;
            best = entry;
          }
        }
      }
      if (!best.empty()) corrections[w] = best;
    }
  }
  if (!corrections.empty()) {
    std::vector<std::string> fixed;
    // Rebuilds the query in its original order, so that the match test sees corrected and
    // untouched words together, as the search would.
    for (const std::string& w : words) {
      auto it = corrections.find(w);
      fixed.push_back(it == corrections.end() ? w : it->second);
    }
    // The corrected words are judged as a whole: two good single corrections are both dropped when
    // no record matches the whole query under the present filters.
    OSTCLI_TRY(bool matches, search::AnyMatch(r.tx, r.coll, fixed, r.plan->filters));
    if (matches) {
      words = std::move(fixed);
      // Recorded only after the match test has passed, so the plan never lists a correction from
      // this step that was rejected.
      for (auto& [from, to] : corrections) r.plan->corrections[from] = to;
    }
  }
  // Written whether or not anything was corrected. The text is rebuilt from the words, so even an
  // uncorrected query `Red-Shoes` comes out as `red shoes`.
  r.vars[r.params.VariableName("used")] = absl::StrJoin(words, " ");
  return Ok();
}

// Only checks the mode and leaves the plan alone, so a mistyped mode fails the step instead of
// passing unnoticed. The comparison is exact: `abs` is refused.
Status scoreMode(StepRun& r) {
  const std::string mode = r.params.Get("mode");
  if (mode != "ABS" && mode != "MAX") {
    return stepError("set-score-mode", absl::StrCat("mode ", ShortQuote(mode), " is not ABS or MAX"));
  }
  // Fields combine by adding their weighted matches; MAX is accepted and
  // ranks the same way here.
  return Ok();
}

// Overwrites the whole interactions setting, so the last such step decides. An empty minCount
// means 5, but an empty threshold is an error, because number() has no fallback. Both are parsed
// before the plan is touched.
Status instanceBoost(StepRun& r) {
  const std::string kStep = "index-text-score-instance-boost";
  OSTCLI_TRY(int64_t min_count, integer(kStep, "minCount", r.params.Get("minCount"), 5));
  OSTCLI_TRY(double threshold, number(kStep, "threshold", r.params.Get("threshold")));
  if (min_count < 0) return stepError(kStep, absl::StrCat("minCount ", min_count, " is negative"));
  r.plan->interactions = {true, min_count, threshold};
  return Ok();
}

// The value is parsed although it is not used, so that a malformed one still fails the step.
Status featureBoostValue(StepRun& r) {
  OSTCLI_TRY(double v, number("feature-boost-value", "value", r.params.Get("value")));
  (void)v;  // no feature boosts are stored, so their share changes nothing
  return Ok();
}

// The score is read first, so a bad score is an error even when the filter is empty. An empty
// filter adds no boost at all. The score may be negative, which lowers matching records instead.
Status filterBoost(StepRun& r) {
  OSTCLI_TRY(double score, number("filter-boost", "score", r.params.Get("score")));
  OSTCLI_TRY(auto cond, filterOf("filter-boost", r.params.Get("filter"), r.vars));
  if (cond) r.plan->boosts.emplace_back(std::move(*cond), score);
  return Ok();
}

// Adds one field with its own weight to the search; a pipeline searches several fields by using
// the step several times. Text without words still adds a match for the field, with no terms.
Status indexTextBoost(StepRun& r) {
  OSTCLI_TRY(double score, number("index-text-index-boost", "score", r.params.Get("score")));
  search::TextMatch m;
  m.field = r.params.Get("field");
  m.weight = score;
  OSTCLI_TRY(std::vector<std::string> words, queryWords("index-text-index-boost", r.params.Get("text")));
  // Each word becomes a separate entry in terms, wrapped in its own braces. The words come from
  // Words(), so they hold no ASCII punctuation that could act as query syntax.
  for (std::string& w : words) m.terms.push_back({std::move(w)});
  r.plan->texts.push_back(std::move(m));
  return Ok();
}

Status autocomplete(StepRun& r) {
  // Kept as a copy because outText goes to the variable `q` by default, the same one the text is
  // read from; `original` can then still hold what was typed.
  const std::string text = r.params.Get("text");
  // Only leading blanks are removed. A trailing one is part of the prefix, so `red ` asks for
  // entries that go on after the blank and not for `reduce`.
  const std::string prefix = absl::AsciiStrToLower(absl::StripLeadingAsciiWhitespace(text));
  const auto weights = labelWeights(r.params.Get("labelWeights"));
  int64_t max = 10;
  // A constant of the step, not an input, so it is read through Constant(); without one the limit
  // stays 10.
  if (const std::string* k = r.params.Constant("maxSuggestions")) {
    OSTCLI_TRY(max, integer("autocomplete", "maxSuggestions", *k, 10));
  }
  std::vector<std::pair<std::string, double>> ranked;
  // With no prefix the vocabulary is not read: the suggestions are empty and outText is the text
  // as given.
  if (!prefix.empty()) {
    OSTCLI_TRY(auto hits, r.tx.VocabularyWithPrefix(r.coll, "completion", r.params.Get("model"), prefix,
                                                    kMaxCompletionsScanned));
    std::map<std::string, double> score;
    for (const auto& h : hits) score[h.entry] += static_cast<double>(h.count) * weightOf(weights, h.label);
    for (auto& [entry, s] : score) {
      // Entries with a total of zero or less are dropped, so giving a label the weight 0 hides
      // completions known only under that label.
      if (s > 0) ranked.emplace_back(entry, s);
    }
    // The entries come from a map in text order and the sort is stable, so equal scores stay in
    // text order and the result is repeatable.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // A negative limit is raised to 0 before the cast; cast directly to size_t it would become a
    // huge size.
    if (static_cast<int64_t>(ranked.size()) > max) ranked.resize(static_cast<size_t>(std::max<int64_t>(max, 0)));
  }
  std::vector<std::string> suggestions;
  for (auto& [entry, _] : ranked) suggestions.push_back(entry);
  r.vars[r.params.VariableName("original")] = text;
  r.vars[r.params.VariableName("suggestions")] = absl::StrJoin(suggestions, ",");
  r.vars[r.params.VariableName("outText")] = suggestions.empty() ? text : suggestions.front();
  return Ok();
}

// Sets a flag only; whatever the other steps put into the plan stays there.
Status skipSearch(StepRun& r) {
  r.plan->skip = true;
  return Ok();
}

}  // namespace

// The name that opens each input or output must be the one its run function passes to Get() or
// VariableName(), and the id is repeated as text in that function's errors, so a rename has to be
// made in both places.
std::vector<StepTemplate> QueryFamily() {
  std::vector<StepTemplate> c;
  c.push_back({
      .id = "set-filter",
      .query = true,
      .pre = true,
      .title = "Apply a filter",
      .description = "Restricts the results to records matching the filter expression in `filter`: `field OP value` "
                     "with OP one of = != > >= < <= ~ !~ ^ $, values as 'quoted text', numbers or variable names, "
                     "joined by AND and OR with parentheses. Values compare as the schema's field type: numbers as "
                     "numbers, timestamps as times, text as text; a repeated field matches when one of its values "
                     "does.",
      .inputs = {{"filter", "filter", "string", "The filter expression; empty applies no filter.", ""}},
      .run = setFilter,
  });
  c.push_back({
      .id = "set-fields",
      .query = true,
      .pre = true,
      .title = "Limit the returned fields",
      .description = "Returns only the fields in `fields`; all stored fields are returned when it is empty.",
      .inputs = {{"fields", "fields", "string", kFieldList, ""}},
      .run = setFields,
  });
  // The defaults 1 and 10 are the same as the fallbacks in pagination(), which apply when a
  // parameter is given but blank.
  c.push_back({
      .id = "pagination",
      .query = true,
      .pre = true,
      .title = "Divide results into pages",
      .description = "Returns page `page` (counted from 1) of `resultsPerPage` results, at most 1000.",
      .inputs = {{"page", "page", "integer", "The page to return, from 1.", "1"},
                 {"resultsPerPage", "resultsPerPage", "integer", "Number of results on each page.", "10"}},
      .run = pagination,
  });
  c.push_back({
      .id = "count-aggregate-filter",
      .query = true,
      .pre = true,
      .title = "Count values",
      .description = "Counts, over the whole result set, how many results hold each value of the fields in "
                     "`fields`; returned as the aggregates `count.FIELD`.",
      .inputs = {{"fields", "fields", "string", kFieldList, ""},
                 {"filters", "filters", "string", "Filter expression applied to the counted results.", ""}},
      .run = countAggregate,
  });
  c.push_back({
      .id = "min-aggregate-filter",
      .query = true,
      .pre = true,
      .title = "Minimum value",
      .description = "The smallest value of each field in `fields` over the result set, as the aggregate "
                     "`min.FIELD` (timestamps as seconds since 1970).",
      .inputs = {{"fields", "fields", "string", kFieldList, ""}},
      .run = minAggregate,
  });
  c.push_back({
      .id = "max-aggregate-filter",
      .query = true,
      .pre = true,
      .title = "Maximum value",
      .description = "The largest value of each field in `fields` over the result set, as the aggregate "
                     "`max.FIELD` (timestamps as seconds since 1970).",
      .inputs = {{"fields", "fields", "string", kFieldList, ""}},
      .run = maxAggregate,
  });
  c.push_back({
      .id = "sort",
      .query = true,
      .pre = true,
      .title = "Sort the results",
      .description = "Sorts the results by the fields in `fields`, in order; a name written `-name` sorts "
                     "descending. Records without the field come last; equal ones keep their score order.",
      .inputs = {{"fields", "fields", "string", "Comma-separated fields, `-name` for descending.", ""}},
      .run = sortStep,
  });
  c.push_back({
      .id = "index-spelling",
      .query = true,
      .pre = true,
      .title = "Spelling correction",
      .description = "Corrects the words of `text` that occur nowhere in the collection's searchable text to the "
                     "best word one edit away, from the spelling vocabulary first, else from the searchable text; "
                     "words the searchable text holds are kept, and corrections are used only when the corrected "
                     "query has matches. The searched text is returned in `q.used`.",
      .inputs = {{"text", "q", "string", "The query text to correct.", ""},
                 {"model", "model", "string", "Name of the vocabulary.", "default"},
                 {"phraseLabelWeights", "phraseLabelWeights", "string",
                  "Weights of the vocabulary's labels, as `label:weight` pairs; other labels weigh 1.", "query:1.0"}},
      .outputs = {{"used", "q.used", "string", "The text the search used after correction.", ""}},
      .run = indexSpelling,
  });
  // Has no run function: the step can stand in a pipeline, but there is nothing to execute.
  c.push_back({
      .id = "synonym",
      .query = true,
      .pre = true,
      .title = "Add synonyms",
      .description = "Adds synonyms of the words of `text` to the search. No synonyms are stored by this service, so "
                     "the step leaves the search unchanged.",
      .inputs = {{"text", "q", "string", "The query text.", ""},
                 {"model", "model", "string", "Name of the synonym model.", ""}},
  });
  c.push_back({
      .id = "set-score-mode",
      .query = true,
      .pre = true,
      .title = "Set the score mode",
      .description = "How the scores of several index matches combine: ABS adds them, MAX keeps the highest.",
      .inputs = {{"mode", "mode", "string", "ABS or MAX.", "ABS"}},
      .run = scoreMode,
  });
  c.push_back({
      .id = "index-text-score-instance-boost",
      .query = true,
      .pre = true,
      .title = "Boost by interactions",
      .description = "Boosts records that users clicked on for the same query, once a record has `minCount` "
                     "interactions and their share reaches `threshold`.",
      .inputs = {{"minCount", "minCount", "integer", "Interactions needed before a record is boosted.", "5"},
                 {"threshold", "threshold", "double", "Share of interactions needed.", "0.5"}},
      .run = instanceBoost,
  });
  c.push_back({
      .id = "feature-boost-value",
      .query = true,
      .pre = true,
      .title = "Weight of feature boosts",
      .description = "The share of the total score that feature boosts contribute.",
      .inputs = {{"value", "value", "double", "Share between 0 and 1.", "0.2"}},
      .run = featureBoostValue,
  });
  c.push_back({
      .id = "filter-boost",
      .query = true,
      .pre = true,
      .title = "Boost matching records",
      .description = "Adds `score` to the score of every record that matches the filter expression `filter`.",
      .inputs = {{"score", "score", "double", "Score added to matching records.", "1"},
                 {"filter", "filter", "string", "Filter expression, e.g. `title ~ q`.", ""}},
      .run = filterBoost,
  });
  c.push_back({
      .id = "index-text-index-boost",
      .query = true,
      .pre = true,
      .title = "Search a field",
      .description = "Full-text match of `text` on the field `field`, ranked by bm25 and weighted by `score`. Every "
                     "word must occur in one of the searched fields; text symbols are words, never operators.",
      .inputs = {{"text", "q", "string", "The query text.", ""},
                 {"field", "field", "string", "The field to search; it must be indexed (create-indexes).", ""},
                 {"score", "score", "double", "Weight of this field's matches.", "1"}},
      .run = indexTextBoost,
  });
  c.push_back({
      .id = "autocomplete",
      .query = true,
      .pre = true,
      .title = "Complete the query",
      .description = "Completes `text` from the collection's completion vocabulary; the completions are returned in "
                     "`suggestions` and the best one in `outText`.",
      .inputs = {{"text", "q", "string", "The partial query.", ""},
                 {"model", "model", "string", "Name of the vocabulary.", "default"},
                 {"labelWeights", "labelWeights", "string",
                  "Weights of the vocabulary's labels, as `label:weight`; other labels weigh 1.", "query:1.0"}},
      .outputs = {{"outText", "q", "string", "The completed query.", ""},
                  {"original", "q.original", "string", "The query as given.", ""},
                  {"suggestions", "q.suggestions", "string", "Comma-separated completions, best first.", ""},
                  {"override", "q.override", "string", "Set when a completion replaced the query.", ""},
                  {"overrideSuggestions", "q.overrideSuggestions", "string", "Completions of the replaced query.",
                   ""}},
      .constants = {{"maxSuggestions", "integer", "Most completions returned.", "10"}},
      .run = autocomplete,
  });
  c.push_back({
      .id = "skip-search",
      .query = true,
      .pre = true,
      .title = "Skip the search",
      .description = "Ends the run without searching; the post-steps still run. Used by completion pipelines.",
      .run = skipSearch,
  });
  // The only template of this family marked post instead of pre; like synonym it has no run
  // function.
  c.push_back({
      .id = "promotions",
      .query = true,
      .post = true,
      .title = "Add promotions",
      .description = "Adds promoted records for `text`. No promotions are stored by this service, so the results are "
                     "left as they are.",
      .inputs = {{"text", "q", "string", "The query text.", ""}},
  });
  return c;
}

}  // namespace ostcli::server
