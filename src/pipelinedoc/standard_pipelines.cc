/*
 * Builds ready-made record, query and autocomplete pipelines from a few settings such as field
 * names and a language code. Each kind has a method that appends steps in a fixed order, adding
 * some only when their settings call for them, and another that wraps the lists in a document with
 * its type set. Parameters are either bound to a pipeline variable or given a constant, and field
 * lists and weights are packed into comma-separated text. The version is left empty for the caller
 * to fill in.
 */
#include "pipelinedoc/standard_pipelines.h"

#include <charconv>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace ostcli::pipelinedoc {
namespace {

// Leaves the other members empty, so the value comes only from the named pipeline variable.
ParamBinding bind(std::string name) {
  ParamBinding b;
  b.bind = std::move(name);
  return b;
}

// All constants are text, including numbers and flags such as "0.5" or "true".
ParamBinding constant(std::string value) {
  ParamBinding b;
  b.constant = std::move(value);
  return b;
}

// Leaves consts, condition and annotations empty; a caller that needs a condition sets it on the
// returned step.
Step step(std::string id, std::string title, std::string description, ParamMap params = {}) {
  Step s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.description = std::move(description);
  s.params = std::move(params);
  return s;
}

// Sets the pipeline variable "lang" to the content's language unless the
// caller gave one.
void addLanguageStep(const std::string& language_code, std::vector<Step>* steps) {
  // With no language configured, no step is added and "lang" is left alone.
  if (language_code.empty()) return;
  Step s = step("set-param-value", "Set language", "",
                {{"param", bind("lang")}, {"value", constant(language_code)}});
  s.condition = "!lang";
  steps->push_back(std::move(s));
}

// Expects a field that is repeated or a timestamp, as ConvertFields() selects; any other field
// would get an empty title. A field that is both gets "Convert timestamp field. Coerce single
// values into an array", with the descriptions joined in the same order.
Step convertFieldStep(const schemafield::Field& f) {
  std::vector<std::string> titles, descriptions;
  if (f.type == schemafield::kTypeTimestamp) {
    titles.push_back("Convert timestamp field");
    descriptions.push_back("Converts timestamp value into RFC3339 format.");
  }
  if (f.repeated) {
    titles.push_back("Coerce single values into an array");
    descriptions.push_back("If the field contains a single value then convert it into an array.");
  }
  return step("convert-field", absl::StrJoin(titles, ". "), absl::StrJoin(descriptions, " "),
              {{"field", constant(f.name)},
               {"typeName", constant(f.type)},
               {"repeated", constant(f.repeated ? "true" : "false")}});
}

}  // namespace

// Maps each name to itself: {title, brand} gives "title:title,brand:brand". An empty list gives an
// empty string, which callers here avoid by testing the list first.
std::string KeyValuePairs(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    absl::StrAppend(&out, i > 0 ? "," : "", names[i], ":", names[i]);
  }
  return out;
}

// The query label always comes first with the same weight as the fields: {title} gives
// "query:1.0,title:1.0", and an empty list gives just "query:1.0".
std::string LabelWeights(const std::vector<std::string>& fields) {
  std::string out = "query:1.0";
  for (const std::string& f : fields) absl::StrAppend(&out, ",", f, ":1.0");
  return out;
}

// Halves the weight for each position: 0 gives "1.0000", 1 gives "0.5000" and 4 gives "0.0625".
// Division by two is exact in binary floating point at these sizes, so only the final formatting
// rounds.
std::string FieldBoostWeight(int i) {
  double weight = 1;
  for (int k = 0; k < i; ++k) weight /= 2;
  char buf[64];
  // Fixed notation from the exact binary value, so halves round to even:
  // 2^-5 = 0.03125 gives "0.0312".
  auto r = std::to_chars(buf, buf + sizeof buf, weight, std::chars_format::fixed, 4);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buf, r.ptr);
}

std::vector<schemafield::Field> StandardRecord::ConvertFields() const {
  std::vector<schemafield::Field> out;
  for (const schemafield::Field& f : schema_fields) {
    // Keeps the schema order, which becomes the order of the convert steps.
    if (f.repeated || f.type == schemafield::kTypeTimestamp) out.push_back(f);
  }
  return out;
}

std::vector<std::string> StandardRecord::SchemaFieldNames() const {
  std::vector<std::string> out;
  out.reserve(schema_fields.size());
  for (const schemafield::Field& f : schema_fields) out.push_back(f.name);
  return out;
}

