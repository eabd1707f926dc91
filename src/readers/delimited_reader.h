#pragma once
// Readers of line-oriented text whose first line is a header of field
// names: CSV (comma-separated, double-quote quoting, Go encoding/csv rules),
// TSV (tab-separated, no quoting, "\N" as the null marker) and pipe-separated
// text ("|", no quoting). Each constructor reads the header before it
// returns and fails with that read's error ("EOF" for an empty input). Rows
// hold text values only, named by the header; Fields() and RowFields() give
// the header. They differ in strictness:
//
//   CSV   every record must have as many fields as the header ("record on
//         line %d: wrong number of fields"); parse errors name their line and
//         column; no line-length limit; blank lines are skipped.
//   TSV   no count check (missing fields absent, extra values ignored); a
//         line over 65,536 bytes ends reading with an error.
//   pipe  the count must match ("got %d fields, expected %d"); a line over
//         65,536 bytes ends reading with an error.
//
// All three: one UTF-8 byte order mark at the start of the input is
// skipped; a CSV record (over all its lines) may take at most
// max_record_bytes.
//
// Thread rule: a reader belongs to one thread at a time (see row_reader.h).

#include <cstddef>
#include <memory>

#include "readers/byte_source.h"
#include "readers/row_reader.h"
#include "util/result.h"

namespace ostcli::readers {

struct CsvOptions {
  // Leave empty values out of rows (the factory sets it). Default: false,
  // empty values are empty text.
  bool empty_is_null = false;
  // Past this a record ends reading with "record on line N: larger than
  // 64 MiB, the limit of one CSV record", so endless input without a line
  // end (a device, a stalled pipe) cannot take all memory.
  size_t max_record_bytes = size_t{64} << 20;
};

// REQUIRES for all three: source outlives the reader.
Result<std::unique_ptr<RowReader>> NewCsvReader(ByteSource* source, CsvOptions options = {});
Result<std::unique_ptr<RowReader>> NewTsvReader(ByteSource* source);
Result<std::unique_ptr<RowReader>> NewPipeReader(ByteSource* source);

// The longest line (with its line feed) the TSV and pipe readers accept.
inline constexpr size_t kMaxLineBytes = 65536;

}  // namespace ostcli::readers
