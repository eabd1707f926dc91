/*
 * Pins the store's JSON form, its error texts, its behaviour on disk and the way prompts read
 * their answers. Tests that touch the disk hold a TempHome, whose ConfigFile() is the path Load
 * and Save work on; prompt tests pass string streams through Answered. Stores are mostly compared
 * as whole encoded text, so a change of field order, escaping or error wording shows up here.
 */
#include "profile/profile_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace ostcli::profile {
namespace {

using testutil::FileMode;
using testutil::ReadFile;
using testutil::TempHome;
using testutil::WriteFile;

// What Encode gives when nothing is set: both members are written even then. Tests compare it with
// encoded stores and with file content alike.
constexpr char kEmptyStore[] = R"({"active":"","profiles":{}})";

TEST(ProfileTest, StringNeverShowsSecrets) {
  // The values follow the declaration order of Profile: endpoint, project, collection, key,
  // secret, token. The exact comparison below leaves no room for the last three.
  Profile p{"host:443", "proj", "coll", "key-id", "s3cret", "tok"};
  EXPECT_EQ(p.String(), "project = proj\ncollection = coll\nendpoint = host:443\n");
}

TEST(StoreTest, EncodeOrderAndEscaping) {
  Store s;
  s.active = "b";
  s.profiles["b"] = Profile{"", "p<b>", "c&d", "k", "s", ""};
  s.profiles["a"] = Profile{};
  s.profiles["B"] = Profile{"e", "", "", "", "", "t"};
  EXPECT_EQ(s.Encode(),
            R"({"active":"b","profiles":{)"
            R"("B":{"endpoint":"e","project":"","collection":"","key":"","secret":"","token":"t"},)"
            R"("a":{"endpoint":"","project":"","collection":"","key":"","secret":"","token":""},)"
            R"("b":{"endpoint":"","project":"p\u003cb\u003e","collection":"c\u0026d","key":"k","secret":"s","token":""}}})");
  EXPECT_EQ(Store().Encode(), kEmptyStore);
}

// Expected stores and error texts were produced by Go's encoding/json
// decoder on the same inputs.
TEST(StoreTest, ParseMatchesGoDecoder) {
  // The rows run from accepted input over syntax errors to type errors. Members that differ only
  // in case count as repeats, so "Active" and then "ACTIVE" gives B. A stray { after the first
  // value is accepted because decoding stops there, while a lone { is a value cut short.
  struct Case {
    std::string in;
    std::string want;  // the store as encoded, or the error text
  } cases[] = {
      {"{}", kEmptyStore},
      {"null", kEmptyStore},
      {R"({"profiles":null,"active":null})", kEmptyStore},
      {R"({"Active":"A","ACTIVE":"B","unknown":[1,{"x":2}]})", R"({"active":"B","profiles":{}})"},
      {R"({"active":"a"} trailing)", R"({"active":"a","profiles":{}})"},
      {R"({"active":"a"}{)", R"({"active":"a","profiles":{}})"},
      {R"({"PROFILES":{"a":{"ſecret":"s","KEY":"k","Project":"p","other":1}}})",
       R"({"active":"","profiles":{"a":{"endpoint":"","project":"p","collection":"","key":"k","secret":"s","token":""}}})"},
      {R"({"profiles":{"a":null}})",
       R"({"active":"","profiles":{"a":{"endpoint":"","project":"","collection":"","key":"","secret":"","token":""}}})"},
      {R"({"profiles":{"a":{"project":"x","project":"y"}}})",
       R"({"active":"","profiles":{"a":{"endpoint":"","project":"y","collection":"","key":"","secret":"","token":""}}})"},
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"active":)", "unexpected EOF"},
      {R"({"active":"a")", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"active" 1})", "invalid character '1' after object key"},
      {R"({,})", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"active":1})", "json: cannot unmarshal number into Go struct field config.active of type string"},
      {"[]", "json: cannot unmarshal array into Go value of type config.config"},
      {R"({"profiles":{"a":{"project":5}}})",
       "json: cannot unmarshal number into Go struct field Profile.profiles.project of type string"},
      {R"({"profiles":[1]})",
       "json: cannot unmarshal array into Go struct field config.profiles of type map[string]*config.Profile"},
      {R"({"profiles":{"a":7}})",
       "json: cannot unmarshal number into Go struct field config.profiles of type config.Profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Store> s = Store::Parse(c.in);
    // One comparison serves both outcomes: input accepted by mistake shows its encoded store next
    // to the expected error text.
    EXPECT_EQ(s.ok() ? s->Encode() : s.error().Text(), c.want);
  }
}