// Searchable fields that do not also train query completion, in their original order. With
// searchable {title, brand} and training {title}, only brand is left.
std::vector<std::string> StandardRecord::SpellingFields() const {
  std::vector<std::string> out;
  for (const std::string& f : searchable_fields) {
    bool trains_completion = false;
    // The comparison is done before the |=, so the flag becomes true once a name matches exactly
    // and stays true.
    for (const std::string& q : query_training_fields) trains_completion |= q == f;
    if (!trains_completion) out.push_back(f);
  }
  return out;
}

// The pre-steps run from language and conversions to the allowed fields and the index, and
// training goes into the post-steps. A step whose field list would be empty is left out.
StepLists StandardRecord::Steps() const {
  StepLists out;
  addLanguageStep(language_code, &out.pre_steps);
  for (const schemafield::Field& f : ConvertFields()) out.pre_steps.push_back(convertFieldStep(f));
  // Needs both the flag and a schema. The step lists every schema field, not only those that were
  // converted.
  if (allow_fields && !schema_fields.empty()) {
    out.pre_steps.push_back(step("allow-fields",
                                 "Set the fields that are included when a record is created", "",
                                 {{"fields", constant(absl::StrJoin(SchemaFieldNames(), ","))}}));
  }
  if (!searchable_fields.empty()) {
    out.pre_steps.push_back(step("create-indexes", "Create a search index for fields in the record",
                                 "Allows the specified fields in the record to be searchable.",
                                 {{"fields", constant(absl::StrJoin(searchable_fields, ","))}}));
  }
  // May be empty even with searchable fields, when all of them train completion; then there is no
  // spelling step.
  std::vector<std::string> spelling = SpellingFields();
  if (!spelling.empty()) {
    out.post_steps.push_back(step("train-spelling",
                                  "Train spelling using words from fields in the record",
                                  "Used to provide spelling suggestions in a query.",
                                  {{"model", constant("default")},
                                   {"fields", constant(KeyValuePairs(spelling))}}));
  }
  if (!query_training_fields.empty()) {
    out.post_steps.push_back(
        step("train-autocomplete-v2",
             "Train autocomplete for query completion using fields in the record",
             "Used to provide query completion in a query.",
             {{"model", constant("default")},
              {"fields", constant(KeyValuePairs(query_training_fields))}}));
  }
  return out;
}

// The return type is qualified because inside the class the plain name Pipeline means this method.
pipelinedoc::Pipeline StandardRecord::Pipeline() const {
  StepLists s = Steps();
  pipelinedoc::Pipeline p;
  p.type = "record";
  p.pre_steps = std::move(s.pre_steps);
  p.post_steps = std::move(s.post_steps);
  return p;
}

// The order of searchable_fields is significant: the first one is treated as the most important.
// Empty when there are none.
std::string StandardQuery::PrimaryField() const {
  return searchable_fields.empty() ? std::string() : searchable_fields.front();
}

