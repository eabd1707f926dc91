/*
 * Checks the exact text of log lines with the sink, the clock and the time zone fixed, and checks
 * the fatal path in a child process that writes to the real standard error.
 */
#include "util/std_log.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostcli::util {
namespace {

class StdLogTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Australia/Sydney", 1);
    tzset();
    // The sink holds this fixture's address, so TearDown must take it out before the fixture is
    // destroyed.
    SetLogSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
    // 2021-03-04 05:06:07 UTC is 16:06:07 in Sydney (daylight time).
    SetLogClockForTest([] { return std::time_t{1614834367}; });
  }
  void TearDown() override {
    SetLogSinkForTest(nullptr);
    SetLogClockForTest(nullptr);
    unsetenv("TZ");
    tzset();
  }
  std::vector<std::string> lines_;
};

TEST_F(StdLogTest, LocalTimePrefixAndOneNewline) {
  LogPrint("plain");
  LogPrint("ends with newline\n");
  LogPrint("");
  Logf("imported %d records, %s", 1000, "ok");
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[0], "2021/03/04 16:06:07 plain\n");
  EXPECT_EQ(lines_[1], "2021/03/04 16:06:07 ends with newline\n");
  EXPECT_EQ(lines_[2], "2021/03/04 16:06:07 \n");
  EXPECT_EQ(lines_[3], "2021/03/04 16:06:07 imported 1000 records, ok\n");
}

TEST(StdLogDeathTest, FatalLogsAndExitsOne) {
  // Runs without the fixture, whose sink would keep the line from standard error, where the
  // pattern is matched. The clock is real here, so the pattern accepts any digits in the date and
  // time.
  EXPECT_EXIT(Fatalf("could not print: %s", "boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} could not print: boom\n$");
}

}  // namespace
}  // namespace ostcli::util
