#include "detect/distinct_table.h"

#include <sys/mman.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace ostcli::detect {
namespace {

// A table starts small and grows with the distinct values it is given, so a
// file with many fields and few rows costs little per field: the first
// index holds a few entries and the first byte block a few short texts.
constexpr size_t kInitialSlots = 8;
constexpr size_t kFirstBlock = 128;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kBatch = 32;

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

}  // namespace

DistinctTable::Chunk DistinctTable::allocate(size_t bytes, bool zeroed) {
  if (bytes >= kHugePage) {
    size_t size = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Fewer page faults and TLB misses for tables probed at random.
    madvise(p, size, MADV_HUGEPAGE);
    return {static_cast<char*>(p), size, std::min(size, kMaxBlockBytes)};
  }
  // Byte blocks are written before they are read: only an index needs zeros.
  void* p = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {static_cast<char*>(p), bytes, std::min(bytes, kMaxBlockBytes)};
}

void DistinctTable::release(Chunk c) {
  if (c.data == nullptr) return;
  if (c.size >= kHugePage) {
    munmap(c.data, c.size);
  } else {
    std::free(c.data);
  }
}

DistinctTable::DistinctTable() {
  slot_chunk_ = allocate(kInitialSlots * sizeof(Slot), /*zeroed=*/true);
  slots_ = reinterpret_cast<Slot*>(slot_chunk_.data);
  mask_ = kInitialSlots - 1;
  next_block_ = kFirstBlock;
}

DistinctTable::DistinctTable(DistinctTable&& o) noexcept
    : slot_chunk_(std::exchange(o.slot_chunk_, Chunk{nullptr, 0, 0})),
      slots_(std::exchange(o.slots_, nullptr)),
      mask_(std::exchange(o.mask_, 0)),
      size_(std::exchange(o.size_, 0)),
      once_(std::exchange(o.once_, 0)),
      blocks_(std::move(o.blocks_)),
      block_used_(std::exchange(o.block_used_, 0)),
      open_block_(std::exchange(o.open_block_, SIZE_MAX)),
      next_block_(o.next_block_),
      spare_(std::move(o.spare_)) {
  o.blocks_.clear();
  o.spare_.clear();
}

DistinctTable& DistinctTable::operator=(DistinctTable&& o) noexcept {
  if (this != &o) {
    releaseAll();
    slot_chunk_ = std::exchange(o.slot_chunk_, Chunk{nullptr, 0, 0});
    slots_ = std::exchange(o.slots_, nullptr);
    mask_ = std::exchange(o.mask_, 0);
    size_ = std::exchange(o.size_, 0);
    once_ = std::exchange(o.once_, 0);
    blocks_ = std::move(o.blocks_);
    o.blocks_.clear();
    block_used_ = std::exchange(o.block_used_, 0);
    open_block_ = std::exchange(o.open_block_, SIZE_MAX);
    next_block_ = o.next_block_;
    spare_ = std::move(o.spare_);
    o.spare_.clear();
  }
  return *this;
}

DistinctTable::~DistinctTable() { releaseAll(); }

void DistinctTable::releaseAll() {
  release(slot_chunk_);
  slot_chunk_ = {nullptr, 0, 0};
  slots_ = nullptr;
  for (Chunk c : blocks_) release(c);
  blocks_.clear();
  for (Chunk c : spare_) release(c);
  spare_.clear();
}

