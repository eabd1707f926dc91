#include "util/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace ostcli::util {
namespace {

// The first draw waits a little, so that short runs never flash a line;
// then the line is redrawn a few times a second.
constexpr std::chrono::milliseconds kFirstDraw{300};
constexpr std::chrono::milliseconds kRedraw{200};

struct Shared {
  std::mutex mu;
  int fd = -1;         // the live line's terminal; -1 when none is live
  bool shown = false;  // text of the line is on the terminal
};

Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that cannot be written shows nothing
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Carriage return, then clear to the end of the line.
constexpr std::string_view kErase = "\r\x1b[K";

void eraseLocked(Shared& s) {
  if (!s.shown) return;
  writeAll(s.fd, kErase);
  s.shown = false;
}

std::string duration(double seconds) {
  auto s = static_cast<uint64_t>(seconds + 0.5);
  if (s < 60) return absl::StrCat(s, "s");
  if (s < 3600) return absl::StrFormat("%dm%02ds", s / 60, s % 60);
  return absl::StrFormat("%dh%02dm", s / 3600, s / 60 % 60);
}

}  // namespace

ProgressLine::ProgressLine(int fd, std::string unit) : fd_(fd), unit_(std::move(unit)) {
  if (fd < 0 || ::isatty(fd) != 1) return;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.fd >= 0) return;
  s.fd = fd;
  live_ = true;
  start_ = Clock::now();
  next_ = start_ + kFirstDraw;
}

ProgressLine::~ProgressLine() {
  if (!live_) return;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  eraseLocked(s);
  s.fd = -1;
}

bool ProgressLine::Due() {
  if (!live_) return false;
  // The clock is read every 16th question only.
  if ((++asked_ & 15) != 0) return false;
  return Clock::now() >= next_;
}

std::string ProgressLine::Format(const std::string& unit, uint64_t count, uint64_t failed, double share,
                                 std::chrono::duration<double> elapsed) {
  const double secs = elapsed.count();
  std::string text = absl::StrCat(count, " ", unit);
  if (secs > 0) absl::StrAppend(&text, "  ", static_cast<uint64_t>(count / secs + 0.5), " ", unit, "/s");
  if (failed > 0) absl::StrAppend(&text, "  ", failed, " failed");
  if (share >= 0 && share <= 1) {
    absl::StrAppend(&text, "  ", static_cast<int>(share * 100), "% read");
    if (share > 0 && secs > 0) absl::StrAppend(&text, "  ", duration(secs * (1 - share) / share), " left");
  }
  return text;
}

void ProgressLine::Show(uint64_t count, uint64_t failed, double share) {
  if (!live_) return;
  const Clock::time_point now = Clock::now();
  next_ = now + kRedraw;
  std::string text = Format(unit_, count, failed, share, now - start_);
  // Never wider than the terminal: a wrapped line could not be erased.
  struct winsize ws {};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && text.size() >= ws.ws_col) {
    text.resize(ws.ws_col - 1);
  }
  std::string out;
  out.reserve(text.size() + 8);
  absl::StrAppend(&out, "\r", text, "\x1b[K");
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  writeAll(fd_, out);
  s.shown = true;
}

void EraseProgressLine() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  eraseLocked(s);
}

}  // namespace ostcli::util
