#pragma once
// Input formats: their names, how one is chosen for a path, and the factory
// that builds the reader of a format wrapped by options (the transforms).
//
// Callers (record import, schema detect): a format named by the user goes
// through TypeFromString; otherwise the path goes through DetectType, and
// Type::kUnknown counts as a failure to detect. They open the input
// themselves and hand the stream to NewRowReader.
//
// Thread rule: pure functions (DetectType reads the file it names).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "readers/byte_source.h"
#include "readers/row_reader.h"
#include "util/result.h"

namespace ostcli::readers {

// The input format type, distinct from the schema field type.
enum class Type { kUnknown, kCsv, kGpf, kTsv, kJson, kPipe, kJsonl };

// "csv", "gpf", "tsv", "json", "pipe", "jsonl"; "unknown" for kUnknown.
std::string_view ToString(Type type);

// Exactly the six names above (case-sensitive); anything else, "unknown"
// included, is the error "unknown Type: <name>".
Result<Type> TypeFromString(std::string_view name);

// By the extension (from the last "." of the path, when no "/" follows it):
// ".csv", ".tsv", ".json" give their type; anything else kUnknown.
Type TypeFromPath(std::string_view path);

// TypeFromPath, then for ".json" a look at the content: "[" gives kJson,
// "{" kJsonl, another token kUnknown. Errors read "could not determine type:
// <cause>" (the file cannot be opened or closed, is empty, or does not
// start with a JSON token). kUnknown without an error is a possible result.
Result<Type> DetectType(const std::string& path);

// The classification of content by its first JSON token, as for DetectType.
Result<Type> JsonTypeFromReader(ByteSource* source);

// DetectType for an input the caller has opened already: for ".json" the
// first token is read from source, which is then rewound, so the rows are
// read from the same stream (a FIFO can be read only once). Errors as for
// DetectType.
Result<Type> DetectTypeFromSource(std::string_view path, RewindableSource* source);

// The reader for type over source, each option applied in order (the first
// wraps the format's reader, the last one's result is returned). CSV rows
// leave empty values out. Errors: a constructor's error unchanged (e.g.
// "EOF" for an empty CSV input), or "no row reader for format: <type>".
// REQUIRES: source outlives the reader.
Result<std::unique_ptr<RowReader>> NewRowReader(ByteSource* source, Type type,
                                                const std::vector<Opt>& options = {});

}  // namespace ostcli::readers