size_t DistinctTable::memory() const {
  size_t n = slot_chunk_.size;
  for (const Chunk& c : blocks_) n += c.size;
  for (const Chunk& c : spare_) n += c.size;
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

uint32_t DistinctTable::store(std::string_view text) {
  const bool is_long = text.size() >= kLongLen;
  const size_t header = is_long ? 12 : 4;
  const size_t need = (header + text.size() + 7) & ~size_t{7};
  size_t block;
  size_t offset;
  if (open_block_ != SIZE_MAX && need <= blocks_[open_block_].cap - block_used_) {
    block = open_block_;
    offset = block_used_;
    block_used_ += need;
  } else {
    if (blocks_.size() >= kMaxBlocks) {
      // 4095 blocks of up to 8 MiB: no field of a file that fits in memory
      // comes near; past that it is the same as memory running out.
      throw std::bad_alloc();
    }
    // Blocks grow with the field's distinct bytes, so that fields with few
    // values stay small and large ones make few blocks; a text too large
    // even for the largest block gets a block of its own.
    while (next_block_ < kMaxBlockBytes && need > next_block_ / 4) next_block_ *= 2;
    if (need > next_block_ / 4) {
      blocks_.push_back(allocate(need, /*zeroed=*/false));
      block = blocks_.size() - 1;
      offset = 0;
    } else {
      if (!spare_.empty() && spare_.back().cap >= need) {
        blocks_.push_back(spare_.back());
        spare_.pop_back();
      } else {
        blocks_.push_back(allocate(next_block_, /*zeroed=*/false));
      }
      block = open_block_ = blocks_.size() - 1;
      offset = 0;
      block_used_ = need;
      if (next_block_ < kMaxBlockBytes) next_block_ *= 2;
    }
  }
  char* p = blocks_[block].data + offset;
  uint32_t len32 = is_long ? kLongLen : static_cast<uint32_t>(text.size());
  std::memcpy(p, &len32, 4);
  if (is_long) {
    uint64_t len = text.size();
    std::memcpy(p + 4, &len, 8);
  }
  std::memcpy(p + header, text.data(), text.size());
  return static_cast<uint32_t>(((block + 1) << kUnitBits) | (offset >> 3));
}

void DistinctTable::Add(std::string_view text, uint64_t hash) {
  // The low 32 bits are both the stored tag and the home slot, so growing
  // the index never has to read the texts again.
  const uint32_t tag = static_cast<uint32_t>(hash);
  size_t i = tag & mask_;
  for (;;) {
    Slot& s = slots_[i];
    if (s.ref == 0) break;
    if (s.tag == tag) {
      char* e = entry(s.ref);
      uint32_t head;
      std::memcpy(&head, e, 4);
      uint32_t len32 = head & ~kRepeatBit;
      bool same;
      if (len32 == kLongLen) {
        uint64_t len;
        std::memcpy(&len, e + 4, 8);
        same = len == text.size() && std::memcmp(e + 12, text.data(), text.size()) == 0;
      } else {
        same = len32 == text.size() && std::memcmp(e + 4, text.data(), text.size()) == 0;
      }
      if (same) {
        if ((head & kRepeatBit) == 0) {
          head |= kRepeatBit;
          std::memcpy(e, &head, 4);
          --once_;
        }
        return;
      }
    }
    i = (i + 1) & mask_;
  }
  slots_[i] = Slot{tag, store(text)};
  ++size_;
  ++once_;
  if (static_cast<size_t>(size_) * 4 > (mask_ + 1) * 3) grow();
}

void DistinctTable::AddMany(const std::string_view* texts, size_t n) {
  uint64_t hashes[kBatch];
  while (n > 0) {
    size_t k = n < kBatch ? n : kBatch;
    for (size_t j = 0; j < k; ++j) {
      hashes[j] = Hash(texts[j]);
      __builtin_prefetch(&slots_[static_cast<uint32_t>(hashes[j]) & mask_]);
    }
    for (size_t j = 0; j < k; ++j) Add(texts[j], hashes[j]);
    texts += k;
    n -= k;
  }
}

void DistinctTable::grow() {
  size_t old_count = mask_ + 1;
  Chunk old_chunk = slot_chunk_;
  Slot* old = slots_;
  size_t count = old_count * 2;
  slot_chunk_ = allocate(count * sizeof(Slot), /*zeroed=*/true);
  slots_ = reinterpret_cast<Slot*>(slot_chunk_.data);
  mask_ = count - 1;
  constexpr size_t kAhead = 16;
  for (size_t k = 0; k < old_count; ++k) {
    if (k + kAhead < old_count && old[k + kAhead].ref != 0) {
      __builtin_prefetch(&slots_[old[k + kAhead].tag & mask_], 1);
    }
    const Slot& s = old[k];
    if (s.ref == 0) continue;
    size_t i = s.tag & mask_;
    while (slots_[i].ref != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
  if (old_chunk.size >= kHugePage && old_chunk.cap >= next_block_ / 2) {
    spare_.push_back(old_chunk);
  } else {
    release(old_chunk);
  }
}

}  // namespace ostcli::detect
