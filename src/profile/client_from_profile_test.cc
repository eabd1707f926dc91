/*
 * Checks the three outcomes of building a client from a profile: an error for a missing project or
 * collection, a client that is ready without any server, and a close whose failure reaches the
 * log. Profiles are filled by position as endpoint, project, collection, key, secret and token.
 */
#include "profile/client_from_profile.h"

#include <string>

#include <gtest/gtest.h>

#include "client/client.h"
#include "client/settings.h"
#include "util/std_log.h"

namespace ostcli::profile {
namespace {

TEST(ClientFromProfileTest, MissingProjectOrCollection) {
  struct Case {
    // The first row lacks both names and expects the project message, which fixes the order of the
    // two checks.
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

TEST(ClientFromProfileTest, BuildsWithoutConnecting) {
  struct Case {
    const char* name;
    Profile p;
    std::string endpoint;
  } cases[] = {
      {"default endpoint", Profile{"", "p", "c", "k", "s", ""}, std::string(client::DefaultEndpoint())},
      {"own endpoint", Profile{"127.0.0.1:1", "p", "c", "k", "s", ""}, "127.0.0.1:1"},
      // Without a complete key, or with a token, the client has no
      // credentials, and is built all the same.
      {"key without secret", Profile{"", "p", "c", "k", "", ""}, std::string(client::DefaultEndpoint())},
      {"token", Profile{"", "p", "c", "k", "s", "t"}, std::string(client::DefaultEndpoint())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileClient pc = ClientFromProfile(c.p);
    // The message after << is evaluated only when the assertion fails, so the empty error is not
    // dereferenced on success.
    ASSERT_FALSE(pc.error.has_value()) << pc.error->Text();
    ASSERT_NE(pc.client, nullptr);
    EXPECT_EQ(pc.client->Project(), "p");
    EXPECT_EQ(pc.client->Collection(), "c");
    EXPECT_EQ(pc.client->Endpoint(), c.endpoint);
    pc.close();
    // The close function holds its own share of the client and closes it without releasing
    // pc.client, so the object can still be asked afterwards.
    EXPECT_EQ(pc.client->ClientConn(), nullptr);  // closed
  }
}

TEST(ClientFromProfileTest, CloseErrorIsLogged) {
  std::vector<std::string> lines;
  // The sink writes into the local vector by reference, so it is taken out again before the vector
  // goes out of scope.
  util::SetLogSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  ProfileClient pc = ClientFromProfile(Profile{"", "p", "c", "", "", ""});
  ASSERT_NE(pc.client, nullptr);
  pc.close();
  EXPECT_TRUE(lines.empty());
  pc.close();  // the second close fails
  util::SetLogSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // Searching for a part of the line leaves room for a prefix from the log and for the rest of the
  // error text.
  EXPECT_NE(lines[0].find("error closing Client: rpc error: code = Canceled"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace ostcli::profile
