#pragma once
// DistinctTable: counts how many distinct texts were offered and how many of
// them occurred exactly once, which is all that field statistics need from a
// field's values.
//
// Detection keeps one table per field for the whole input, so the table is
// built for size and speed: the bytes of every distinct text go into large
// blocks that never move, and an open-addressing index holds only a 32-bit
// hash, the length and a pointer per entry (16 bytes). Compared with a
// general-purpose map of strings this avoids one allocation and one string
// header per value, and most probes are decided by the stored hash.
//
// Thread rule: one thread at a time per table.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ostcli::detect {

class DistinctTable {
 public:
  DistinctTable();
  DistinctTable(DistinctTable&&) noexcept;
  DistinctTable& operator=(DistinctTable&&) noexcept;
  ~DistinctTable();

  // Counts one occurrence of text.
  void Add(std::string_view text) { Add(text, Hash(text)); }
  // As Add, with the caller's Hash(text) (lets a caller hash off the hot
  // thread or reuse a hash).
  void Add(std::string_view text, uint64_t hash);

  // Number of distinct texts added.
  int64_t distinct() const { return size_; }
  // Number of distinct texts added exactly once.
  int64_t once() const { return once_; }

  static uint64_t Hash(std::string_view text);

 private:
  struct Slot {
    const char* data;  // nullptr: free
    uint32_t hash;
    uint32_t len;      // top bit: seen more than once; kLongLen: length
                       // kept as 8 bytes in front of the text
  };
  static constexpr uint32_t kRepeatBit = 0x80000000u;
  static constexpr uint32_t kLongLen = 0x7fffffffu;

  const char* store(std::string_view text);
  void grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int64_t size_ = 0;
  int64_t once_ = 0;
  // Byte storage: blocks that never move once filled.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_pos_ = nullptr;
  size_t block_left_ = 0;
};

}  // namespace ostcli::detect
