#pragma once
// ByteSource: the byte stream a reader reads from. Readers take a source,
// never a path, so that tests feed them from memory and the detect command
// can feed them a download.
//
// Implementations here: FileSource (opens a path, owns the descriptor),
// FdSource (a borrowed descriptor, e.g. standard input) and StringSource
// (bytes in memory).
//
// Thread rule: one thread at a time per source.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace ostcli::readers {

// The error of an input that ended where more was needed (an empty CSV
// file, a feed without entries' root): its text is "EOF". Compare with Is().
const Error& EndOfInput();

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf; 0 means the end of the input. Blocks until
  // at least one byte, the end or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // How many bytes are left, when the source knows (a regular file); lets a
  // reader that keeps the whole input allocate once.
  virtual std::optional<size_t> SizeHint() const { return std::nullopt; }
};

// Passes a borrowed source through, counting the bytes taken from it (for
// the share of a file read so far).
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(ByteSource* in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> got = in_->Read(buf, n);
    if (got.ok()) read_ += *got;
    return got;
  }
  std::optional<size_t> SizeHint() const override { return in_->SizeHint(); }
  uint64_t read() const { return read_; }

 private:
  ByteSource* in_;
  uint64_t read_ = 0;
};

// Reads a borrowed file descriptor; errors read "read <name>: <reason>".
class FdSource : public ByteSource {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string name_;
};

// Owns the descriptor of an opened file.
class FileSource : public ByteSource {
 public:
  // Errors read "open <path>: <reason>", as the operating system gives it.
  static Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  ~FileSource() override;
  Result<size_t> Read(char* buf, size_t n) override;
  std::optional<size_t> SizeHint() const override;
  // Closes the file; its error reads "close <path>: <reason>". Idempotent.
  Status Close();

 private:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Bytes held in memory, handed out in chunks of at most max_chunk bytes (a
// small max_chunk lets tests cross every buffer boundary).
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, size_t max_chunk = SIZE_MAX)
      : data_(std::move(data)), max_chunk_(max_chunk) {}
  Result<size_t> Read(char* buf, size_t n) override;
  std::optional<size_t> SizeHint() const override { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t max_chunk_;
};

// Hands out again, after Rewind, the bytes read through it: the format of an
// input that can be read only once (a pipe, a FIFO named f.json) is sniffed
// from the same stream its rows are then read from. Only the bytes read
// before Rewind are kept (a sniff reads one buffer or so).
class RewindableSource : public ByteSource {
 public:
  // REQUIRES: inner outlives this.
  explicit RewindableSource(ByteSource* inner) : inner_(inner) {}
  Result<size_t> Read(char* buf, size_t n) override;
  std::optional<size_t> SizeHint() const override;
  // Reads start again at the first byte; nothing more is kept.
  void Rewind() {
    rewound_ = true;
    pos_ = 0;
  }

 private:
  ByteSource* inner_;
  std::string kept_;
  size_t pos_ = 0;
  bool rewound_ = false;
};

}  // namespace ostcli::readers
