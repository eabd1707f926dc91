#include "pipelinedoc/timestamp.h"

#include <gtest/gtest.h>

namespace ostcli::pipelinedoc {
namespace {

// 2024-03-05T14:07:09Z
constexpr int64_t kT = 1709647629;

TEST(TimestampTest, FormatRFC3339) {
  struct {
    Timestamp t;
    const char* want;
  } cases[] = {
      {{kT, 0, 0}, "2024-03-05T14:07:09Z"},
      {{kT, 500000000, 0}, "2024-03-05T14:07:09.5Z"},
      {{kT, 1, 0}, "2024-03-05T14:07:09.000000001Z"},
      {{kT, 123456789, 2 * 3600}, "2024-03-05T16:07:09.123456789+02:00"},
      {{kT, 0, -(5 * 3600 + 30 * 60)}, "2024-03-05T08:37:09-05:30"},
      {{-62135596800, 0, 0}, "0001-01-01T00:00:00Z"},
      {{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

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
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (const char* bad : {"2024-13-01", "2024-02-30", "2024-03-05T24:00:00Z", "2024-03-05T14:07",
                          "24-03-05", "2024-03-05T14:07:09Zx", "2024-03-05T14:07:09+25:00",
                          "2024-03-05X14:07:09"}) {
    EXPECT_FALSE(ParseYamlTimestamp(bad, TimestampForms::kYaml11).has_value()) << bad;
  }
}

TEST(TimestampTest, ParseRFC3339IsStrict) {
  auto t = ParseRFC3339("2024-03-05T16:07:09.5+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (Timestamp{kT, 500000000, 7200}));
  for (const char* bad : {"2024-03-05 14:07:09Z", "2024-03-05t14:07:09Z", "2024-03-05T14:07:09",
                          "2024-3-05T14:07:09Z", "2024-03-05", "2024-03-05T14:07:09.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ostcli::pipelinedoc
