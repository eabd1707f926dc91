/*
 * Runs RunInit and RunConfig on a store in memory and a temporary home, with the answers scripted
 * through string streams. A test builds a Session, points the fixture's single CommandEnv at it
 * through EnvOf, runs a command, and compares the printed text, the returned error, the store or
 * the saved file. The store lives as long as the test, so what one command leaves in it is there
 * for the next. A Session must outlive its command, because the env holds bare pointers to its
 * streams.
 */
#include "commands/config/config_commands.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "profile/profile_store.h"
#include "testutil/temp_dir.h"

namespace ostcli::commands::config {
namespace {

using testutil::ReadFile;

// Output and errors share one stream, so an expected text covers both. After the last scripted
// answer the command meets the end of input.
struct Session {
  std::istringstream in;
  std::ostringstream out;
  explicit Session(std::string answers = "") : in(std::move(answers)) {}
  CommandEnv Env(profile::Store* store) { return CommandEnv{.in = &in, .out = &out, .err = &out, .store = store}; }
};

class InitTest : public testing::Test {
 protected:
  // Declared ahead of the store, so it is built first and torn down last.
  testutil::TempHome home_;
  profile::Store store_;
  CommandEnv env_;
  CommandEnv& EnvOf(Session& s) {
    // Replaces the whole env, so nothing of an earlier Session stays in it.
    env_ = s.Env(&store_);
    return env_;
  }
};

TEST_F(InitTest, AllOptionsAsksNothing) {
  Session s;
  ASSERT_TRUE(RunInit(EnvOf(s), {"-project", "p", "-collection=c", "-endpoint", "h:1", "-creds", "id,sec", "-profile", "dev"}).ok());
  EXPECT_EQ(s.out.str(), "ostcli init\nprofile [dev] saved to ~/.config/ostrel/config (and set to default)\n");
  // The pair id,sec is split into key and secret; the token, for which init has no option, is
  // saved empty.
  EXPECT_EQ(ReadFile(home_.ConfigFile()),
            R"({"active":"dev","profiles":{"dev":{"endpoint":"h:1","project":"p","collection":"c","key":"id","secret":"sec","token":""}}})");
}

TEST_F(InitTest, AsksInOrderAndAcceptsEmptyAnswers) {
  // Six answers for six questions. The second and the last are empty lines, so the collection is
  // empty and the profile is stored under the empty name, a key like any other.
  Session s("proj\n\nhost:443\nkid\nksecret\n\n");
  ASSERT_TRUE(RunInit(EnvOf(s), {}).ok());
  EXPECT_EQ(s.out.str(),
            "ostcli init\nenter a project id:\nenter a collection id (optional):\nspecify endpoint (optional):\n"
            "enter your key id:\nenter your secret:\nname this profile (optional):\n"
            "profile [] saved to ~/.config/ostrel/config (and set to default)\n");
  ASSERT_NE(store_.Get(""), nullptr);
  EXPECT_EQ(*store_.Get(""), (profile::Profile{"host:443", "proj", "", "kid", "ksecret", ""}));
}

TEST_F(InitTest, BadCredsSaveNothing) {
  // The valid pair has to come last: it saves the file, and the cases before it expect none.
  for (std::string creds : {"nocomma", "a,b,c", ","}) {
    SCOPED_TRACE(creds);
    Session s;
    Status st = RunInit(EnvOf(s), {"-project", "p", "-collection", "c", "-endpoint", "e", "-creds", creds});
    if (creds == ",") {  // two empty parts are a valid pair
      EXPECT_TRUE(st.ok());
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "creds: expected 'id,secret', got '" + creds + "'");
    EXPECT_EQ(s.out.str(), "ostcli init\n");
    EXPECT_EQ(ReadFile(home_.ConfigFile()), "<missing>");
  }
}

TEST_F(InitTest, DeclinedOverwriteAsksAgainForEveryExistingName) {
  const Args args = {"-project", "new", "-collection", "c", "-endpoint", "e", "-creds", "k,s", "-profile", "a"};
  const std::string ask_a = "overwrite existing \"a\" profile? y/n:\n";
  const std::string ask_b = "overwrite existing \"b\" profile? y/n:\n";
  const std::string ask_name = "name this profile (optional):\n";
  // In the third case a is declined, b exists too and is asked about in its turn, and c is free,
  // so the loop ends there. Its last answer has no line feed and still counts as an answer, not as
  // the end of input.
  struct Case {
    const char* answers;
    std::string want_out;
    const char* want_saved_as;  // null: init fails and nothing is saved
  } cases[] = {
      {"n\nc\n", ask_a + ask_name + "profile [c] saved to ~/.config/ostrel/config (and set to default)\n", "c"},
      {"n\nb\nyes\n", ask_a + ask_name + ask_b + "profile [b] saved to ~/.config/ostrel/config (and set to default)\n",
       "b"},
      {"n\nb\nn\nc", ask_a + ask_name + ask_b + ask_name +
                          "profile [c] saved to ~/.config/ostrel/config (and set to default)\n", "c"},
      // The end of input is no answer: b is not replaced, nothing is saved.
      {"n\nb\n", ask_a + ask_name + ask_b, nullptr},
      {"n\n", ask_a + ask_name, nullptr},
      {"", ask_a, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    // The profiles are set afresh for each case, but the config file keeps what an earlier case
    // saved; the failing cases therefore compare it with its text before the run.
    store_.profiles.clear();
    store_.active = "";
    store_.profiles["a"] = profile::Profile{"", "old-a", "", "", "", ""};
    store_.profiles["b"] = profile::Profile{"", "old-b", "", "", "", ""};
    const std::string file_before = ReadFile(home_.ConfigFile());
    Session s(c.answers);
    Status st = RunInit(EnvOf(s), args);
    EXPECT_EQ(s.out.str(), "ostcli init\n" + c.want_out);
    EXPECT_EQ(store_.profiles["a"].project, "old-a");
    if (c.want_saved_as == nullptr) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text().find("not saved: end of input") != std::string::npos, true) << st.error().Text();
      EXPECT_EQ(store_.profiles["b"].project, "old-b");
      EXPECT_EQ(ReadFile(home_.ConfigFile()), file_before);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(store_.profiles[c.want_saved_as].project, "new");
    EXPECT_EQ(store_.active, c.want_saved_as);
  }
}

TEST_F(InitTest, OverwriteConfirmedOrForced) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    store_.profiles["a"] = profile::Profile{"", "old", "", "", "", ""};
    // The forced run gets no input, so an overwrite question would end it with an error.
    Session s(force ? "" : "yes\n");
    Args args = {"-project", "new", "-collection", "c", "-endpoint", "e", "-creds", "k,s", "-profile", "a"};
    // In front of -project the flag must parse as one that takes no value, or it would swallow the
    // next argument.
    if (force) args.insert(args.begin(), "-force");
    ASSERT_TRUE(RunInit(EnvOf(s), args).ok());
    EXPECT_EQ(s.out.str().find("overwrite") != std::string::npos, !force);
    EXPECT_EQ(store_.profiles["a"].project, "new");
  }
}

