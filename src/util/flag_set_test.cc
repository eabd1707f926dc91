/*
 * Checks FlagSet's printed text, returned errors, parsed values and leftover arguments against
 * fixed expected texts. A helper builds one of three option sets in the mode where Parse returns,
 * together with a closure that joins chosen option values into one string; the table test runs
 * each command line on a fresh set and compares the four results. Further tests cover help, IsSet,
 * a replaced usage text and the options as data. The describe hook is shared by the whole process,
 * so its test must clear it before the next ordinary Parse. Exit codes are checked in death tests,
 * since there Parse ends the process.
 */
#include "util/flag_set.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <absl/strings/str_cat.h>
#include <absl/strings/str_join.h>
#include <gtest/gtest.h>

namespace ostcli::util {
namespace {

// Three flag sets, defined alike in Go for the expected texts: the init
// options, the import options (an integer with a default, a text default
// that needs quoting) and one with one-letter names, a usage text over two
// lines, a lone back quote and a back-quoted boolean.
struct Sample {
  // Held by pointer because FlagSet cannot be copied or moved, while newSet returns a Sample by
  // value. Moving the Sample leaves the FlagSet at its address, so the option pointers stay valid.
  std::unique_ptr<FlagSet> fs;
  // Reads the option variables at the moment of the call, so it shows defaults before Parse and
  // results after it. The pointers it holds live only as long as fs, so it must not be called once
  // fs is gone.
  std::function<std::string()> values;
};

// Picks the set by name: "init" and "import" have their own, and any other name, such as "x" or
// "other" below, gets the third. The name also goes into the heading, so "x" prints "Usage of x:".
Sample newSet(const std::string& which) {
  Sample s;
  // Under the default kExit, the first bad option in the table would end the test program instead
  // of giving an error to compare.
  s.fs = std::make_unique<FlagSet>(which, FlagSet::OnError::kContinue);
  FlagSet& fs = *s.fs;
  if (which == "init") {
    auto* e = fs.String("endpoint", "", "endpoint `address`");
    auto* p = fs.String("project", "", "project `id`");
    auto* c = fs.String("collection", "", "collection `name`");
    auto* cr = fs.String("creds", "", "calling credentials `key-id,key-secret`");
    auto* pr = fs.String("profile", "", "profile `name`");
    auto* f = fs.Bool("force", false, "if true don't confirm profile overwrite");
    // Captures by value, which copies the pointers and not the values behind them; capturing by
    // reference would leave dangling references to these locals. Six fields give five bars:
    // -project p -force reads "|p||||true". The boolean is spelled out because StrCat would write
    // it as 1 or 0.
    s.values = [=] { return absl::StrCat(*e, "|", *p, "|", *c, "|", *cr, "|", *pr, "|", *f ? "true" : "false"); };
  } else if (which == "import") {
    auto* n = fs.String("name", "", "pipeline `name` to run");
    fs.String("version", "", "pipeline `version` to run (optional, if blank the default version will run)");
    // The default contains quotation marks, which the list must escape inside its own quotes.
    // Giving -inputs an empty value replaces this default rather than falling back to it.
    auto* in = fs.String("inputs", "{\"lang\":\"en\"}", "pipeline `inputs` object as a JSON string");
    fs.String("file", "", "path to file");
    fs.String("format", "", "format of input file [csv|json|jsonl|pipe]");
    // The default of 10 does not survive a failed parse: the table expects 0 after "abc" and
    // 9223372036854775807, the largest int64_t, after 99999999999999999999.
    auto* w = fs.Int("workers", 10, "number of workers");
    s.values = [=] { return absl::StrCat(*n, "|", *in, "|", *w); };
  } else {
    // With a one-letter boolean the list puts the usage text on the same line, after a tab. The
    // option n shows the argument name int, so its text moves to the next line.
    auto* v = fs.Bool("v", false, "verbose");
    auto* n = fs.Int("n", 0, "count");
    auto* str = fs.String("s", "a\"b\tc", "text with a default");
    // A true default is listed as "(default true)", whereas false, 0 and empty text show no
    // default. Turning the option off needs the joined form, as in -b=0.
    auto* b = fs.Bool("b", true, "on by default");
    // The list must indent the second line like the first, with four spaces and a tab.
    fs.String("multi", "", "line one\nline two");
    // One back quote without a partner names no argument, so the list falls back to "string" and
    // keeps the quote in the text.
    fs.String("odd", "", "it`s one back quote");
    // A boolean may carry an argument name in the list, "-named switch", although it still takes
    // no separate value.
    fs.Bool("named", false, "a `switch` with a name");
    fs.Int("limit", -1, "`N` rows, -1 for all");
    fs.String("ab", "x", "two letters");
    s.values = [=] {
      return absl::StrCat(*v ? "true" : "false", "|", *n, "|", *str, "|", *b ? "true" : "false");
    };
  }
  return s;
}

// Expected output, error, values and remaining arguments were produced by
// Go's flag package (ContinueOnError, output to a buffer).
TEST(FlagSetTest, MatchesGoFlagPackage) {
  // out is everything printed, err the text of the returned error (empty on success), values the
  // joined option values and rest what Args() holds. The rows also fix what is consumed on the
  // way: "--" is dropped but a lone "-" stays in rest, and the malformed ---x stays there while
  // the undefined -nope does not.
  struct Case {
    std::string set;
    std::vector<std::string> args;
    std::string out, err, values;
    std::vector<std::string> rest;
  } cases[] = {
    {"init", {"-project", "p", "-force", "rest", "-x"},
     "",
     "", "|p||||true", {"rest", "-x"}},
    {"init", {"-project=p=q", "--collection", "c", "--creds=a,b"},
     "",
     "", "|p=q|c|a,b||false", {}},
    {"init", {"-nope"},
     "flag provided but not defined: -nope\nUsage of init:\n  -collection name\n    \tcollection name\n  -creds key-id,key-secret\n    \tcalling credentials key-id,key-secret\n  -endpoint address\n    \tendpoint address\n  -force\n    \tif true don't confirm profile overwrite\n  -profile name\n    \tprofile name\n  -project id\n    \tproject id\n",
     "flag provided but not defined: -nope", "|||||false", {}},
    {"init", {"-force=maybe"},
     "invalid boolean value \"maybe\" for -force: parse error\nUsage of init:\n  -collection name\n    \tcollection name\n  -creds key-id,key-secret\n    \tcalling credentials key-id,key-secret\n  -endpoint address\n    \tendpoint address\n  -force\n    \tif true don't confirm profile overwrite\n  -profile name\n    \tprofile name\n  -project id\n    \tproject id\n",
     "invalid boolean value \"maybe\" for -force: parse error", "|||||false", {}},
    {"init", {"-force", "false"},
     "",
     "", "|||||true", {"false"}},
    {"init", {"-force=false", "-force=T"},
     "",
     "", "|||||true", {}},
    {"init", {"-project"},
     "flag needs an argument: -project\nUsage of init:\n  -collection name\n    \tcollection name\n  -creds key-id,key-secret\n    \tcalling credentials key-id,key-secret\n  -endpoint address\n    \tendpoint address\n  -force\n    \tif true don't confirm profile overwrite\n  -profile name\n    \tprofile name\n  -project id\n    \tproject id\n",
     "flag needs an argument: -project", "|||||false", {}},
    {"init", {"---x"},
     "bad flag syntax: ---x\nUsage of init:\n  -collection name\n    \tcollection name\n  -creds key-id,key-secret\n    \tcalling credentials key-id,key-secret\n  -endpoint address\n    \tendpoint address\n  -force\n    \tif true don't confirm profile overwrite\n  -profile name\n    \tprofile name\n  -project id\n    \tproject id\n",
     "bad flag syntax: ---x", "|||||false", {"---x"}},
    {"init", {"-=x"},
     "bad flag syntax: -=x\nUsage of init:\n  -collection name\n    \tcollection name\n  -creds key-id,key-secret\n    \tcalling credentials key-id,key-secret\n  -endpoint address\n    \tendpoint address\n  -force\n    \tif true don't confirm profile overwrite\n  -profile name\n    \tprofile name\n  -project id\n    \tproject id\n",
     "bad flag syntax: -=x", "|||||false", {"-=x"}},
    {"init", {"-h"},
     "Usage of init:\n  -collection name\n    \tcollection name\n  -creds key-id,key-secret\n    \tcalling credentials key-id,key-secret\n  -endpoint address\n    \tendpoint address\n  -force\n    \tif true don't confirm profile overwrite\n  -profile name\n    \tprofile name\n  -project id\n    \tproject id\n",
     "flag: help requested", "|||||false", {}},
    {"init", {"--help=1"},
     "Usage of init:\n  -collection name\n    \tcollection name\n  -creds key-id,key-secret\n    \tcalling credentials key-id,key-secret\n  -endpoint address\n    \tendpoint address\n  -force\n    \tif true don't confirm profile overwrite\n  -profile name\n    \tprofile name\n  -project id\n    \tproject id\n",
     "flag: help requested", "|||||false", {}},
    {"init", {"--", "-force"},
     "",
     "", "|||||false", {"-force"}},
    {"init", {"-", "-force"},
     "",
     "", "|||||false", {"-", "-force"}},
    {"init", {},
     "",
     "", "|||||false", {}},
    {"import", {"-workers", "abc"},
     "invalid value \"abc\" for flag -workers: parse error\nUsage of import:\n  -file string\n    \tpath to file\n  -format string\n    \tformat of input file [csv|json|jsonl|pipe]\n  -inputs inputs\n    \tpipeline inputs object as a JSON string (default \"{\\\"lang\\\":\\\"en\\\"}\")\n  -name name\n    \tpipeline name to run\n  -version version\n    \tpipeline version to run (optional, if blank the default version will run)\n  -workers int\n    \tnumber of workers (default 10)\n",
     "invalid value \"abc\" for flag -workers: parse error", "|{\"lang\":\"en\"}|0", {}},
    {"import", {"-workers", "99999999999999999999"},
     "invalid value \"99999999999999999999\" for flag -workers: value out of range\nUsage of import:\n  -file string\n    \tpath to file\n  -format string\n    \tformat of input file [csv|json|jsonl|pipe]\n  -inputs inputs\n    \tpipeline inputs object as a JSON string (default \"{\\\"lang\\\":\\\"en\\\"}\")\n  -name name\n    \tpipeline name to run\n  -version version\n    \tpipeline version to run (optional, if blank the default version will run)\n  -workers int\n    \tnumber of workers (default 10)\n",
     "invalid value \"99999999999999999999\" for flag -workers: value out of range", "|{\"lang\":\"en\"}|9223372036854775807", {}},
    {"import", {"-workers", "9223372036854775808"},
     "invalid value \"9223372036854775808\" for flag -workers: value out of range\nUsage of import:\n  -file string\n    \tpath to file\n  -format string\n    \tformat of input file [csv|json|jsonl|pipe]\n  -inputs inputs\n    \tpipeline inputs object as a JSON string (default \"{\\\"lang\\\":\\\"en\\\"}\")\n  -name name\n    \tpipeline name to run\n  -version version\n    \tpipeline version to run (optional, if blank the default version will run)\n  -workers int\n    \tnumber of workers (default 10)\n",
     "invalid value \"9223372036854775808\" for flag -workers: value out of range", "|{\"lang\":\"en\"}|9223372036854775807", {}},
    {"import", {"-workers=-9223372036854775808", "-name", "n"},
     "",
     "", "n|{\"lang\":\"en\"}|-9223372036854775808", {}},
    {"import", {"-workers=0x1F"},
     "",
     "", "|{\"lang\":\"en\"}|31", {}},
    {"import", {"-workers=1_000"},
     "",
     "", "|{\"lang\":\"en\"}|1000", {}},
    {"import", {"-workers=0b_101"},
     "",
     "", "|{\"lang\":\"en\"}|5", {}},
    {"import", {"-workers=1__0"},
     "invalid value \"1__0\" for flag -workers: parse error\nUsage of import:\n  -file string\n    \tpath to file\n  -format string\n    \tformat of input file [csv|json|jsonl|pipe]\n  -inputs inputs\n    \tpipeline inputs object as a JSON string (default \"{\\\"lang\\\":\\\"en\\\"}\")\n  -name name\n    \tpipeline name to run\n  -version version\n    \tpipeline version to run (optional, if blank the default version will run)\n  -workers int\n    \tnumber of workers (default 10)\n",
     "invalid value \"1__0\" for flag -workers: parse error", "|{\"lang\":\"en\"}|0", {}},
    {"import", {"-workers=017"},
     "",
     "", "|{\"lang\":\"en\"}|15", {}},
    {"import", {"-workers=08"},
     "invalid value \"08\" for flag -workers: parse error\nUsage of import:\n  -file string\n    \tpath to file\n  -format string\n    \tformat of input file [csv|json|jsonl|pipe]\n  -inputs inputs\n    \tpipeline inputs object as a JSON string (default \"{\\\"lang\\\":\\\"en\\\"}\")\n  -name name\n    \tpipeline name to run\n  -version version\n    \tpipeline version to run (optional, if blank the default version will run)\n  -workers int\n    \tnumber of workers (default 10)\n",
     "invalid value \"08\" for flag -workers: parse error", "|{\"lang\":\"en\"}|0", {}},
    {"import", {"-workers="},
     "invalid value \"\" for flag -workers: parse error\nUsage of import:\n  -file string\n    \tpath to file\n  -format string\n    \tformat of input file [csv|json|jsonl|pipe]\n  -inputs inputs\n    \tpipeline inputs object as a JSON string (default \"{\\\"lang\\\":\\\"en\\\"}\")\n  -name name\n    \tpipeline name to run\n  -version version\n    \tpipeline version to run (optional, if blank the default version will run)\n  -workers int\n    \tnumber of workers (default 10)\n",
     "invalid value \"\" for flag -workers: parse error", "|{\"lang\":\"en\"}|0", {}},
    {"import", {"-workers", "+5", "-inputs", ""},
     "",
     "", "||5", {}},
    {"import", {"-workers", " 5"},
     "invalid value \" 5\" for flag -workers: parse error\nUsage of import:\n  -file string\n    \tpath to file\n  -format string\n    \tformat of input file [csv|json|jsonl|pipe]\n  -inputs inputs\n    \tpipeline inputs object as a JSON string (default \"{\\\"lang\\\":\\\"en\\\"}\")\n  -name name\n    \tpipeline name to run\n  -version version\n    \tpipeline version to run (optional, if blank the default version will run)\n  -workers int\n    \tnumber of workers (default 10)\n",
     "invalid value \" 5\" for flag -workers: parse error", "|{\"lang\":\"en\"}|0", {}},
    {"x", {"-h"},
     "Usage of x:\n  -ab string\n    \ttwo letters (default \"x\")\n  -b\ton by default (default true)\n  -limit N\n    \tN rows, -1 for all (default -1)\n  -multi string\n    \tline one\n    \tline two\n  -n int\n    \tcount\n  -named switch\n    \ta switch with a name\n  -odd string\n    \tit`s one back quote\n  -s string\n    \ttext with a default (default \"a\\\"b\\tc\")\n  -v\tverbose\n",
     "flag: help requested", "false|0|a\"b\tc|true", {}},
    {"x", {"-v", "-n=3", "-s", "", "-b=0"},
     "",
     "", "true|3||false", {}},
  };
  // A fresh set for each row keeps values and leftovers of one command line out of the next.
  // Within a row a repeated option takes its last value: -force=false -force=T ends as true.
  for (const auto& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.set, " ", absl::StrJoin(c.args, " ")));
    Sample s = newSet(c.set);
    std::ostringstream out;
    // The set keeps just this pointer, so the stream has to outlive the Parse call.
    s.fs->SetOutput(&out);
    Status st = s.fs->Parse(c.args);
    EXPECT_EQ(out.str(), c.out);
    // error() is read only after a failure; success compares as the empty text.
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.err);
    // Compared after failures too, because a rejected integer still changes its variable.
    EXPECT_EQ(s.values(), c.values);
    // A boolean does not take the argument after it. With -force false, force becomes true,
    // parsing stops at "false", and that word is left over here.
    EXPECT_EQ(s.fs->Args(), c.rest);
  }
}

