#include "detect/distinct_table.h"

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
// Small indexes double (up to 75% full); past this many slots, and once
// split, they grow by a quarter, which keeps them between 68% and 85% full
// (about 20 bytes a value).
constexpr size_t kSteadyGrowth = size_t{1} << 16;
// An index this large is split into shards when it next grows.
constexpr size_t kSplitSlots = size_t{1} << 17;
// Arrays this large are mapped on their own.
constexpr size_t kMapped = size_t{64} << 10;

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

// Every page of an index is written soon (values land anywhere in it): one
// call that faults them all in costs far less than a fault per page. Older
// kernels without it fault them in one by one as before.
void populate(void* p, size_t size) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  madvise(p, size, MADV_POPULATE_WRITE);
}

}  // namespace

DistinctTable::Chunk DistinctTable::allocate(size_t bytes) {
  if (bytes >= kMapped) {
    // Straight from the system, so that a freed index goes back to it
    // rather than staying in the heap between smaller blocks.
    size_t size = (bytes + 4095) & ~size_t{4095};
    if (size < kHugePage) {
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      populate(p, size);
      return {static_cast<char*>(p), size};
    }
    // Large: started on a huge-page boundary, so that every whole 2 MiB of
    // it can be a huge page (fewer page faults and TLB misses for a table
    // probed at random); the slack around it goes back at once.
    size_t span = size + kHugePage;
    char* raw = static_cast<char*>(mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (raw == MAP_FAILED) throw std::bad_alloc();
    char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
    if (p > raw) munmap(raw, static_cast<size_t>(p - raw));
    if (raw + span > p + size) munmap(p + size, static_cast<size_t>(raw + span - (p + size)));
    madvise(p, size, MADV_HUGEPAGE);
    populate(p, size);
    return {p, size};
  }
  void* p = std::calloc(1, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {static_cast<char*>(p), bytes};
}

void DistinctTable::release(Chunk c) {
  if (c.data == nullptr) return;
  if (c.size >= kMapped) {
    munmap(c.data, c.size);
  } else {
    std::free(c.data);
  }
}

void DistinctTable::makeShard(Shard* sh, size_t cap, bool dense) {
  Chunk slots = allocate(cap * sizeof(Fingerprint));
  Chunk bits;
  try {
    bits = allocate((cap + 63) / 64 * 8);
  } catch (...) {
    release(slots);
    throw;
  }
  sh->slot_chunk = slots;
  sh->bit_chunk = bits;
  sh->slots = reinterpret_cast<Fingerprint*>(slots.data);
  sh->repeat = reinterpret_cast<uint64_t*>(bits.data);
  sh->cap = cap;
  sh->limit = dense ? cap / 20 * 17 : cap * 3 / 4;
  sh->size = 0;
}

void DistinctTable::releaseShard(Shard* sh) {
  release(sh->slot_chunk);
  release(sh->bit_chunk);
  *sh = Shard{};
}

DistinctTable::DistinctTable() { makeShard(&one_, kInitialSlots, /*dense=*/false); }

DistinctTable::DistinctTable(DistinctTable&& o) noexcept
    : one_(std::exchange(o.one_, Shard{})),
      split_(std::move(o.split_)),
      size_(std::exchange(o.size_, 0)),
      once_(std::exchange(o.once_, 0)) {}

DistinctTable& DistinctTable::operator=(DistinctTable&& o) noexcept {
  if (this != &o) {
    releaseAll();
    one_ = std::exchange(o.one_, Shard{});
    split_ = std::move(o.split_);
    size_ = std::exchange(o.size_, 0);
    once_ = std::exchange(o.once_, 0);
  }
  return *this;
}

DistinctTable::~DistinctTable() { releaseAll(); }

void DistinctTable::releaseAll() {
  releaseShard(&one_);
  if (split_) {
    for (size_t k = 0; k < kShards; ++k) releaseShard(&split_[k]);
    split_.reset();
  }
}

size_t DistinctTable::memory() const {
  size_t n = one_.slot_chunk.size + one_.bit_chunk.size;
  for (size_t k = 0; split_ && k < kShards; ++k) n += split_[k].slot_chunk.size + split_[k].bit_chunk.size;
  return n;
}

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
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = read64(p);
    b = read64(p + n - 8);
  } else if (n >= 4) {
    a = read32(p);
    b = read32(p + n - 4);
  } else if (n > 0) {
    a = (static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
        (static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1]));
  }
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
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = read64(p);
    b = read64(p + n - 8);
  } else if (n >= 4) {
    a = read32(p);
    b = read32(p + n - 4);
  } else if (n > 0) {
    a = (static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
        (static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1]));
  }
  Fingerprint fp;
  fp.lo = mix(a ^ k1 ^ n, b ^ s1) ^ s1;
  fp.hi = mix(b ^ k4 ^ n, a ^ s2) ^ s2;
  fp.hi = mix(fp.hi ^ k5, fp.lo ^ k2) ^ fp.hi;  // spread into the top bits, which pick the slot
  // All-zero marks a free slot: the one text that would give it shares a
  // fingerprint with those giving lo = 1 (the same 2^-128 chance as any pair).
  if ((fp.lo | fp.hi) == 0) fp.lo = 1;
  return fp;
}

