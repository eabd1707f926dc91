#include "detect/distinct_table.h"

#include <cstring>

namespace ostcli::detect {
namespace {

constexpr size_t kBlockSize = size_t{4} << 20;
constexpr size_t kInitialSlots = 64;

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

DistinctTable::DistinctTable() : slots_(kInitialSlots, Slot{nullptr, 0, 0}), mask_(kInitialSlots - 1) {}
DistinctTable::DistinctTable(DistinctTable&&) noexcept = default;
DistinctTable& DistinctTable::operator=(DistinctTable&&) noexcept = default;
DistinctTable::~DistinctTable() = default;

// A multiply-mix hash over 16-byte steps: fast on the short texts that
// make up most fields, and well spread in the low and high bits alike.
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

const char* DistinctTable::store(std::string_view text) {
  bool is_long = text.size() >= kLongLen;
  size_t need = text.size() + (is_long ? 8 : 0);
  if (need > block_left_) {
    if (need > kBlockSize / 4) {
      // A large text gets a block of its own, so the open block keeps its room.
      blocks_.emplace_back(new char[need]);
      char* p = blocks_.back().get();
      if (is_long) {
        uint64_t len = text.size();
        std::memcpy(p, &len, 8);
      }
      std::memcpy(p + (is_long ? 8 : 0), text.data(), text.size());
      return p;
    }
    blocks_.emplace_back(new char[kBlockSize]);
    block_pos_ = blocks_.back().get();
    block_left_ = kBlockSize;
  }
  char* p = block_pos_;
  std::memcpy(p, text.data(), text.size());
  block_pos_ += need;
  block_left_ -= need;
  return p;
}

void DistinctTable::Add(std::string_view text, uint64_t hash) {
  // The low 32 bits are both the stored tag and the home slot, so growing
  // the index never has to read the texts again.
  const uint32_t tag = static_cast<uint32_t>(hash);
  const bool is_long = text.size() >= kLongLen;
  const uint32_t len = is_long ? kLongLen : static_cast<uint32_t>(text.size());
  size_t i = tag & mask_;
  for (;;) {
    Slot& s = slots_[i];
    if (s.data == nullptr) break;
    if (s.hash == tag && (s.len & ~kRepeatBit) == len) {
      bool same;
      if (is_long) {
        uint64_t stored;
        std::memcpy(&stored, s.data, 8);
        same = stored == text.size() && std::memcmp(s.data + 8, text.data(), text.size()) == 0;
      } else {
        same = std::memcmp(s.data, text.data(), text.size()) == 0;
      }
      if (same) {
        if ((s.len & kRepeatBit) == 0) {
          s.len |= kRepeatBit;
          --once_;
        }
        return;
      }
    }
    i = (i + 1) & mask_;
  }
  // An empty text never reaches detection's tables, but keep it countable:
  // its slot needs a non-null pointer.
  static const char kEmpty[1] = {0};
  const char* data = text.empty() ? kEmpty : store(text);
  slots_[i] = Slot{data, tag, len};
  ++size_;
  ++once_;
  if (static_cast<size_t>(size_) * 4 > slots_.size() * 3) grow();
}

void DistinctTable::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(old.size() * 2, Slot{nullptr, 0, 0});
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.data == nullptr) continue;
    size_t i = s.hash & mask_;
    while (slots_[i].data != nullptr) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace ostcli::detect
