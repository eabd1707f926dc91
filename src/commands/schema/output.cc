/*
 * Writes text to streams and files, and turns a failure into an error that reads like "open
 * <path>: no such file or directory". Both ways of writing build that text with the same helper. A
 * file is created or emptied, written in as many steps as the system needs, and closed explicitly
 * so that a close error can be reported; the destructor closes what is still open and drops the
 * error.
 */
#include "commands/schema/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostcli::commands::schema {

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // "No such file or directory" -> "no such file or directory"; keep
  // all-capital words such as "I/O" as they are.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

Status WriteAll(std::ostream& out, std::string_view text, std::string_view name) {
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    // A stream can fail without setting errno, which was zeroed above; EIO then stands in.
    int err = errno != 0 ? errno : EIO;
    out.clear();
    return Error::New(PathErrorText("write", name, err));
  }
  return Ok();
}

Result<OutFile> OutFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::New(PathErrorText("open", path, errno));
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
      return Error::New(PathErrorText("write", path_, errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status OutFile::Close() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Cleared before the close, so the destructor does not close the descriptor again.
  fd_ = -1;
  if (::close(fd) != 0) return Error::New(PathErrorText("close", path_, errno));
  return Ok();
}

}  // namespace ostcli::commands::schema
