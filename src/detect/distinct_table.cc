#include "detect/distinct_table.h"

#include <emmintrin.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ostcli::detect {
namespace {

// A table starts small and grows with the distinct values it is given, so a
// file with many fields and few rows costs little per field.
constexpr size_t kInitialSlots = 8;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kBatch = 32;
// Indexes up to this size are in the nearest cache when used: a field with
// a handful of values (larger ones may well not be, a file having
// thousands of fields).
constexpr size_t kCached = size_t{4} << 10;
// Small indexes double (up to 3/4 full); past this many slots they grow by
// a quarter, up to 7/8 full.
constexpr size_t kSteadyGrowth = size_t{1} << 16;
// Arrays this large are mapped on their own (below it, from the heap).
constexpr size_t kMapped = size_t{64} << 10;
constexpr size_t kSlotBytes = sizeof(DistinctTable::Fingerprint) + 1;  // with its control byte

// Control bytes: 0 is a free slot; a used one holds a 7-bit tag taken from
// the fingerprint (never 0), plus kSeenTwice once the value repeats. The
// unused bytes of a tiny index's only group hold kSeenTwice alone: never
// free, never matching a tag.
constexpr uint8_t kSeenTwice = 0x80;
constexpr uint8_t kTagBits = 0x7f;

inline uint8_t tagOf(const DistinctTable::Fingerprint& fp) {
  auto t = static_cast<uint8_t>(fp.lo >> 57);
  return static_cast<uint8_t>(t | (t == 0));
}

inline __m128i loadGroup(const uint8_t* ctrl) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctrl)); }
// Bit i set when slot i of the group holds tag (seen twice or not).
inline unsigned matchTag(__m128i group, uint8_t tag) {
  __m128i tags = _mm_and_si128(group, _mm_set1_epi8(static_cast<char>(kTagBits)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(tag)))));
}
// Bit i set when slot i of the group is free.
inline unsigned matchFree(__m128i group) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(group, _mm_setzero_si128())));
}
inline size_t lowestBit(unsigned m) { return static_cast<size_t>(__builtin_ctz(m)); }

inline uint64_t mix(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t read64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t read32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Small-page arrays are written all over soon after they are made: one
// call that faults every page in costs far less than a fault per page.
// Older kernels without it fault them in one by one as before.
void populate(void* p, size_t size) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  madvise(p, size, MADV_POPULATE_WRITE);
}

size_t ctrlBytes(size_t cap) { return (cap + 15) / 16 * 16; }

}  // namespace

