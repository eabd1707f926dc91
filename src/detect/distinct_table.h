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
// header per value, and most probes are decided by the stored hash. Large
// index arrays and blocks ask the system for huge pages, and AddMany hashes
// a run of texts and prefetches their slots before probing, so that the
// cache misses of a large table overlap instead of queueing.
//
// Thread rule: one thread at a time per table.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ostcli::detect {

class DistinctTable {
 public:
  DistinctTable();
  DistinctTable(DistinctTable&&) noexcept;
  DistinctTable& operator=(DistinctTable&&) noexcept;
  DistinctTable(const DistinctTable&) = delete;
  DistinctTable& operator=(const DistinctTable&) = delete;
  ~DistinctTable();

  // Counts one occurrence of text.
  void Add(std::string_view text) { Add(text, Hash(text)); }
  // As Add, with the caller's Hash(text).
  void Add(std::string_view text, uint64_t hash);
  // Adds n texts in order; the same result as n calls of Add.
  void AddMany(const std::string_view* texts, size_t n);

  // Number of distinct texts added.
  int64_t distinct() const { return size_; }
  // Number of distinct texts added exactly once.
  int64_t once() const { return once_; }

  static uint64_t Hash(std::string_view text);

  // Bytes of memory the table holds (index and byte blocks): it follows
  // the distinct bytes added, from a few hundred bytes for a table of one
  // short value.
  size_t memory() const;

 private:
  // An index slot: the low 32 bits of the text's hash and a reference to
  // its entry in the byte blocks (0: free). Eight slots share a cache line.
  struct Slot {
    uint32_t tag;
    uint32_t ref;
  };
  // Entries are 8-byte aligned in blocks of at most 8 MiB: a reference is
  // the block number (plus one) in the high 12 bits and the entry's 8-byte
  // unit in the low 20. An entry is a 4-byte header (length, and the top
  // bit set once the text was seen twice; a length of kLongLen means the
  // real length follows in 8 bytes) and the text.
  static constexpr uint32_t kUnitBits = 20;
  static constexpr size_t kMaxBlockBytes = size_t{8} << kUnitBits;
  static constexpr uint32_t kMaxBlocks = (1u << (32 - kUnitBits)) - 1;
  static constexpr uint32_t kRepeatBit = 0x80000000u;
  static constexpr uint32_t kLongLen = 0x7fffffffu;

  // Memory from the system, in huge pages when large. cap is the part
  // usable as a byte block (at most kMaxBlockBytes).
  struct Chunk {
    char* data;
    size_t size;
    size_t cap;
  };
  static Chunk allocate(size_t bytes, bool zeroed);
  static void release(Chunk c);

  char* entry(uint32_t ref) const {
    return blocks_[(ref >> kUnitBits) - 1].data + (static_cast<size_t>(ref & ((1u << kUnitBits) - 1)) << 3);
  }
  uint32_t store(std::string_view text);
  void grow();
  void releaseAll();

  Chunk slot_chunk_{};
  Slot* slots_ = nullptr;  // zeroed: every slot free
  size_t mask_ = 0;
  int64_t size_ = 0;
  int64_t once_ = 0;
  // Byte storage: blocks that never move once filled.
  std::vector<Chunk> blocks_;
  size_t block_used_ = 0;  // bytes used in the last regular block
  size_t open_block_ = SIZE_MAX;  // index of the block being filled
  size_t next_block_ = 0;  // size of the next regular block
  // Index arrays left by growth: already in memory, so they become byte
  // blocks before any new memory is asked for (and zeroed) again.
  std::vector<Chunk> spare_;
};

}  // namespace ostcli::detect