class StoreFileTest : public testing::Test {
 protected:
  // gtest builds a new fixture, and with it a new TempHome, for each test, so tests do not share a
  // store.
  TempHome home_;
};

TEST_F(StoreFileTest, MissingFileIsEmptyStoreAndSaveCreatesPrivateFiles) {
  Result<Store> s = Store::Load();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Encode(), kEmptyStore);
  s->profiles["p"] = Profile{"", "proj", "coll", "id", "secret", ""};
  s->active = "p";
  // Save has to create both folder levels here, and the checks below look at the mode of each as
  // well as of the file.
  ASSERT_TRUE(s->Save().ok());

  EXPECT_EQ(FileMode(home_.path() + "/.config"), 0700);
  EXPECT_EQ(FileMode(home_.path() + "/.config/ostrel"), 0700);
  EXPECT_EQ(FileMode(home_.ConfigFile()), 0600);
  EXPECT_EQ(ReadFile(home_.ConfigFile()),
            R"({"active":"p","profiles":{"p":{"endpoint":"","project":"proj","collection":"coll","key":"id","secret":"secret","token":""}}})");

  Result<Store> again = Store::Load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Encode(), s->Encode());
}

TEST_F(StoreFileTest, SaveReplacesFileAtomicallyWithPrivateMode) {
  WriteFile(home_.ConfigFile(), "{}");
  // Starting from 0644 proves that the 0600 below comes from the save, which puts a new file in
  // place instead of rewriting the old one.
  ASSERT_EQ(::chmod(home_.ConfigFile().c_str(), 0644), 0);
  Result<Store> s = Store::Load();
  ASSERT_TRUE(s.ok());
  s->profiles["x"] = Profile{};
  ASSERT_TRUE(s->Save().ok());
  EXPECT_EQ(FileMode(home_.ConfigFile()), 0600);
  // Nothing but the store is left in the folder.
  DIR* d = ::opendir((home_.path() + "/.config/ostrel").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  }
  ::closedir(d);
  // A temporary file left behind would appear here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"config"});
}

TEST_F(StoreFileTest, LoadAndSaveErrors) {
  // An existing empty file is not treated like a missing one: it holds no JSON value, so loading
  // fails.
  WriteFile(home_.ConfigFile(), "");
  Result<Store> empty = Store::Load();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "EOF");

  // A folder where the file should be.
  ::unlink(home_.ConfigFile().c_str());
  ASSERT_EQ(::mkdir(home_.ConfigFile().c_str(), 0700), 0);
  // A directory can be opened for reading; it is the first read that fails, which is why the text
  // starts with "read" and not "open".
  Result<Store> dir = Store::Load();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "read " + home_.ConfigFile() + ": is a directory");
  Status saved = Store().Save();
  ASSERT_FALSE(saved.ok());
  const std::string text = saved.error().Text();
  // The temporary name ends in characters chosen at run time, so the text is checked in two parts:
  // rfind at position 0 tests the beginning, and the find below looks for the target path and the
  // reason.
  EXPECT_EQ(text.rfind("rename " + home_.ConfigFile() + ".tmp-", 0), 0u) << text;
  EXPECT_NE(text.find(" " + home_.ConfigFile() + ": is a directory"), std::string::npos) << text;
}

