#include "profile/client_from_profile.h"

#include <string>

#include <gtest/gtest.h>

namespace ostcli::profile {
namespace {

TEST(ClientFromProfileTest, MissingProjectOrCollection) {
  struct Case {
    Profile p;
    std::string want;
  } cases[] = {
      {Profile{}, "project not set"},
      {Profile{"e", "", "c", "k", "s", ""}, "project not set"},
      {Profile{"e", "p", "", "k", "s", ""}, "collection not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ProfileClient pc = ClientFromProfile(c.p);
    ASSERT_TRUE(pc.error.has_value());
    EXPECT_EQ(pc.error->Text(), c.want);
    EXPECT_EQ(pc.client, nullptr);
    ASSERT_TRUE(pc.close);
    pc.close();  // a failed build closes nothing and reports nothing
  }
}

}  // namespace
}  // namespace ostcli::profile
