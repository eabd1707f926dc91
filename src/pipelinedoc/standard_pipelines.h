#pragma once
// The standard pipelines made from a schema: the record pipeline (convert
// timestamp and list fields, restrict stored fields, create search indexes,
// train spelling and autocomplete from record content), the query pipeline
// (filter, facets, sort, spelling, synonyms, scoring, field boosts,
// promotions, live autocomplete training) and the autocomplete pipeline.
// Pure functions building pipeline documents; every parameter is bound
// either to a pipeline variable or to a constant text.
//
// Thread rule: plain values and pure functions.

#include <string>
#include <utility>
#include <vector>

#include "pipelinedoc/document.h"
#include "schemafield/field.h"

namespace ostcli::pipelinedoc {

struct StepLists {
  std::vector<Step> pre_steps;
  std::vector<Step> post_steps;
};

struct StandardRecord {
  std::vector<schemafield::Field> schema_fields;  // in document order
  std::vector<std::string> searchable_fields;     // most important first
  std::vector<std::string> query_training_fields;
  bool allow_fields = false;  // restrict stored records to the schema's fields
  std::string language_code;  // empty for none

  StepLists Steps() const;
  pipelinedoc::Pipeline Pipeline() const;  // type "record", no name

  // Repeated fields and fields of type exactly "TIMESTAMP", in schema order.
  std::vector<schemafield::Field> ConvertFields() const;
  std::vector<std::string> SchemaFieldNames() const;
  // Searchable fields that are not query-training fields (order and
  // duplicates kept): they train spelling only.
  std::vector<std::string> SpellingFields() const;
};

struct StandardQuery {
  std::string synonym_model_name;
  std::vector<std::string> searchable_fields;
  std::vector<std::string> spelling_phrase_fields;
  std::string language_code;

  StepLists Steps() const;
  pipelinedoc::Pipeline Pipeline() const;  // type "query", no name
  // The first searchable field, or empty.
  std::string PrimaryField() const;
};

struct StandardAutocomplete {
  std::vector<std::string> phrase_fields;
  std::string language_code;

  StepLists Steps() const;        // pre-steps only
  pipelinedoc::Pipeline Pipeline() const;  // named "autocomplete", type "query"
};

// "name:name" for each name, joined by ",".
std::string KeyValuePairs(const std::vector<std::string>& names);
// "query:1.0" then ",f:1.0" for each field.
std::string LabelWeights(const std::vector<std::string>& fields);
// The score of the i-th searchable field (from 0): 2^-i in fixed notation
// with four decimals, ties to even: "1.0000", "0.5000", ..., "0.0312", ...
std::string FieldBoostWeight(int i);

}  // namespace ostcli::pipelinedoc
