#include "commands/common/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/os_error.h"
#include "util/progress_line.h"

namespace ostcli::commands {

Status WriteAll(std::ostream& out, std::string_view text, std::string_view name) {
  // Standard output may share the terminal of a progress line.
  util::EraseProgressLine();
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

namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<ReplacingFile> ReplacingFile::Create(const std::string& path) {
  std::string target = path;
  struct stat st;
  bool existed = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // Replace the file the link names, keeping the link.
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0) {
        OSTCLI_TRY(OutFile f, OutFile::Create(path));
        return ReplacingFile(std::move(f), path, "", true);
      }
      target = resolved;
    }
    existed = true;
    if (!S_ISREG(st.st_mode)) {
      OSTCLI_TRY(OutFile f, OutFile::Create(path));
      return ReplacingFile(std::move(f), path, "", true);
    }
  }

  static std::atomic<unsigned> counter{0};
  const std::string dir = dirOf(target);
  for (int attempt = 0;; ++attempt) {
    std::string temp = dir + "/." + baseOf(target) + ".tmp" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (existed) ::fchmod(fd, st.st_mode & 07777);
      return ReplacingFile(OutFile(fd, path), target, std::move(temp), existed);
    }
    int err = errno;
    if (err == EEXIST && attempt < 100) continue;
    if (existed && (err == EACCES || err == EPERM || err == EROFS)) {
      // A writable file in a folder that takes no new file: in place.
      OSTCLI_TRY(OutFile f, OutFile::Create(path));
      return ReplacingFile(std::move(f), path, "", true);
    }
    return Error::New(util::PathErrorText("open", path, err));
  }
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      existed_(other.existed_),
      done_(other.done_) {
  other.done_ = true;
}

ReplacingFile::~ReplacingFile() {
  if (!done_) Discard();
}

Status ReplacingFile::Write(std::string_view text) { return file_.Write(text); }

Status ReplacingFile::Commit() {
  done_ = true;
  Status closed = file_.Close();
  if (temp_.empty()) return closed;
  if (!closed.ok()) {
    ::unlink(temp_.c_str());
    return closed;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    return Error::New("rename " + temp_ + " " + target_ + ": " + util::OsErrorText(err));
  }
  return Ok();
}

void ReplacingFile::Discard() {
  done_ = true;
  (void)file_.Close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

}  // namespace ostcli::commands
