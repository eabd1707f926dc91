#pragma once
// JsonValues: reads JSON values one after another from a ByteSource, keeping
// every number as its literal text, straight into rows (no document tree).
// Used by the JSON and JSON Lines readers and by format detection; the JSON
// parser (RapidJSON) stays inside json_values.cc.
//
// Thread rule: one thread at a time.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "readers/byte_source.h"
#include "readers/json_reader.h"
#include "readers/row.h"
#include "util/result.h"

namespace ostcli::readers::internal {

class JsonValues {
 public:
  enum class Outcome { kValue, kEnd, kError };

  // One value may take at most max_value_bytes of input (the JSON reader's
  // whole array is one value); more is an error naming the limit.
  // REQUIRES: source outlives this.
  explicit JsonValues(ByteSource* source, size_t max_value_bytes = kMaxJsonDocumentBytes);
  ~JsonValues();

  // kEnd when nothing but white space is left; kError (see error()) on a
  // syntax error, an input cut off inside a value, a read error or a value
  // of the wrong kind.

  // The next value as a row: an object (nulls directly under it removed,
  // numbers directly under it turned into text, the later of repeated names
  // kept) or null (an empty row).
  Outcome NextRow(Row* row);
  // Reads all input and checks that its first value is an array of
  // objects or nulls, or null (*absent set). After kValue with !*absent,
  // NextElement hands out the elements one by one (null gives an empty
  // row) and returns kEnd after the last.
  Outcome OpenArray(bool* absent);
  Outcome NextElement(Row* row);
  // Passes over the next value, whatever its kind.
  Outcome SkipValue();

  // REQUIRES: the last call returned kError.
  const Error& error() const { return *error_; }
  bool has_error() const { return error_.has_value(); }

  // The first non-white-space byte, reading as needed; nullopt at the end of
  // the input or on a read error (error() set).
  std::optional<char> PeekNonSpace();

 private:
  class Builder;
  template <bool kInPlace, class Handler>
  Outcome parse(Handler* handler);
  // Reads on for a value that goes past the buffered bytes; false (error
  // set) when the value is already at the limit.
  bool fillMore();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t max_value_bytes_;
  std::optional<Error> error_;
};

}  // namespace ostcli::readers::internal
