#pragma once
// Test helper: drains a RowReader the way callers do (Row until false, then
// Err once) and renders what it gave.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "readers/byte_source.h"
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

// Endless input: the bytes of prefix, then fill forever (as /dev/zero).
class EndlessSource : public ByteSource {
 public:
  EndlessSource(std::string prefix, char fill) : prefix_(std::move(prefix)), fill_(fill) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min(n, prefix_.size() - pos_);
    std::memcpy(buf, prefix_.data() + pos_, take);
    pos_ += take;
    std::memset(buf + take, fill_, n - take);
    return n;
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  char fill_;
};

}  // namespace ostcli::readers::internal
