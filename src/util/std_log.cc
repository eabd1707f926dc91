/*
 * Builds a timestamped line and hands it, under one process-wide mutex, either to a test sink or
 * to standard error. The sink and the clock live beside that mutex in the shared state, and fatal
 * messages take the same path before the process exits.
 */
#include "util/std_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/progress_line.h"

namespace ostcli::util {
namespace {

struct LogState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
  std::function<std::time_t()> clock;
};

LogState& state() {
  // Never deleted, so that logging from static destructors at exit still finds a live mutex.
  static LogState* s = new LogState();
  return *s;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log
    // write may take only part of the line; the loop then sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return absl::StrFormat("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogPrint(std::string_view msg) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string line = LogPrefix(s.clock ? s.clock() : std::time(nullptr));
  line.append(msg);
  // The prefix is never empty, so back() is valid even for an empty msg.
  if (line.back() != '\n') line.push_back('\n');
  if (s.sink) {
    // Runs with the mutex held, so a sink must not log.
    s.sink(line);
    return;
  }
  // Standard error is unbuffered; one write keeps lines of concurrent
  // workers apart. A progress line on the terminal goes first.
  EraseProgressLine();
  writeAll(STDERR_FILENO, line);
}

void Fatal(std::string_view msg) {
  LogPrint(msg);
  std::fflush(stdout);
  std::exit(1);
}

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().sink = std::move(sink);
}

void SetLogClockForTest(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().clock = std::move(clock);
}

}  // namespace ostcli::util
