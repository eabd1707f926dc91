#pragma once
// InputBuffer: a growable window over a ByteSource, shared by the readers
// that split their input themselves (CSV, TSV/pipe lines, JSON values).
//
// One UTF-8 byte order mark at the very start of the input is dropped here,
// for every format: it is not part of the first field's name nor a JSON
// token.
//
// Data lives in [begin, end) of one contiguous block, always followed by a
// NUL byte and some padding so that parsers may look one byte (or one SIMD
// word) past the end. Fill() keeps the unconsumed bytes, moving them to the
// front, and grows the block only when they fill it.
//
// Thread rule: one thread at a time.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include <sys/mman.h>

#include "readers/byte_source.h"
#include "util/result.h"

namespace ostcli::readers::internal {

class InputBuffer {
 public:
  static constexpr size_t kPadding = 64;

  InputBuffer(ByteSource* source, size_t initial_capacity)
      : source_(source), cap_(initial_capacity), data_(allocate(initial_capacity + kPadding)) {
    data_[0] = '\0';
  }

  const char* begin() const { return data_.get() + begin_; }
  // For parsers that rewrite bytes they have consumed (in-place parsing).
  char* mutable_begin() { return data_.get() + begin_; }
  const char* end() const { return data_.get() + end_; }
  size_t size() const { return end_ - begin_; }
  void Consume(size_t n) { begin_ += n; }
  // Steps back over n consumed bytes. REQUIRES: no Fill since they were
  // consumed (Fill drops consumed bytes).
  void Rewind(size_t n) { begin_ -= n; }
  // True once the source reported its end or an error; no more bytes come.
  bool done() const { return eof_ || error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  // Bytes consumed from the start of the input up to begin().
  size_t offset() const { return base_ + begin_; }

  // Makes room for n more bytes after end() at once.
  void Reserve(size_t n) {
    if (end_ - begin_ + n > cap_) Grow(end_ - begin_ + n);
  }
  ByteSource* source() const { return source_; }

  // Reads more bytes after end(). With fill_all, keeps reading until the
  // block is full or the source ends (a parser that must re-parse a value
  // from its start wants much more, not one more chunk). Returns false when
  // nothing could be added (end of input or a read error).
  bool Fill(bool fill_all = false) {
    if (done()) return false;
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      base_ += begin_;
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_) Grow(cap_ * 2);
    bool added = false;
    while (end_ < cap_) {
      Result<size_t> got = source_->Read(data_.get() + end_, cap_ - end_);
      if (!got.ok()) {
        error_ = got.error();
        break;
      }
      if (*got == 0) {
        eof_ = true;
        break;
      }
      end_ += *got;
      added = true;
      if (!fill_all && !bomUndecided()) break;
    }
    data_[end_] = '\0';
    if (!bom_checked_ && !bomUndecided()) {
      bom_checked_ = true;
      if (base_ + begin_ == 0 && end_ - begin_ >= 3 && std::memcmp(data_.get() + begin_, kBom, 3) == 0) begin_ += 3;
    }
    return added;
  }

 private:
  void Grow(size_t cap) {
    Block bigger = allocate(cap + kPadding);
    std::memcpy(bigger.get(), data_.get() + begin_, end_ - begin_);
    base_ += begin_;
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(bigger);
    cap_ = cap;
  }

  static constexpr char kBom[] = "\xEF\xBB\xBF";

  // True while the input so far is a proper prefix of a byte order mark:
  // one more read decides.
  bool bomUndecided() const {
    if (bom_checked_ || base_ + begin_ != 0 || done()) return false;
    size_t n = end_ - begin_;
    return n < 3 && std::memcmp(data_.get() + begin_, kBom, n) == 0;
  }

  ByteSource* source_;
  size_t cap_;
  // Blocks of whole inputs (a JSON array is kept whole) come straight from
  // the system in huge pages: a few hundred page faults instead of one per
  // 4 KiB, and the memory goes back when the reader ends.
  static constexpr size_t kMapped = size_t{8} << 20;
  struct Release {
    size_t size = 0;  // mapped bytes, 0 for the heap
    void operator()(char* p) const {
      if (size > 0) {
        munmap(p, size);
      } else {
        delete[] p;
      }
    }
  };
  using Block = std::unique_ptr<char[], Release>;
  static Block allocate(size_t bytes) {
    if (bytes >= kMapped) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      madvise(p, bytes, MADV_HUGEPAGE);
      return Block(static_cast<char*>(p), Release{bytes});
    }
    return Block(new char[bytes], Release{});
  }

  Block data_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t base_ = 0;
  bool eof_ = false;
  bool bom_checked_ = false;
  std::optional<Error> error_;
};

}  // namespace ostcli::readers::internal
