#pragma once
// The schema document: the JSON file that lists a collection's fields,
// written by `schema detect` and `schema get` and read by `schema stats`,
// `schema add` and `schema generate-pipelines`:
//
//   {
//     "fields": [
//       {
//         "name": "price",
//         "description": "",
//         "type": "DOUBLE",
//         "repeated": false,
//         "mode": "NULLABLE"
//       }
//     ]
//   }
//
// Reading matches member names without regard to letter case, ignores
// unknown members (such as "indexes"), keeps "type" verbatim (an unknown type
// text fails only when sent to the service) and refuses a "mode" other than
// "NULLABLE", "REQUIRED" or "UNIQUE". Writing uses two-space indentation,
// escapes <, > and & as \u003c, \u003e, \u0026, and ends with one line feed.
// Indexes are never written.
//
// Thread rule: plain values and pure functions (ReadSchemaFields reads a
// file).

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "schemafield/field.h"
#include "util/result.h"

namespace ostcli::schemafield {

struct SchemaDocument {
  // An absent list is written as "fields": null, an empty one as [].
  std::optional<std::vector<Field>> fields;
};

// Decodes a whole document. A null or missing "fields" gives an absent list;
// a null top-level value gives an empty document. Fails with the decoding
// error (for a bad mode: `could not unmarshal mode "OPTIONAL"`).
Result<SchemaDocument> DecodeSchemaDocument(std::string_view json);

// The document text, ending in one line feed.
std::string EncodeSchemaDocument(const SchemaDocument& doc);

// Field names to leave out, from an option value such as -ignore-fields.
using IgnoreSet = std::unordered_set<std::string>;

// The ignore set of an option value: empty text ignores nothing; otherwise
// every piece between commas, untrimmed, is a member ("a, b" ignores "a" and
// " b"; a trailing comma adds the empty name).
IgnoreSet IgnoreSetFromString(std::string_view text);

// Reads the document at path and returns its fields in document order,
// leaving out those named in ignore. Errors:
//   could not read JSON schema file: open <path>: no such file or directory
//   could not decode JSON schema file: <decoding error>
Result<std::vector<Field>> ReadSchemaFields(const std::string& path, const IgnoreSet& ignore);

}  // namespace ostcli::schemafield