DistinctTable::Chunk DistinctTable::allocate(size_t bytes) {
  if (bytes >= kMapped) {
    // Straight from the system, so that a freed index goes back to it
    // rather than staying in the heap between smaller blocks.
    size_t size = (bytes + 4095) & ~size_t{4095};
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    populate(p, size);
    return {static_cast<char*>(p), size, false};
  }
  void* p = std::calloc(1, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {static_cast<char*>(p), bytes, false};
}

// Whole huge pages on a huge-page boundary, so that all of it can be huge
// pages (few page faults and TLB misses for an index probed at random);
// the slack of the mapping around it goes back at once. The pages are not
// faulted in here: growing writes them in order as it fills them.
DistinctTable::Chunk DistinctTable::allocatePages(size_t pages) {
  size_t size = pages * kHugePage;
  size_t span = size + kHugePage;
  char* raw = static_cast<char*>(mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (raw == MAP_FAILED) throw std::bad_alloc();
  char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
  if (p > raw) munmap(raw, static_cast<size_t>(p - raw));
  if (raw + span > p + size) munmap(p + size, static_cast<size_t>(raw + span - (p + size)));
  madvise(p, size, MADV_HUGEPAGE);
  return {p, size, true};
}

void DistinctTable::release(Chunk c) {
  if (c.data == nullptr) return;
  if (c.paged || c.size >= kMapped) {
    munmap(c.data, c.size);
  } else {
    std::free(c.data);
  }
}

DistinctTable::Index DistinctTable::makeIndex(Chunk c, size_t cap, bool dense) {
  Index ix;
  ix.chunk = c;
  ix.slots = reinterpret_cast<Fingerprint*>(c.data);
  ix.ctrl = reinterpret_cast<uint8_t*>(c.data + cap * sizeof(Fingerprint));
  ix.cap = cap;
  ix.groups = ctrlBytes(cap) / kGroup;
  ix.limit = dense ? cap / 8 * 7 : cap * 3 / 4;
  ix.size = 0;
  std::memset(ix.ctrl + cap, kSeenTwice, ctrlBytes(cap) - cap);
  return ix;
}

DistinctTable::DistinctTable() {
  size_t cap = kInitialSlots;
  ix_ = makeIndex(allocate(cap * sizeof(Fingerprint) + ctrlBytes(cap)), cap, /*dense=*/false);
}

DistinctTable::DistinctTable(DistinctTable&& o) noexcept
    : ix_(std::exchange(o.ix_, Index{})), size_(std::exchange(o.size_, 0)), once_(std::exchange(o.once_, 0)) {}

DistinctTable& DistinctTable::operator=(DistinctTable&& o) noexcept {
  if (this != &o) {
    release(ix_.chunk);
    ix_ = std::exchange(o.ix_, Index{});
    size_ = std::exchange(o.size_, 0);
    once_ = std::exchange(o.once_, 0);
  }
  return *this;
}

DistinctTable::~DistinctTable() { release(ix_.chunk); }

size_t DistinctTable::memory() const { return ix_.chunk.size; }

namespace {

// The last 0 to 16 bytes of a text as two words, read without going past
// its end (overlapping reads for 4 bytes and more).
inline void readTail(const char* p, size_t n, uint64_t* a, uint64_t* b) {
  *a = 0;
  *b = 0;
  if (n >= 8) {
    *a = read64(p);
    *b = read64(p + n - 8);
  } else if (n >= 4) {
    *a = read32(p);
    *b = read32(p + n - 4);
  } else if (n > 0) {
    *a = (static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
         (static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
         static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1]));
  }
}

}  // namespace

// A multiply-mix hash over 16-byte steps: fast on the short texts that
// make up most fields, and well spread in the low bits used for slots.
uint64_t DistinctTable::Hash(std::string_view text) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full;
  constexpr uint64_t k1 = 0xe7037ed1a0b428dbull;
  constexpr uint64_t k2 = 0x8ebc6af09c88c6e3ull;
  const char* p = text.data();
  size_t n = text.size();
  uint64_t seed = k0 ^ mix(n ^ k2, k1);
  while (n > 16) {
    seed = mix(read64(p) ^ k1, read64(p + 8) ^ seed);
    p += 16;
    n -= 16;
  }
  uint64_t a, b;
  readTail(p, n, &a, &b);
  return mix(a ^ k1 ^ n, b ^ seed) ^ seed;
}

// Two lanes of the same walk, keyed differently and reading each 16-byte
// step in the opposite order, give the two halves of the fingerprint.
DistinctTable::Fingerprint DistinctTable::Fingerprint128(std::string_view text) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full;
  constexpr uint64_t k1 = 0xe7037ed1a0b428dbull;
  constexpr uint64_t k2 = 0x8ebc6af09c88c6e3ull;
  constexpr uint64_t k3 = 0x589965cc75374cc3ull;
  constexpr uint64_t k4 = 0x1d8e4e27c47d124full;
  constexpr uint64_t k5 = 0x9e3779b97f4a7c15ull;
  const char* p = text.data();
  size_t n = text.size();
  uint64_t s1 = k0 ^ mix(n ^ k2, k1);
  uint64_t s2 = k3 ^ mix(n ^ k5, k4);
  while (n > 16) {
    uint64_t a = read64(p), b = read64(p + 8);
    s1 = mix(a ^ k1, b ^ s1);
    s2 = mix(b ^ k4, a ^ s2);
    p += 16;
    n -= 16;
  }
  uint64_t a, b;
  readTail(p, n, &a, &b);
  Fingerprint fp;
  fp.lo = mix(a ^ k1 ^ n, b ^ s1) ^ s1;
  fp.hi = mix(b ^ k4 ^ n, a ^ s2) ^ s2;
  fp.hi = mix(fp.hi ^ k5, fp.lo ^ k2) ^ fp.hi;  // spread into the top bits, which pick the slot
  // Never all-zero (callers may use that as none): the one text that would
  // give it shares a fingerprint with those giving lo = 1 (the same 2^-128
  // chance as any pair).
  if ((fp.lo | fp.hi) == 0) fp.lo = 1;
  return fp;
}

