/*
 * Supplies bytes from descriptors, from memory and from a replay buffer under one rule: a Read
 * that returns 0 has reached the end. The two descriptor sources share readFd, which retries
 * interrupted reads. RewindableSource records what passes through it until Rewind, then replays
 * those bytes and carries on with its inner source.
 */
#include "readers/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/os_error.h"


namespace ostcli::readers {

namespace {

Result<size_t> readFd(int fd, char* buf, size_t n, std::string_view name) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return util::PathError("read", name, errno);
  }
}

}  // namespace

const Error& EndOfInput() {
  // Allocated once and not freed, so the reference stays valid while other statics are destroyed
  // at exit.
  static const Error* const kEof = new Error(Error::New("EOF"));
  return *kEof;
}

Result<size_t> FdSource::Read(char* buf, size_t n) { return readFd(fd_, buf, n, name_); }

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::PathError("open", path, errno);
  return std::unique_ptr<FileSource>(new FileSource(fd, path));
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileSource::Read(char* buf, size_t n) {
  if (fd_ < 0) return Error::New("read " + path_ + ": file already closed");
  return readFd(fd_, buf, n, path_);
}

std::optional<size_t> FileSource::SizeHint() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Moving by 0 just asks for the position: at offset 30 of a 100-byte file the hint is 70.
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0 || pos > st.st_size) return std::nullopt;
  return static_cast<size_t>(st.st_size - pos);
}

Status FileSource::Close() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; retrying
  // could close a descriptor another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return util::PathError("close", path_, errno);
  return Ok();
}

Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t take = std::min({n, data_.size() - pos_, max_chunk_});
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<size_t> RewindableSource::Read(char* buf, size_t n) {
  if (!rewound_) {
    OSTCLI_TRY(size_t got, inner_->Read(buf, n));
    kept_.append(buf, got);
    return got;
  }
  // A replay read stops at the end of kept_ even when n asks for more: 10 kept bytes read with n =
  // 4 come as 4, 4 and 2. The memory is then released.
  if (pos_ < kept_.size()) {
    size_t take = std::min(n, kept_.size() - pos_);
    std::memcpy(buf, kept_.data() + pos_, take);
    pos_ += take;
    if (pos_ == kept_.size()) {
      kept_.clear();
      kept_.shrink_to_fit();
      pos_ = 0;
    }
    return take;
  }
  return inner_->Read(buf, n);
}

std::optional<size_t> RewindableSource::SizeHint() const {
  std::optional<size_t> left = inner_->SizeHint();
  if (!left || !rewound_) return left;
  // Bytes not yet replayed have already left inner_, so they are added to its count.
  return *left + (kept_.size() - pos_);
}

}  // namespace ostcli::readers