StepLists StandardQuery::Steps() const {
  StepLists out;
  // An alias into the returned object, so every push below lands in out.pre_steps.
  std::vector<Step>& pre = out.pre_steps;
  addLanguageStep(language_code, &pre);
  pre.push_back(step("set-filter", "Apply a filter to the search",
                     "Bind the filter expression from the parameter `filter`."));
  pre.push_back(step("set-fields", "Limit the fields returned in the results",
                     "Fields are specified in the parameter `fields`. If not specified then all "
                     "fields are returned."));
  pre.push_back(step("pagination", "Divide results into pages",
                     "Specify the number of results returned in each page in the parameter "
                     "`resultsPerPage`."));
  // The variables count and countFilters feed parameters with different names; the variable is on
  // the right of each pair.
  pre.push_back(step("count-aggregate-filter",
                     "Count the number of distinct values in the result set for the specified "
                     "fields",
                     "Used to display counts for facets and filters.",
                     {{"fields", bind("count")}, {"filters", bind("countFilters")}}));
  pre.push_back(step("min-aggregate-filter", "Determine the minimum value in the result set",
                     "Used to display ranges for facets.", {{"fields", bind("min")}}));
  pre.push_back(step("max-aggregate-filter", "Determine the maximum value in the result set",
                     "Used to display ranges for facets.", {{"fields", bind("max")}}));
  pre.push_back(step("sort", "Sort the results",
                     "Sort the result set by the fields specified in the parameter `sort`.",
                     {{"fields", bind("sort")}}));
  // The model name "default" is the one StandardRecord's training steps use. Without phrase fields
  // the weights still contain the query label.
  pre.push_back(step("index-spelling", "Spelling correction",
                     "Perform spelling correction on parameter `q`, including the spelling "
                     "suggestions in the search.",
                     {{"text", bind("q")},
                      {"model", constant("default")},
                      {"phraseLabelWeights", constant(LabelWeights(spelling_phrase_fields))}}));
  // An empty synonym_model_name gives an empty binding, which ToV2Step leaves out of the message.
  pre.push_back(step("synonym", "Add synonyms", "Include synonyms for parameter `q` in the search.",
                     {{"text", bind("q")}, {"model", constant(synonym_model_name)}}));
  pre.push_back(step("set-score-mode", "Configure mode for calculating the score for a result", "",
                     {{"mode", constant("MAX")}}));
  pre.push_back(step("index-text-score-instance-boost", "Reinforcement learning",
                     "Boost results that have positive user interactions.",
                     {{"minCount", constant("5")}, {"threshold", constant("0.5")}}));
  pre.push_back(step("feature-boost-value",
                     "Allocate a portion of the overall score to feature boosts",
                     "Limit the contribution of feature boosts to the total score.",
                     {{"value", constant("0.2")}}));
  std::string primary = PrimaryField();
  // Skipped without a primary field, since the filter text would have no field name. For title the
  // filter is "title ~ q", and the condition limits the step to a non-empty q.
  if (!primary.empty()) {
    Step s = step("filter-boost", absl::StrCat("Boost if `", primary, "` contains parameter `q`"),
                  "", {{"score", constant("0.05")}, {"filter", constant(primary + " ~ q")}});
    s.condition = "q != ''";
    pre.push_back(std::move(s));
  }
  // One search step per field, weighted by position: with {title, brand}, title gets "1.0000" and
  // brand "0.5000". Reordering the list therefore changes the ranking.
  for (size_t i = 0; i < searchable_fields.size(); ++i) {
    const std::string& f = searchable_fields[i];
    pre.push_back(step("index-text-index-boost", absl::StrCat("Search field `", f, "`"),
                       i == 0 ? "This is the most important field and has the highest weight."
                              : "",
                       {{"text", bind("q")},
                        {"field", constant(f)},
                        {"score", constant(FieldBoostWeight(static_cast<int>(i)))}}));
  }
  out.post_steps.push_back(
      step("promotions", "Add promotions to results", "", {{"text", bind("q")}}));
  out.post_steps.push_back(
      step("train-autocomplete", "Live autocomplete training",
           "Allows query completion to adapt to trending and popular queries.",
           {{"text", bind("q")}, {"model", constant("default")}, {"label", constant("query")}}));
  return out;
}

pipelinedoc::Pipeline StandardQuery::Pipeline() const {
  StepLists s = Steps();
  pipelinedoc::Pipeline p;
  p.type = "query";
  p.pre_steps = std::move(s.pre_steps);
  p.post_steps = std::move(s.post_steps);
  return p;
}

// The autocomplete step reads q as its text and also names q as its output variable. It is
// followed by the step that turns off the search, and no post-steps are added.
StepLists StandardAutocomplete::Steps() const {
  StepLists out;
  addLanguageStep(language_code, &out.pre_steps);
  out.pre_steps.push_back(step("autocomplete", "Perform query completion",
                               "Use to predict the end of a query as a user is typing.",
                               {{"text", bind("q")},
                                {"outText", bind("q")},
                                {"original", bind("q.original")},
                                {"suggestions", bind("q.suggestions")},
                                {"override", bind("q.override")},
                                {"overrideSuggestions", bind("q.overrideSuggestions")},
                                {"model", constant("default")},
                                {"labelWeights", constant(LabelWeights(phrase_fields))}}));
  out.pre_steps.push_back(step("skip-search", "Do not perform a search", ""));
  return out;
}

pipelinedoc::Pipeline StandardAutocomplete::Pipeline() const {
  pipelinedoc::Pipeline p;
  // Unlike the record and query pipelines, this one comes with a name; its type is still "query".
  p.name = "autocomplete";
  p.type = "query";
  // Taking only the pre-steps loses nothing, because Steps() above never fills the post-steps.
  p.pre_steps = Steps().pre_steps;
  return p;
}

}  // namespace ostcli::pipelinedoc