TEST_F(InitTest, LoneOptionIsNotAProfileName) {
  Session s("p\nc\ne\nk\ns\nchosen\n");
  ASSERT_TRUE(RunInit(EnvOf(s), {"-force"}).ok());
  EXPECT_EQ(store_.active, "chosen");
  // Five answers are enough: solo is already the name, and no such profile exists yet.
  Session t("p\nc\ne\nk\ns\n");
  ASSERT_TRUE(RunInit(EnvOf(t), {"solo"}).ok());
  EXPECT_EQ(store_.active, "solo");
}

TEST_F(InitTest, EndOfInputGivesEmptyAnswers) {
  // The text without a line feed is taken as the project and the later questions read nothing. No
  // profile has the empty name yet, so the overwrite loop, which refuses an end of input, is not
  // entered.
  Session s("only-project");
  ASSERT_TRUE(RunInit(EnvOf(s), {}).ok());
  ASSERT_NE(store_.Get(""), nullptr);
  EXPECT_EQ(store_.Get("")->project, "only-project");
}

TEST_F(InitTest, SaveFailureIsWrapped) {
  // A regular file stands where the config path needs a directory, so opening the path fails.
  testutil::WriteFile(home_.path() + "/.config", "a file");
  Session s;
  // The trailing x is not taken as the name, since it is not the only argument; the name is asked
  // for and comes back empty.
  Status st = RunInit(EnvOf(s), {"-project", "p", "-collection", "c", "-endpoint", "e", "-creds", "k,s", "x"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "could not save config: open " + home_.ConfigFile() + ": not a directory");
}

class SettingsTest : public InitTest {
 protected:
  // Fills the store in memory only; nothing is on disk until a command saves.
  void SetUp() override {
    store_.profiles["a"] = profile::Profile{"ea", "pa", "ca", "ka", "sa", ""};
    store_.profiles["b"] = profile::Profile{"", "pb", "cb", "", "", ""};
    store_.active = "b";
  }
};

TEST_F(SettingsTest, ListGetSet) {
  Session s;
  ASSERT_TRUE(RunConfig(EnvOf(s), {"list"}).ok());
  // The key ka and the secret sa are left out of the listing, while an empty endpoint keeps its
  // line.
  EXPECT_EQ(s.out.str(),
            "[a]\nproject = pa\ncollection = ca\nendpoint = ea\n\n[b]\nproject = pb\ncollection = cb\nendpoint = \n\n");
  Session g;
  ASSERT_TRUE(RunConfig(EnvOf(g), {"get", "ignored"}).ok());
  EXPECT_EQ(g.out.str(), "[b]\nproject = pb\ncollection = cb\nendpoint = \n\n");
  Session set;
  ASSERT_TRUE(RunConfig(EnvOf(set), {"set", "a"}).ok());
  EXPECT_EQ(set.out.str(), "default profile now [a]\n");
  // Loaded anew, which shows that set saves and does not only change the store in memory.
  EXPECT_EQ(profile::Store::Load()->active, "a");
}

TEST_F(SettingsTest, NameOnlyFromExactlyTwoArguments) {
  for (Args args : {Args{"set"}, Args{"set", "a", "b"}}) {
    Session s;
    Status st = RunConfig(EnvOf(s), args);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "no profile named []");
  }
  // Once a profile has the empty name, the same three arguments succeed and select it, not a.
  store_.profiles[""] = profile::Profile{};
  Session s;
  ASSERT_TRUE(RunConfig(EnvOf(s), {"set", "a", "b"}).ok());
  EXPECT_EQ(s.out.str(), "default profile now []\n");
}

