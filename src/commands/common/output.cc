#include "commands/common/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/os_error.h"

namespace ostcli::commands {

Status WriteAll(std::ostream& out, std::string_view text, std::string_view name) {
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    int err = errno != 0 ? errno : EIO;
    out.clear();
    return Error::New(util::PathErrorText("write", name, err));
  }
  return Ok();
}

Result<OutFile> OutFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::New(util::PathErrorText("open", path, errno));
  return OutFile(fd, path);
}

OutFile::OutFile(OutFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status OutFile::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(util::PathErrorText("write", path_, errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status OutFile::Close() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error::New(util::PathErrorText("close", path_, errno));
  return Ok();
}

}  // namespace ostcli::commands