void DistinctTable::Add(Fingerprint fp) {
  uint64_t key;
  Shard& sh = shardOf(fp, &key);
  size_t i = home(sh, key);
  for (;;) {
    const Fingerprint& s = sh.slots[i];
    if (s == fp) {
      uint64_t& word = sh.repeat[i >> 6];
      uint64_t bit = uint64_t{1} << (i & 63);
      if ((word & bit) == 0) {
        word |= bit;
        --once_;
      }
      return;
    }
    if ((s.lo | s.hi) == 0) break;
    if (++i == sh.cap) i = 0;
  }
  sh.slots[i] = fp;
  ++size_;
  ++once_;
  if (++sh.size > sh.limit) grow(&sh);
}

void DistinctTable::AddMany(const std::string_view* texts, size_t n) {
  Fingerprint fps[kBatch];
  while (n > 0) {
    size_t k = n < kBatch ? n : kBatch;
    for (size_t j = 0; j < k; ++j) {
      fps[j] = Fingerprint128(texts[j]);
      uint64_t key;
      const Shard& sh = shardOf(fps[j], &key);
      // A probe usually runs past the home slot's cache line (four slots).
      size_t h = home(sh, key);
      __builtin_prefetch(&sh.slots[h]);
      if (h + 4 < sh.cap) __builtin_prefetch(&sh.slots[h + 4]);
    }
    for (size_t j = 0; j < k; ++j) Add(fps[j]);
    texts += k;
    n -= k;
  }
}

size_t DistinctTable::place(Shard* sh, const Fingerprint& fp, uint64_t key) {
  size_t i = home(*sh, key);
  while ((sh->slots[i].lo | sh->slots[i].hi) != 0) {
    if (++i == sh->cap) i = 0;
  }
  sh->slots[i] = fp;
  ++sh->size;
  return i;
}

namespace {
size_t grown(size_t cap, bool dense) { return dense ? (cap + cap / 4 + 63) & ~size_t{63} : cap * 2; }
}  // namespace

void DistinctTable::grow(Shard* sh) {
  if (!split_ && sh->cap >= kSplitSlots) {
    split();
    return;
  }
  Shard old = *sh;
  bool dense = split_ != nullptr || old.cap >= kSteadyGrowth;
  makeShard(sh, grown(old.cap, dense), dense);  // on failure *sh is unchanged
  // The home slot is monotonic in the fingerprint, so the old entries come
  // out roughly in the order of their new slots: the writes sweep forward.
  for (size_t k = 0; k < old.cap; ++k) {
    const Fingerprint& s = old.slots[k];
    if ((s.lo | s.hi) == 0) continue;
    size_t i = place(sh, s, split_ ? s.hi << kShardBits : s.hi);
    if ((old.repeat[k >> 6] >> (k & 63)) & 1) sh->repeat[i >> 6] |= uint64_t{1} << (i & 63);
  }
  releaseShard(&old);
}

void DistinctTable::split() {
  size_t cap = grown(one_.cap, true) / kShards;
  std::unique_ptr<Shard[]> parts(new Shard[kShards]());
  try {
    for (size_t k = 0; k < kShards; ++k) makeShard(&parts[k], cap, /*dense=*/true);
  } catch (...) {
    for (size_t k = 0; k < kShards; ++k) releaseShard(&parts[k]);
    throw;
  }
  const Shard& old = one_;
  for (size_t k = 0; k < old.cap; ++k) {
    const Fingerprint& s = old.slots[k];
    if ((s.lo | s.hi) == 0) continue;
    Shard& p = parts[s.hi >> (64 - kShardBits)];
    size_t i = place(&p, s, s.hi << kShardBits);
    if ((old.repeat[k >> 6] >> (k & 63)) & 1) p.repeat[i >> 6] |= uint64_t{1} << (i & 63);
  }
  releaseShard(&one_);
  split_ = std::move(parts);
}

}  // namespace ostcli::detect
