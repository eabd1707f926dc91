#pragma once
// DistinctTable: counts how many distinct texts were offered and how many of
// them occurred exactly once, which is all that field statistics need from a
// field's values.
//
// Detection keeps one table per field for the whole input, so the table
// keeps a 128-bit fingerprint of each distinct text instead of the text:
// 16 bytes per value whatever its length. Two texts count as the same value
// when their fingerprints are equal, so the counts are exact unless two of a
// field's distinct values collide in all 128 bits. With a well-mixed hash
// the chance is about n^2 / 2^129 for n distinct values (below 10^-26 for a
// billion values): no real input comes near it, which is why the texts need
// not be kept to tell them apart.
//
// The index is an open-addressing array of fingerprints (all-zero: free)
// probed linearly from a home slot chosen by the top bits of the
// fingerprint; a bit per slot, kept aside, says whether the value was seen
// twice. A large array grows by a quarter at a time once it is 85% full, so
// that it stays dense, and is split in four so that growing never holds
// two copies of the whole table. Large arrays ask the system for huge pages,
// and AddMany fingerprints a run of texts and prefetches their slots before
// probing, so that the cache misses of a large table overlap instead of
// queueing.
//
// Thread rule: one thread at a time per table.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ostcli::detect {

class DistinctTable {
 public:
  struct Fingerprint {
    uint64_t lo;
    uint64_t hi;
    bool operator==(const Fingerprint& o) const { return lo == o.lo && hi == o.hi; }
  };

  DistinctTable();
  DistinctTable(DistinctTable&&) noexcept;
  DistinctTable& operator=(DistinctTable&&) noexcept;
  DistinctTable(const DistinctTable&) = delete;
  DistinctTable& operator=(const DistinctTable&) = delete;
  ~DistinctTable();

  // Counts one occurrence of text.
  void Add(std::string_view text) { Add(Fingerprint128(text)); }
  // Counts one occurrence of the text whose Fingerprint128 this is.
  void Add(Fingerprint fp);
  // Adds n texts in order; the same result as n calls of Add.
  void AddMany(const std::string_view* texts, size_t n);

  // Number of distinct texts added.
  int64_t distinct() const { return size_; }
  // Number of distinct texts added exactly once.
  int64_t once() const { return once_; }

  // A 64-bit hash, for the callers' own hash maps.
  static uint64_t Hash(std::string_view text);
  // The 128-bit fingerprint the table keeps: two differently keyed 64-bit
  // hashes of the text. Never all-zero (that marks a free slot).
  static Fingerprint Fingerprint128(std::string_view text);

  // Bytes of memory the table holds (index and repeat bits): about 20
  // bytes per distinct value, from a few hundred bytes for a table of one
  // value.
  size_t memory() const;

 private:
  struct Chunk {
    char* data;
    size_t size;
  };
  // One open-addressing index. A large table is split into kShards of
  // them by the top bits of the fingerprint, so that growing one moves
  // (and holds twice) only a quarter of the table.
  struct Shard {
    Chunk slot_chunk;
    Chunk bit_chunk;
    Fingerprint* slots;  // zeroed: every slot free
    uint64_t* repeat;    // a bit per slot: seen more than once
    size_t cap;          // slots
    size_t limit;        // entries past which the shard grows
    size_t size;
  };
  static constexpr unsigned kShardBits = 2;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  static Chunk allocate(size_t bytes);
  static void release(Chunk c);
  // dense: grown by a quarter, up to 85% full; else doubled, up to 75%.
  static void makeShard(Shard* sh, size_t cap, bool dense);
  static void releaseShard(Shard* sh);
  // Where fp goes: its shard and the key whose top bits pick the home slot.
  Shard& shardOf(const Fingerprint& fp, uint64_t* key) {
    if (!split_) {
      *key = fp.hi;
      return one_;
    }
    *key = fp.hi << kShardBits;
    return split_[fp.hi >> (64 - kShardBits)];
  }
  static size_t home(const Shard& sh, uint64_t key) {
    return static_cast<size_t>((static_cast<__uint128_t>(key) * sh.cap) >> 64);
  }
  // Puts fp into a free slot of sh (no lookup).
  static size_t place(Shard* sh, const Fingerprint& fp, uint64_t key);
  void grow(Shard* sh);
  void split();
  void releaseAll();

  Shard one_ = {};                   // the index until it is split
  std::unique_ptr<Shard[]> split_;  // then kShards of them
  int64_t size_ = 0;
  int64_t once_ = 0;
};

}  // namespace ostcli::detect