// Files from outside: nesting deep enough to exhaust a recursive parser's
// stack, a byte order mark, a byte that is not UTF-8, and a file too big to
// be a profile store (a device or a wrong path) are errors, not a crash or
// an endless read.
TEST_F(StoreFileTest, HostileFilesAreErrors) {
  // The oversized row is 14 bytes of valid JSON followed by 16777217 spaces. Decoding would accept
  // it, so it is the size limit alone that refuses it.
  struct Case {
    const char* name;
    std::string content;
    // Empty means that the content must load, with "a" as the active name; this is the case for
    // the byte order mark.
    std::string want;
  } cases[] = {
      {"a million levels", std::string(1000000, '['), "invalid character '[' exceeded max depth"},
      {"a byte 0x80", "\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"a byte order mark", "\xEF\xBB\xBF{\"active\":\"a\"}", ""},
      {"over 16 MiB", "{\"active\":\"a\"}" + std::string((16 << 20) + 1, ' '),
       "read " + home_.ConfigFile() + ": file larger than the limit of 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(home_.ConfigFile(), c.content);
    Result<Store> s = Store::Load();
    if (c.want.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      EXPECT_EQ(s->active, "a");
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

TEST_F(StoreFileTest, SaveIntoUnusableFolderLeavesNoTrace) {
  // .config is a file: neither the folder nor the store can be made.
  WriteFile(home_.path() + "/.config", "not a folder");
  // makeFolders does not report its failed mkdir calls; the error comes from creating the
  // temporary file, and it names the store's path.
  Status saved = Store().Save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().Text(), "open " + home_.ConfigFile() + ": not a directory");
  // "Not a directory" is a different error from "no such file", so this load fails instead of
  // giving an empty store.
  Result<Store> loaded = Store::Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Text(), "open " + home_.ConfigFile() + ": not a directory");
}

TEST(StoreHomeTest, NoHome) {
  TempHome home;
  unsetenv("HOME");
  // The path cannot be built without HOME, so both Load and Save stop before they touch a file.
  Result<Store> s = Store::Load();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "$HOME is not defined");
  EXPECT_FALSE(Store().Save().ok());
}

TEST_F(StoreFileTest, SetDefault) {
  Store s;
  s.profiles["a"] = Profile{};
  Status missing = s.SetDefault("b");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "no profile named [b]");
  EXPECT_EQ(ReadFile(home_.ConfigFile()), "<missing>");  // nothing written
  // SetDefault saves by itself, so a fresh Load sees the choice without a call to Save here.
  ASSERT_TRUE(s.SetDefault("a").ok());
  EXPECT_EQ(Store::Load()->active, "a");
}

// A scripted user: answers are read from in, and everything printed collects in out. The
// descriptor -1 keeps CmdInput from changing terminal settings. console points at the two streams
// of the same object, so an Answered must stay where it was built.
struct Answered {
  std::istringstream in;
  std::ostringstream out;
  Console console{&in, &out, -1};
  explicit Answered(std::string answers) : in(std::move(answers)) {}
};

TEST_F(StoreFileTest, DeleteConfirmsOnlyYOrYes) {
  // The match is exact, so capitals and surrounding spaces decline. "yes\r\n" agrees because
  // CmdInput strips the line end, and "y" agrees without one because getline returns what it has
  // at the end of input. The empty row is the end of input itself and declines.
  struct Case {
    std::string answer;
    bool deleted;
  } cases[] = {
      {"y\n", true},   {"yes\n", true}, {"yes\r\n", true}, {"y", true},     {"Y\n", false},
      {"YES\n", false}, {" y\n", false}, {"yes \n", false}, {"n\n", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Store s;
    // The active profile is not the one being deleted, so its name must survive the deletion.
    s.active = "other";
    s.profiles["x"] = Profile{};
    s.profiles["other"] = Profile{};
    ASSERT_TRUE(s.Save().ok());
    const std::string before = ReadFile(home_.ConfigFile());
    Answered io(c.answer);
    Result<bool> r = s.Delete("x", io.console);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.deleted);
    if (c.deleted) {
      EXPECT_EQ(io.out.str(), "Delete profile. Are you sure? y/n\n");
      EXPECT_EQ(ReadFile(home_.ConfigFile()),
                R"({"active":"other","profiles":{"other":{"endpoint":"","project":"","collection":"","key":"","secret":"","token":""}}})");
    } else {
      EXPECT_EQ(io.out.str(), "Delete profile. Are you sure? y/n\nconfig deletion aborted\n");
      EXPECT_EQ(ReadFile(home_.ConfigFile()), before);
    }
  }
}

TEST_F(StoreFileTest, DeleteActiveClearsActiveName) {
  Store s;
  s.active = "x";
  s.profiles["x"] = Profile{};
  Answered io("yes\n");
  Result<bool> r = s.Delete("x", io.console);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // This store was not saved before, so the file comes from Delete's own save. Both the profile
  // and the active name are gone from it.
  EXPECT_EQ(ReadFile(home_.ConfigFile()), kEmptyStore);

  Answered none("y\n");
  Result<bool> missing = s.Delete("x", none.console);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "no profile named [x]");
  EXPECT_EQ(none.out.str(), "");  // no question for a missing profile
}

TEST(ConsoleTest, CmdInputReadsLinesInTurn) {
  // One stream answers all four questions, with a "\r\n" ending, a "\n" ending and none. Reading
  // "last" reaches the end but still yields text; the next read finds nothing and gives an empty
  // answer.
  Answered io("first\r\nsecond\nlast");
  EXPECT_EQ(CmdInput(io.console, "q1?"), "first");
  EXPECT_EQ(CmdInput(io.console, "q2?"), "second");
  EXPECT_EQ(CmdInput(io.console, "q3?"), "last");
  EXPECT_EQ(CmdInput(io.console, "q4?"), "");  // end of input
  EXPECT_EQ(io.out.str(), "q1?\nq2?\nq3?\nq4?\n");
}

}  // namespace
}  // namespace ostcli::profile
