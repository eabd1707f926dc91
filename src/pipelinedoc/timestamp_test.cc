/*
 * Checks ParseYamlTimestamp with the kYaml11 forms, first on spellings that must give an exact
 * instant, fraction and offset, then on texts it must refuse. The accepted cases are variations on
 * one instant, kT; the date alone takes the time of day off it to reach midnight.
 */
#include "pipelinedoc/timestamp.h"

#include <gtest/gtest.h>

namespace ostcli::pipelinedoc {
namespace {

// 2024-03-05T14:07:09Z
constexpr int64_t kT = 1709647629;

TEST(TimestampTest, ParseYaml11Forms) {
  struct {
    const char* text;
    Timestamp want;
  } cases[] = {
      {"2024-03-05T14:07:09Z", {kT, 0, 0}},
      {"2024-03-05t14:07:09.25Z", {kT, 250000000, 0}},
      {"2024-03-05 14:07:09", {kT, 0, 0}},  // no zone: UTC
      {"2024-03-05  \t14:07:09.5", {kT, 500000000, 0}},
      {"2024-3-5T14:07:09Z", {kT, 0, 0}},
      {"2024-03-05T16:07:09+02:00", {kT, 0, 7200}},
      {"2024-03-05 09:07:09.10 -5", {kT, 100000000, -18000}},
      {"2024-03-05T14:07:09.1234567891Z", {kT, 123456789, 0}},
      {"2024-03-05", {kT - 14 * 3600 - 7 * 60 - 9, 0, 0}},
  };
  for (const auto& c : cases) {
    auto t = ParseYamlTimestamp(c.text, TimestampForms::kYaml11);
    // Ends the test when there is no value, because the next line dereferences it.
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // These cover calendar and clock ranges, missing seconds, a short year, trailing text, a zone
  // hour above 23 and a wrong separator.
  for (const char* bad : {"2024-13-01", "2024-02-30", "2024-03-05T24:00:00Z", "2024-03-05T14:07",
                          "24-03-05", "2024-03-05T14:07:09Zx", "2024-03-05T14:07:09+25:00",
                          "2024-03-05X14:07:09"}) {
    EXPECT_FALSE(ParseYamlTimestamp(bad, TimestampForms::kYaml11).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ostcli::pipelinedoc
