#pragma once
// The standard log, as Go's log package writes it: each message on its own
// line on standard error, headed by the local date and time
// ("2006/01/02 15:04:05 "). It carries progress and totals of the batch
// commands, the connection's close error, and the fatal messages that end
// the process with status 1.
//
//   util::Logf("imported %d records", n);
//   util::Fatal("could not print pipeline: %v", err.Text());
//
// Thread rule: safe from any thread; a line is written whole, in one write.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <absl/strings/str_format.h>

namespace ostcli::util {

// Writes "YYYY/MM/DD HH:MM:SS msg" and a newline (none is added when msg
// already ends with one).
void LogPrint(std::string_view msg);

template <typename... Args>
void Logf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  LogPrint(absl::StrFormat(format, args...));
}

// Logs msg, flushes standard output, and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view msg);

template <typename... Args>
[[noreturn]] void Fatalf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Fatal(absl::StrFormat(format, args...));
}

// Tests: capture the log lines and fix the clock. Passing nullptr restores
// standard error and the system clock.
void SetLogSinkForTest(std::function<void(std::string_view line)> sink);
void SetLogClockForTest(std::function<std::time_t()> clock);

// The header "YYYY/MM/DD HH:MM:SS " of time t in the local zone.
std::string LogPrefix(std::time_t t);

}  // namespace ostcli::util
