/*
 * Writes command output straight to a stream or descriptor, or through a temporary file renamed
 * over its target. ReplacingFile::Create picks the route: with a non-empty temporary path Commit
 * renames and Discard unlinks, while an empty one means the target itself is being written. Either
 * call ends the output, and the destructor discards if neither ran. Process-wide slots tell a
 * signal handler which temporary paths to unlink.
 */
#include "commands/common/output.h"

#include <fcntl.h>
#include <signal.h>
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
  // Stream operations need not set errno, so a stale value is cleared first, and a failure that
  // leaves it at 0 is reported as EIO.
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
  // Cleared before the close is tried, so that after a failure neither a second Close nor the
  // destructor closes a number that may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return Error::New(util::PathErrorText("close", path_, errno));
  return Ok();
}

namespace {

// "/out.json" gives "/", "a/out.json" gives "a" and "out.json" gives ".".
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

// Temporary files of the outputs under way, removed when an interrupt or a
// termination signal ends the process, so that no half-written export is
// left beside its target. Slots hold paths the handler can read without
// locking: a slot is filled before it is published and emptied after.
constexpr int kTempSlots = 8;
constexpr size_t kTempPathMax = PATH_MAX;
char temp_paths[kTempSlots][kTempPathMax];
std::atomic<bool> temp_used[kTempSlots];

// Makes only system calls that POSIX permits in a signal handler. Restoring the default action
// before raising the signal again lets the parent process see a death by that signal.
extern "C" void removeTempsAndDie(int sig) {
  for (int i = 0; i < kTempSlots; ++i) {
    if (temp_used[i].load()) ::unlink(temp_paths[i]);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installTempCleanup() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the process ignores stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = removeTempsAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

int registerTemp(const std::string& path) {
  // The path needs one more byte for its terminator. A result of -1, also given when every slot is
  // taken, does not stop Create; the file is just not known to the signal handler.
  if (path.size() >= kTempPathMax) return -1;
  for (int i = 0; i < kTempSlots; ++i) {
    if (temp_used[i].load()) continue;
    std::memcpy(temp_paths[i], path.c_str(), path.size() + 1);
    temp_used[i].store(true);
    return i;
  }
  return -1;
}

void unregisterTemp(int slot) {
  if (slot >= 0) temp_used[slot].store(false);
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
      // A link that does not resolve is opened in place, so that O_CREAT can make the file it
      // names. On success, stat replaces the link's own mode in st with that of the real file,
      // which the checks below rely on.
      if (::realpath(path.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0) {
        OSTCLI_TRY(OutFile f, OutFile::Create(path));
        return ReplacingFile(std::move(f), path, "", true);
      }
      target = resolved;
    }
    existed = true;
    // A file that may not be written is not replaced either.
    if (::access(target.c_str(), W_OK) != 0) return Error::New(util::PathErrorText("open", path, errno));
    if (!S_ISREG(st.st_mode)) {
      OSTCLI_TRY(OutFile f, OutFile::Create(path));
      return ReplacingFile(std::move(f), path, "", true);
    }
  }

  static std::atomic<unsigned> counter{0};
  const std::string dir = dirOf(target);
  for (int attempt = 0;; ++attempt) {
    // The process id and counter keep names apart: for out.json, process 42 first tries
    // "./.out.json.tmp42-0". O_EXCL refuses a name already taken, and the retry draws the next
    // number.
    std::string temp = dir + "/." + baseOf(target) + ".tmp" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1));
    installTempCleanup();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // fchmod is not subject to the umask: a replaced file of mode 0664 keeps it under umask 022,
      // where open alone would give 0644.
      if (existed) ::fchmod(fd, st.st_mode & 07777);
      ReplacingFile out(OutFile(fd, path), target, temp, existed);
      out.slot_ = registerTemp(temp);
      return out;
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
      done_(other.done_),
      slot_(other.slot_) {
  // Marks the source as finished, so that its destructor neither unlinks the temporary file nor
  // frees the slot now held here.
  other.done_ = true;
  other.slot_ = -1;
}

ReplacingFile::~ReplacingFile() {
  if (!done_) Discard();
}

Status ReplacingFile::Write(std::string_view text) { return file_.Write(text); }

Status ReplacingFile::Commit() {
  done_ = true;
  Status closed = file_.Close();
  if (temp_.empty()) return closed;
  Status st = closed;
  // A failed close can mean lost data, so the rename is then skipped and the target keeps its old
  // content.
  if (st.ok() && ::rename(temp_.c_str(), target_.c_str()) != 0) {
    st = Error::New("rename " + temp_ + " " + target_ + ": " + util::OsErrorText(errno));
  }
  if (!st.ok()) ::unlink(temp_.c_str());
  // Only now: an interrupt before this point removes the temporary file.
  unregisterTemp(slot_);
  slot_ = -1;
  return st;
}

void ReplacingFile::Discard() {
  done_ = true;
  (void)file_.Close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  unregisterTemp(slot_);
  slot_ = -1;
}

}  // namespace ostcli::commands