TEST_F(SettingsTest, GetWithoutActivePrintsNothing) {
  store_.active = "gone";
  Session s;
  ASSERT_TRUE(RunConfig(EnvOf(s), {"get"}).ok());
  EXPECT_EQ(s.out.str(), "");
}

TEST_F(SettingsTest, DeleteAnswers) {
  Session no("n\n");
  ASSERT_TRUE(RunConfig(EnvOf(no), {"delete", "a"}).ok());
  EXPECT_EQ(no.out.str(), "Delete profile. Are you sure? y/n\nconfig deletion aborted\n");
  // The declined run comes first, so the missing file shows that it saved nothing.
  EXPECT_EQ(ReadFile(home_.ConfigFile()), "<missing>");
  Session yes("y\n");
  ASSERT_TRUE(RunConfig(EnvOf(yes), {"delete", "b"}).ok());
  EXPECT_EQ(yes.out.str(), "Delete profile. Are you sure? y/n\nprofile [b] successfully deleted\n");
  // Deleting the active profile clears the active name; a does not take its place.
  EXPECT_EQ(store_.active, "");
}

TEST_F(SettingsTest, UsageError) {
  // LIST is refused because subcommands are matched by exact case.
  for (Args args : {Args{}, Args{"nope"}, Args{"LIST"}}) {
    Session s;
    Status st = RunConfig(EnvOf(s), args);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "usage: ostcli config <list|get|set|delete> [options...]\n");
  }
}

}  // namespace
}  // namespace ostcli::commands::config
