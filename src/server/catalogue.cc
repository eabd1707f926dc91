/*
 * Holds a fixed list of pipeline step descriptions and finds steps in it by kind and id. The
 * entries are written out one after another by build(), which Catalogue() runs once, on first use,
 * keeping the result until the process ends. FindTemplate scans that list and hands out pointers
 * into it, and a found template then answers questions about its own names through Param and
 * Binds. Nothing here runs a step: an entry is text and flags, so its wording has to be kept in
 * line with what the step does.
 */
#include "server/catalogue.h"

#include <algorithm>

namespace ostcli::server {
namespace {

// For lists of bare names. Steps whose entries can carry more, such as `-name` in sort or
// `field:label` in the training steps, have a text of their own.
constexpr std::string_view kFieldList =
    "Comma-separated field names, e.g. `title,brand`; names are taken as written, without trimming.";

// Each entry gives its values by position: id, four flags, title, description, then the inputs,
// outputs and constants. Read against the group headings, the flags stand for query, record,
// pre-step and post-step, so false, true, true, false is a record pre-step. The flags are all of
// one type, and swapping two of them still compiles.
std::vector<StepTemplate> build() {
  // A parameter is five texts by position: the name that the descriptions use, a second name, the
  // type, a description and a value such as STRING or 10, or empty text. The two names are equal
  // for `fields` but differ for `text`, which is paired with q. Numbers and booleans are written
  // as text too, so a value and the type named beside it have to be kept in step by hand.
  std::vector<StepTemplate> c;

  // Every kind and group.
  c.push_back({"set-param-value", true, true, true, true, "Set a parameter value",
               "Sets the variable that `param` is bound to to `value`. With a condition such as `!lang` it "
               "supplies a value the caller did not give.",
               {{"param", "param", "string",
                 "The variable to set: bind this parameter to the variable's name.", ""},
                {"value", "value", "string", "The value to store in the variable.", ""}},
               {},
               {}});

  // Record pre-steps.
  c.push_back({"convert-field", false, true, true, false, "Convert a field",
               "Converts the value of `field` to `typeName` (STRING, INTEGER, FLOAT, DOUBLE, BOOLEAN or TIMESTAMP) "
               "before the record is stored. Timestamps given as seconds since 1970 or RFC 3339 become RFC 3339 "
               "text in UTC; booleans become true or false. With `repeated` true a single value becomes a list "
               "of one value. A value that cannot be converted refuses the record.",
               {{"field", "field", "string", "Name of the field to convert. A record without it is left alone.", ""},
                {"typeName", "typeName", "string", "Type to convert the field's values to.", "STRING"},
                {"repeated", "repeated", "boolean", "Whether the field holds a list of values.", "false"}},
               {},
               {{"timestampFormat", "string", "Text form of converted timestamps.", "RFC3339"}}});
  // The last list holds constants, which have four texts and no second name. Since `_id` is given
  // as one, Binds accepts alwaysKept for this step while Param does not find it.
  c.push_back({"allow-fields", false, true, true, false, "Allow only the listed fields",
               "Drops every field of the record that is not in `fields`, so that stray columns of an import are "
               "not stored. The record's `_id` is always kept.",
               {{"fields", "fields", "string", std::string_view(kFieldList), ""}},
               {},
               {{"alwaysKept", "string", "Field kept whatever the list says.", "_id"}}});
  // The description of index-text-index-boost names this id as what its field needs, so renaming
  // the step means changing that text too.
  c.push_back({"create-indexes", false, true, true, false, "Create search indexes",
               "Makes the fields in `fields` full-text searchable for the collection's query pipelines.",
               {{"fields", "fields", "string", std::string_view(kFieldList), ""}},
               {},
               {}});

  // Record post-steps.
  c.push_back({"train-spelling", false, true, false, true, "Train spelling",
               "Adds the words of the stored record's `fields` to the collection's spelling vocabulary, from which "
               "index-spelling corrects query text.",
               {{"model", "model", "string", "Name of the vocabulary to train.", "default"},
                {"fields", "fields", "string",
                 "Comma-separated fields whose words are added, as `field` or `field:label`.", ""}},
               {},
               {}});
  // Learns from stored records, where train-autocomplete learns from queries. Both give `model`
  // the value default, as autocomplete does, so with those values all three work on one
  // vocabulary.
  c.push_back({"train-autocomplete-v2", false, true, false, true, "Train query completion",
               "Adds the values of the stored record's `fields` to the collection's completion vocabulary, from "
               "which autocomplete completes partial queries.",
               {{"model", "model", "string", "Name of the vocabulary to train.", "default"},
                {"fields", "fields", "string",
                 "Comma-separated fields whose values are added, as `field` or `field:label`.", ""}},
               {},
               {}});

  // Query pre-steps.
  c.push_back({"set-filter", true, false, true, false, "Apply a filter",
               "Restricts the results to records matching the filter expression in `filter`: `field OP value` "
               "with OP one of = != > >= < <= ~ !~ ^ $, values as 'quoted text', numbers or variable names, joined "
               "by AND and OR with parentheses.",
               {{"filter", "filter", "string", "The filter expression; empty applies no filter.", ""}},
               {},
               {}});
  // Bears on what a query returns, where allow-fields bears on what is stored; the list has the
  // same form in both.
  c.push_back({"set-fields", true, false, true, false, "Limit the returned fields",
               "Returns only the fields in `fields`; all stored fields are returned when it is empty.",
               {{"fields", "fields", "string", std::string_view(kFieldList), ""}},
               {},
               {}});
  // With 10 results on a page, page 1 holds results 1 to 10 and page 3 holds 21 to 30.
  c.push_back({"pagination", true, false, true, false, "Divide results into pages",
               "Returns page `page` (counted from 1) of `resultsPerPage` results.",
               {{"page", "page", "integer", "The page to return, from 1.", "1"},
                {"resultsPerPage", "resultsPerPage", "integer", "Number of results on each page.", "10"}},
               {},
               {}});
  // The second input is spelled `filters`, while set-filter and filter-boost have `filter`.
  // Lookups compare whole names, so one spelling does not find the other.
  c.push_back({"count-aggregate-filter", true, false, true, false, "Count values",
               "Counts, over the whole result set, how many results hold each value of the fields in `fields`; "
               "returned as aggregates named after the fields.",
               {{"fields", "fields", "string", std::string_view(kFieldList), ""},
                {"filters", "filters", "string", "Filter expression applied to the counted results.", ""}},
               {},
               {}});
  // The aggregates are mentioned only in the description and not listed as outputs, so `fields` is
  // the one name Param finds here; the maximum step below has the same shape.
  c.push_back({"min-aggregate-filter", true, false, true, false, "Minimum value",
               "The smallest value of each field in `fields` over the result set, as an aggregate.",
               {{"fields", "fields", "string", std::string_view(kFieldList), ""}},
               {},
               {}});
  c.push_back({"max-aggregate-filter", true, false, true, false, "Maximum value",
               "The largest value of each field in `fields` over the result set, as an aggregate.",
               {{"fields", "fields", "string", std::string_view(kFieldList), ""}},
               {},
               {}});
  // The order of the list matters: `-price,title` sorts by price from high to low and puts records
  // of equal price in title order.
  c.push_back({"sort", true, false, true, false, "Sort the results",
               "Sorts the results by the fields in `fields`, in order; a name written `-name` sorts descending.",
               {{"fields", "fields", "string", "Comma-separated fields, `-name` for descending.", ""}},
               {},
               {}});
  // The corrected text is listed as an output, so `used` can be looked up by Param just as an
  // input can.
  c.push_back({"index-spelling", true, false, true, false, "Spelling correction",
               "Corrects the words of `text` from the collection's spelling vocabulary and searches with the "
               "corrected text, which is returned in `q.used`.",
               {{"text", "q", "string", "The query text to correct.", ""},
                {"model", "model", "string", "Name of the vocabulary.", "default"},
                {"phraseLabelWeights", "phraseLabelWeights", "string",
                 "Weights of the vocabulary's labels, as `label:weight` pairs.", "query:1.0"}},
               {{"used", "q.used", "string", "The text the search used after correction.", ""}},
               {}});
  c.push_back({"synonym", true, false, true, false, "Add synonyms",
               "Adds synonyms of the words of `text` to the search. No synonyms are stored by this service, so the "
               "step leaves the search unchanged.",
               {{"text", "q", "string", "The query text.", ""},
                {"model", "model", "string", "Name of the synonym model.", ""}},
               {},
               {}});
  // For two matches scoring 0.4 and 0.3, ABS gives 0.7 and MAX gives 0.4.
  c.push_back({"set-score-mode", true, false, true, false, "Set the score mode",
               "How the scores of several index matches combine: ABS adds them, MAX keeps the highest.",
               {{"mode", "mode", "string", "ABS or MAX.", "ABS"}},
               {},
               {}});
  // Both conditions have to hold. With the values given, four interactions bring no boost whatever
  // their share, and five bring one once the share reaches one half.
  c.push_back({"index-text-score-instance-boost", true, false, true, false, "Boost by interactions",
               "Boosts records that users clicked on for the same query, once a record has `minCount` "
               "interactions and their share reaches `threshold`.",
               {{"minCount", "minCount", "integer", "Interactions needed before a record is boosted.", "5"},
                {"threshold", "threshold", "double", "Share of interactions needed.", "0.5"}},
               {},
               {}});
  // A share and not an amount: 0.2 leaves 0.8 of the total to the rest of the score.
  c.push_back({"feature-boost-value", true, false, true, false, "Weight of feature boosts",
               "The share of the total score that feature boosts contribute.",
               {{"value", "value", "double", "Share between 0 and 1.", "0.2"}},
               {},
               {}});
  // Here `score` is an amount that is added, so a record at 0.6 that matches goes to 1.6 with the
  // value given.
  c.push_back({"filter-boost", true, false, true, false, "Boost matching records",
               "Adds `score` to the score of every record that matches the filter expression `filter`.",
               {{"score", "score", "double", "Score added to matching records.", "1"},
                {"filter", "filter", "string", "Filter expression, e.g. `title ~ q`.", ""}},
               {},
               {}});
  // Here `score` is a weight on the text match, unlike the added amount of the same name in
  // filter-boost.
  c.push_back({"index-text-index-boost", true, false, true, false, "Search a field",
               "Full-text match of `text` on the field `field`, ranked by bm25 and weighted by `score`.",
               {{"text", "q", "string", "The query text.", ""},
                {"field", "field", "string", "The field to search; it must be indexed (create-indexes).", ""},
                {"score", "score", "double", "Weight of this field's matches.", "1"}},
               {},
               {}});
  // The input `text` and the output `outText` share q as their second name, and `original` is
  // there for the query as given. The first names have to stay distinct across inputs and outputs,
  // because Param stops at the first one that matches. The value query:1.0 uses the label that
  // train-autocomplete gives its entries.
  c.push_back({"autocomplete", true, false, true, false, "Complete the query",
               "Completes `text` from the collection's completion vocabulary; the completions are returned in "
               "`suggestions` and the best one in `outText`.",
               {{"text", "q", "string", "The partial query.", ""},
                {"model", "model", "string", "Name of the vocabulary.", "default"},
                {"labelWeights", "labelWeights", "string", "Weights of the vocabulary's labels, as `label:weight`.",
                 "query:1.0"}},
               {{"outText", "q", "string", "The completed query.", ""},
                {"original", "q.original", "string", "The query as given.", ""},
                {"suggestions", "q.suggestions", "string", "Comma-separated completions, best first.", ""},
                {"override", "q.override", "string", "Set when a completion replaced the query.", ""},
                {"overrideSuggestions", "q.overrideSuggestions", "string", "Completions of the replaced query.",
                 ""}},
               {{"maxSuggestions", "integer", "Most completions returned.", "10"}}});
  // With three empty lists, Param gives null and Binds gives false for every name.
  c.push_back({"skip-search", true, false, true, false, "Skip the search",
               "Ends the run without searching; the post-steps still run. Used by completion pipelines.",
               {},
               {},
               {}});

  // Query post-steps.
  c.push_back({"promotions", true, false, false, true, "Add promotions",
               "Adds promoted records for `text`. No promotions are stored by this service, so the results are "
               "left as they are.",
               {{"text", "q", "string", "The query text.", ""}},
               {},
               {}});
  // The id is the beginning of train-autocomplete-v2, which is a record step. FindTemplate
  // compares whole ids, so the two are not confused.
  c.push_back({"train-autocomplete", true, false, false, true, "Learn from queries",
               "Adds the query `text` to the completion vocabulary under `label`, so that completion follows what "
               "users search for.",
               {{"text", "q", "string", "The query text.", ""},
                {"model", "model", "string", "Name of the vocabulary.", "default"},
                {"label", "label", "string", "Label of the added entries.", "query"}},
               {},
               {}});
  return c;
}

}  // namespace

// The result points into this template's own lists and lasts as long as the template does; for one
// from Catalogue() that is the rest of the run. Constants are not searched, so null can also mean
// that the name belongs to a constant.
const ParamDoc* StepTemplate::Param(std::string_view identifier) const {
  // Goes over the addresses of the two lists, which avoids copying them. Inputs come first and
  // would win if a name stood in both.
  for (const auto* list : {&inputs, &outputs}) {
    for (const ParamDoc& p : *list) {
      if (p.identifier == identifier) return &p;
    }
  }
  return nullptr;
}

// Wider than Param, as constants count too: for convert-field, timestampFormat gives true here and
// null there.
bool StepTemplate::Binds(std::string_view identifier) const {
  return Param(identifier) != nullptr ||
         std::any_of(constants.begin(), constants.end(), [&](const ConstantDoc& k) { return k.name == identifier; });
}

const std::vector<StepTemplate>& Catalogue() {
  // A local static is initialised once, even when several threads make the first call together.
  // The list is held by a pointer that is never deleted, so it is still there while other static
  // objects are destroyed at exit.
  static const std::vector<StepTemplate>* catalogue = new std::vector<StepTemplate>(build());
  return *catalogue;
}

// The id alone is not enough: a step listed only for queries gives null for a record pipeline,
// just as an unknown id does.
const StepTemplate* FindTemplate(PipelineKind kind, std::string_view id) {
  // Bound by reference, so that the address returned is that of the lasting entry and not of a
  // copy made for the loop.
  for (const StepTemplate& t : Catalogue()) {
    if (t.id == id && t.In(kind)) return &t;
  }
  return nullptr;
}

}  // namespace ostcli::server