void DistinctTable::Add(Fingerprint fp) {
  uint8_t tag = tagOf(fp);
  size_t g = homeGroup(ix_, fp.hi);
  // Values are never removed, so a group with a free slot ends the search:
  // a value whose home is at or before it would have been put there.
  for (;;) {
    uint8_t* ctrl = ix_.ctrl + g * kGroup;
    __m128i group = loadGroup(ctrl);
    for (unsigned m = matchTag(group, tag); m != 0; m &= m - 1) {
      size_t i = lowestBit(m);
      if (ix_.slots[g * kGroup + i] == fp) {
        if ((ctrl[i] & kSeenTwice) == 0) {
          ctrl[i] |= kSeenTwice;
          --once_;
        }
        return;
      }
    }
    if (unsigned free = matchFree(group)) {
      size_t i = lowestBit(free);
      ctrl[i] = tag;
      ix_.slots[g * kGroup + i] = fp;
      ++size_;
      ++once_;
      if (++ix_.size > ix_.limit) grow();
      return;
    }
    if (++g == ix_.groups) g = 0;
  }
}

void DistinctTable::AddMany(const std::string_view* texts, size_t n) {
  Fingerprint fps[kBatch];
  while (n > 0) {
    size_t k = n < kBatch ? n : kBatch;
    if (ix_.chunk.size <= kCached) {
      // A tiny index is in the nearest cache: nothing to fetch ahead.
      for (size_t j = 0; j < k; ++j) Add(Fingerprint128(texts[j]));
      texts += k;
      n -= k;
      continue;
    }
    // First the control bytes of every home group, then the slot each value
    // will most likely compare with or take, so that both lines of each
    // value are on their way before the first is needed.
    for (size_t j = 0; j < k; ++j) {
      fps[j] = Fingerprint128(texts[j]);
      __builtin_prefetch(ix_.ctrl + homeGroup(ix_, fps[j].hi) * kGroup);
    }
    for (size_t j = 0; j < k; ++j) {
      size_t g = homeGroup(ix_, fps[j].hi);
      __m128i group = loadGroup(ix_.ctrl + g * kGroup);
      unsigned m = matchTag(group, tagOf(fps[j]));
      if (m == 0) m = matchFree(group);
      if (m != 0) __builtin_prefetch(&ix_.slots[g * kGroup + lowestBit(m)]);
    }
    for (size_t j = 0; j < k; ++j) Add(fps[j]);
    texts += k;
    n -= k;
  }
}

void DistinctTable::place(Index* ix, const Fingerprint& fp, uint8_t ctrl) {
  size_t g = homeGroup(*ix, fp.hi);
  for (;;) {
    if (unsigned free = matchFree(loadGroup(ix->ctrl + g * kGroup))) {
      size_t i = g * kGroup + lowestBit(free);
      ix->ctrl[i] = ctrl;
      ix->slots[i] = fp;
      ++ix->size;
      return;
    }
    if (++g == ix->groups) g = 0;
  }
}

void DistinctTable::grow() {
  const Index old = ix_;
  // The next size: doubled while small, then a quarter more; past 2 MiB,
  // whole huge pages: half as many more up to 8 of them (fewer moves while
  // the index is small), then a quarter more.
  Index next;
  if (old.chunk.paged) {
    size_t pages = old.chunk.size / kHugePage;
    pages += pages < 8 ? (pages + 1) / 2 : pages / 4;
    size_t cap = pages * kHugePage / kSlotBytes / kGroup * kGroup;
    next = makeIndex(allocatePages(pages), cap, /*dense=*/true);
  } else {
    bool dense = old.cap >= kSteadyGrowth;
    size_t cap = dense ? (old.cap + old.cap / 4 + 63) & ~size_t{63} : old.cap * 2;
    if (cap * kSlotBytes > kHugePage) {
      cap = kHugePage / kSlotBytes / kGroup * kGroup;
      next = makeIndex(allocatePages(1), cap, /*dense=*/true);
    } else {
      next = makeIndex(allocate(cap * sizeof(Fingerprint) + ctrlBytes(cap)), cap, dense);
    }
  }
  // Home groups are monotonic in the fingerprint, so the entries come out
  // of the old index roughly in the order of their new groups: the writes
  // sweep forward. The old slots' pages go back as soon as the sweep has
  // passed them (its control bytes, after the slots, last till the end).
  constexpr size_t kSlotsPerPage = kHugePage / sizeof(Fingerprint);
  Chunk rest = old.chunk;
  for (size_t i = 0; i < old.cap; ++i) {
    if (old.ctrl[i] != 0) place(&next, old.slots[i], old.ctrl[i]);
    if (rest.paged && (i + 1) % kSlotsPerPage == 0) {
      munmap(rest.data, kHugePage);
      rest.data += kHugePage;
      rest.size -= kHugePage;
    }
  }
  // Only what is left: a range given back may already belong to a mapping
  // another thread has made since.
  release(rest);
  ix_ = next;
}

}  // namespace ostcli::detect
