#pragma once
// ProgressLine: one live status line on a terminal for the long commands
// (import, export, schema detection): count, rate, failures and, for a file,
// the share read and the time left, redrawn in place a few times a second:
//
//   12000 rows  4100 rows/s  3 failed  45% read  6s left
//
// It is drawn only when the descriptor is a terminal; on a pipe or a file
// every call does nothing, so redirected output is what it always was. The
// line is erased before any other line is written: the standard log and
// WriteAll (commands/common/output.h) call EraseProgressLine first, so log
// lines and errors appear whole and in order, and the next update draws
// the line again below them. The destructor erases it for good.
//
//   util::ProgressLine progress(STDERR_FILENO, "rows");
//   while (reader->Row(&row)) {
//     ...
//     if (progress.Due()) progress.Show(rows, failed, source.Share());
//   }
//
// Thread rule: one thread updates a line; EraseProgressLine is safe from
// any thread. At most one line is live at a time (a second one stays dark).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostcli::util {

class ProgressLine {
 public:
  // unit names what is counted ("rows", "records"). Live only when fd is a
  // terminal and no other line is live.
  ProgressLine(int fd, std::string unit);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool live() const { return live_; }
  // True when the line should be drawn again: live, and a short while has
  // passed since the start or the last draw. Cheap enough to ask per row.
  bool Due();
  // Draws the line: count done, failures (left out when 0) and, when share
  // is between 0 and 1, the share of the input read and the time left.
  void Show(uint64_t count, uint64_t failed, double share = -1);

  // The text Show draws, after `elapsed` of work.
  static std::string Format(const std::string& unit, uint64_t count, uint64_t failed, double share,
                            std::chrono::duration<double> elapsed);

 private:
  using Clock = std::chrono::steady_clock;
  const int fd_;
  const std::string unit_;
  bool live_ = false;
  Clock::time_point start_;
  Clock::time_point next_;
  uint32_t asked_ = 0;
};

// Erases the live progress line, if one is shown, before another line is
// written to the terminal.
void EraseProgressLine();

}  // namespace ostcli::util
