#pragma once
// Test helper: drains a RowReader the way callers do (Row until false, then
// Err once) and renders what it gave.

#include <string>
#include <vector>

#include "readers/row_reader.h"

namespace ostcli::readers::internal {

struct Drained {
  std::vector<std::string> rows;  // DebugString of each row
  std::string err;                // Err() text, empty when ok
};

inline Drained DrainRows(RowReader* reader) {
  Drained out;
  Row row;
  while (reader->Row(&row)) out.rows.push_back(DebugString(row));
  Status st = reader->Err();
  if (!st.ok()) out.err = st.error().Text();
  return out;
}

// Buffer sizes every reader is tried with: whole input, and chunks small
// enough to split lines, quotes, escapes and numbers at every boundary.
inline const std::vector<size_t>& ChunkSizes() {
  static const std::vector<size_t> kSizes = {SIZE_MAX, 1, 7};
  return kSizes;
}

}  // namespace ostcli::readers::internal
