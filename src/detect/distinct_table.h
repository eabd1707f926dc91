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
// A large table lives in main memory and each value lands at a random place
// in it, so what a value costs is the cache lines it touches. The index is
// a byte per slot (free, or seven bits of the fingerprint and a seen-twice
// bit) beside the array of fingerprints. Slots come in groups of 16 whose
// bytes are compared in one instruction; a value's home group is picked by
// the top bits of its fingerprint and the groups after it are tried in
// turn. A value so touches one line of bytes (rarely two) and one line of
// fingerprints, even with the index 7/8 full, and AddMany fingerprints a
// run of texts and fetches both lines of each ahead, so that the cache
// misses of a large table overlap instead of queueing.
//
// Growing moves every entry to a larger index. Past 2 MiB the index is
// made of whole huge pages: first-touching memory in small pages costs far
// more than moving the entries on some virtual machines, and whole pages
// leave no small-page tail. From 16 MiB on it grows by about a quarter, so
// that it stays between 70% and 87.5% full (about 21 bytes a value); below
// that by half, to move the entries fewer times. The move
// sweeps forward through both indexes (home groups follow the order of the
// fingerprints) and hands the old index's pages back behind the sweep, so
// growing holds little more than the larger index.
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
  // hashes of the text. Never all-zero, so callers may use that as none.
  static Fingerprint Fingerprint128(std::string_view text);

  // Bytes of memory the table holds: about 21 bytes per distinct value for
  // a large table, a few hundred bytes for a table of one value.
  size_t memory() const;

 private:
  static constexpr size_t kGroup = 16;
  struct Chunk {
    char* data;
    size_t size;
    bool paged;  // whole huge pages, mapped on their own
  };
  struct Index {
    Chunk chunk;         // the slots, then the control bytes
    Fingerprint* slots;  // cap of them
    uint8_t* ctrl;       // groups * kGroup bytes: ctrl[i] describes slots[i]
    size_t cap;          // usable slots (a tiny index uses part of its group)
    size_t groups;
    size_t limit;        // entries past which the index grows
    size_t size;
  };

  static Chunk allocate(size_t bytes);
  static Chunk allocatePages(size_t pages);
  static void release(Chunk c);
  // An empty index over c of cap slots, 7/8 of them usable when dense,
  // else 3/4. REQUIRES: c holds cap slots and their control bytes.
  static Index makeIndex(Chunk c, size_t cap, bool dense);
  static size_t homeGroup(const Index& ix, uint64_t hi) {
    return static_cast<size_t>((static_cast<__uint128_t>(hi) * ix.groups) >> 64);
  }
  // Puts fp into a free slot of ix (no lookup).
  static void place(Index* ix, const Fingerprint& fp, uint8_t ctrl);
  void grow();

  Index ix_ = {};
  int64_t size_ = 0;
  int64_t once_ = 0;
};

}  // namespace ostcli::detect