TEST(FlagSetTest, HelpIsDistinguishable) {
  Sample s = newSet("init");
  std::ostringstream out;
  s.fs->SetOutput(&out);
  Status st = s.fs->Parse({"-help"});
  ASSERT_FALSE(st.ok());
  // Help is recognised through Is() and not by its text, which lets a caller tell a request for
  // help from a real mistake although both make Parse fail.
  EXPECT_TRUE(st.error().Is(FlagSet::ErrHelp()));
}

TEST(FlagSetTest, IsSetOnlyForGivenOptions) {
  Sample s = newSet("import");
  // The value given equals the default of workers on purpose: IsSet must report that the option
  // was present, which comparing the value with its default could not show.
  ASSERT_TRUE(s.fs->Parse({"-workers", "10"}).ok());
  EXPECT_TRUE(s.fs->IsSet("workers"));
  EXPECT_FALSE(s.fs->IsSet("name"));
}

TEST(FlagSetTest, CustomUsageReplacesOptionList) {
  Sample s = newSet("init");
  std::ostringstream out;
  s.fs->SetOutput(&out);
  // Writes to the same stream as the set, so the comparison below also proves the order: the error
  // line first, then the custom text in place of the heading and list.
  s.fs->SetUsage([&] { out << "custom\n"; });
  EXPECT_FALSE(s.fs->Parse({"-bad"}).ok());
  EXPECT_EQ(out.str(), "flag provided but not defined: -bad\ncustom\n");
}

