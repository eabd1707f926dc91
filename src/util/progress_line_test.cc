/*
 * Checks the progress text through the static Format, without a terminal, and the silence of a
 * line opened on a pipe.
 */
#include "util/progress_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostcli::util {
namespace {

TEST(ProgressLineTest, TextOfCountsRatesAndTimeLeft) {
  using S = std::chrono::duration<double>;
  // Time left is secs * (1 - share) / share: 10 * 0.75 / 0.25 gives 30s, and 100 * 0.99 / 0.01
  // gives 9900 s, or 2h45m.
  struct Case {
    uint64_t count, failed;
    double share, secs;
    const char* want;
  } cases[] = {
      {12000, 0, -1, 3, "12000 rows  4000 rows/s"},
      {12000, 3, -1, 3, "12000 rows  4000 rows/s  3 failed"},
      {500, 0, 0.25, 10, "500 rows  50 rows/s  25% read  30s left"},
      {500, 1, 0.01, 100, "500 rows  5 rows/s  1 failed  1% read  2h45m left"},
      {0, 0, 0, 0, "0 rows  0% read"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressLine::Format("rows", c.count, c.failed, c.share, S(c.secs)), c.want);
  }
}

TEST(ProgressLineTest, DarkWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressLine line(fds[1], "rows");
    EXPECT_FALSE(line.live());
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(line.Due());
    line.Show(1, 0);
    EraseProgressLine();
  }
  ::close(fds[1]);
  char buf[8];
  // The write end is closed by now, so an empty pipe reads as 0 instead of blocking.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);  // nothing was written
  ::close(fds[0]);
}

}  // namespace
}  // namespace ostcli::util