// The option list as data: the same names, argument names, usage texts and
// defaults the printed list shows.
TEST(FlagSetTest, OptionsDescribeTheList) {
  // Not a special name, so this is the third set, the one with the unusual usage texts.
  Sample s = newSet("other");
  std::vector<std::string> rows;
  for (const FlagSet::Option& o : s.fs->Options()) {
    rows.push_back(absl::StrCat(o.name, "|", o.arg, "|", o.usage, "|", o.def, "|", o.takes_value));
  }
  // Columns are name, argument, usage, default and takes_value as 1 or 0. Rows come in name order
  // although v is defined first. The default of n is empty because 0 is not shown, and that of s
  // is already quoted and escaped, as in the printed list.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "ab|string|two letters|\"x\"|1",
                      "b||on by default|true|0",
                      "limit|N|N rows, -1 for all|-1|1",
                      "multi|string|line one\nline two||1",
                      "n|int|count||1",
                      "named|switch|a switch with a name||0",
                      "odd|string|it`s one back quote||1",
                      "s|string|text with a default|\"a\\\"b\\tc\"|1",
                      "v||verbose||0",
                  }));
}

// While the hook is set, Parse describes instead of parsing, even in the
// exit mode and for -h or a bad option; unset, it parses again.
TEST(FlagSetTest, DescribeHookReplacesParsing) {
  std::vector<std::string> seen;
  // The hook is static and captures seen by reference, so it has to be removed before seen goes
  // out of scope.
  FlagSet::SetDescribeHook([&](const FlagSet& fs) {
    std::string names;
    for (const FlagSet::Option& o : fs.Options()) names += " -" + o.name;
    seen.push_back(fs.Name() + ":" + names);
  });
  // Help, an undefined option and a valid line must all behave alike. Only the first element names
  // its type; the compiler deduces the list's element type from it and converts the other braces.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"-nope"}, {"-force", "x"}}) {
    // Uses the default exit mode, so reaching the checks after Parse already shows that the hook
    // comes before any exit.
    FlagSet fs("init");
    std::ostringstream out;
    fs.SetOutput(&out);
    fs.Bool("force", false, "f");
    fs.String("profile", "", "p");
    Status st = fs.Parse(args);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(FlagSet::ErrDescribed()));
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(fs.Args().empty());
    // The third line does contain -force, so this would fail if Parse had looked at the arguments.
    EXPECT_FALSE(fs.IsSet("force"));
  }
  // Without this the Parse below, and those of later tests in the same process, would return
  // ErrDescribed().
  FlagSet::SetDescribeHook(nullptr);
  // One entry per Parse call, with the options in name order.
  EXPECT_EQ(seen, std::vector<std::string>(3, "init: -force -profile"));

  Sample s = newSet("init");
  EXPECT_TRUE(s.fs->Parse({"-force", "x"}).ok());
  EXPECT_EQ(s.fs->Args(), std::vector<std::string>{"x"});
}

// The commands' mode ends the process: 2 after an error, 0 after help.
TEST(FlagSetDeathTest, ExitModeEndsProcess) {
  // EXPECT_EXIT evaluates this call in a child process, so the exit does not end the test program.
  // No output stream is set, because the patterns are matched against the child's standard error.
  auto parse = [](std::vector<std::string> args) {
    FlagSet fs("t");
    fs.Bool("force", false, "f");
    (void)fs.Parse(args);
    // 7 differs from both codes Parse uses, 0 and 2, so a Parse that returned by mistake cannot
    // pass for one that exited.
    std::exit(7);  // not reached unless Parse returned
  };
  EXPECT_EXIT(parse({"-nope"}), testing::ExitedWithCode(2), "flag provided but not defined: -nope\nUsage of t:\n");
  EXPECT_EXIT(parse({"-h"}), testing::ExitedWithCode(0), "Usage of t:\n  -force\n    \tf\n");
  // A valid line makes Parse return, so the lambda's own code 7 is expected; the empty pattern
  // accepts any output.
  EXPECT_EXIT(parse({"-force", "x"}), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace ostcli::util
