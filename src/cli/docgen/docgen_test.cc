#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/docgen/model.h"
#include "cli/docgen/render.h"
#include "commands/common/command.h"
#include "testutil/temp_dir.h"
#include "util/flag_set.h"

namespace ostcli::cli::docgen {
namespace {

using commands::Args;
using commands::CommandEnv;

std::string describe(const std::vector<Option>& options) {
  std::string s;
  for (const Option& o : options) {
    s += "-" + o.name + "|" + o.arg + "|" + o.usage + "|" + o.def + "|" + (o.takes_value ? "v" : "s") + "\n";
  }
  return s;
}

// A small command table with each shape the real one has.
Status runPlain(CommandEnv& env, const Args&) {
  *env.out << "plain\n";
  return Ok();
}

// Like init: ignores the parser's error and goes on asking.
Status runAsking(CommandEnv& env, const Args& args) {
  util::FlagSet fs("asking");
  fs.String("profile", "", "profile `name`");
  fs.Bool("force", false, "if true don't ask");
  (void)fs.Parse(args);
  std::string answer;
  std::getline(*env.in, answer);
  return Error::New("went on after the parser");
}

Status runOptions(CommandEnv& env, const Args& args) {
  util::FlagSet fs("a");
  fs.SetOutput(env.err);
  fs.Int("workers", 10, "number of workers");
  fs.String("inputs", "{\"lang\":\"en\"}", "pipeline `inputs` as JSON");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));
  return Error::New("not reached under the hook");
}

// Like schema detect: the path first, its usage printed before the options.
Status runPathFirst(CommandEnv& env, const Args& args) {
  constexpr std::string_view kUsage = "usage: ostcli grp b <path> [options...]\n\npath: a file to read";
  util::FlagSet fs("b");
  fs.String("out", "", "path to `output`");
  if (args.empty()) return Error::New(std::string(kUsage));
  commands::ExitWithHelpIfAsked(args, fs, kUsage);
  return Error::New("not reached under the hook");
}

// Like record count: no options, needs the service.
Status runNoOptions(CommandEnv&, const Args&) { return commands::NoClientError(); }

constexpr commands::Subcommand kGroup[] = {{"a", runOptions}, {"b", runPathFirst}, {"c", runNoOptions}};
Status runGroup(CommandEnv& env, const Args& args) { return commands::RunGroup("grp", kGroup, env, args); }

TEST(DocgenTest, ProbeLearnsWordsSubwordsAndOptionsFromTheCommands) {
  testutil::TempHome home;
  Result<Program> p = ProbeCommands("ostcli", {{"plain", true, runPlain},
                                               {"asking", true, runAsking},
                                               {"grp", true, runGroup},
                                               {"hidden", false, runPlain}});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_EQ(p->words.size(), 4u);

  const Word& plain = p->words[0];
  EXPECT_TRUE(plain.subwords.empty());
  ASSERT_EQ(plain.commands.size(), 1u);
  EXPECT_EQ(plain.commands[0].words, std::vector<std::string>{"plain"});
  EXPECT_TRUE(plain.commands[0].options.empty());

  const Word& asking = p->words[1];
  ASSERT_EQ(asking.commands.size(), 1u);
  EXPECT_EQ(describe(asking.commands[0].options),
            "-force||if true don't ask||s\n"
            "-profile|name|profile name||v\n");

  const Word& grp = p->words[2];
  EXPECT_EQ(grp.subwords, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(grp.commands.size(), 3u);
  EXPECT_EQ(grp.commands[0].words, (std::vector<std::string>{"grp", "a"}));
  EXPECT_EQ(describe(grp.commands[0].options),
            "-inputs|inputs|pipeline inputs as JSON|\"{\\\"lang\\\":\\\"en\\\"}\"|v\n"
            "-workers|int|number of workers|10|v\n");
  EXPECT_EQ(grp.commands[0].usage, "");
  EXPECT_EQ(describe(grp.commands[1].options), "-out|output|path to output||v\n");
  EXPECT_EQ(grp.commands[1].usage, "ostcli grp b <path> [options...]\n\npath: a file to read");
  EXPECT_TRUE(grp.commands[2].options.empty());

  EXPECT_FALSE(p->words[3].in_usage);
  EXPECT_TRUE(p->words[0].in_usage);
}

// ostrel-local's options are read from its printed list: the parse gives
// back what the flag set holds, whatever the list's layout.
TEST(DocgenTest, OptionListParsesWhatTheParserPrints) {
  util::FlagSet fs("server");
  fs.String("listen", "127.0.0.1:7443", "`address` to listen on");
  fs.String("tls-dir", "", "`folder` of the TLS material (default DIR/tls of -data, or a temporary folder)");
  fs.String("key", "", "accepted key `ID:SECRET`; may be repeated (default: one generated key)");
  fs.Int("page-size", 100, "page `size`\nat most 1000");
  fs.Int("n", -1, "one letter");
  fs.Bool("v", true, "verbose");
  fs.Bool("quiet", false, "say less");
  fs.String("q", "a \"quoted\" (default x)", "text");
  std::ostringstream printed;
  fs.SetOutput(&printed);
  fs.PrintDefaults();
  EXPECT_EQ(describe(ParseOptionList(printed.str())), describe(fs.Options()));
}

TEST(DocgenTest, CompletionAndPageNameEveryOption) {
  Program p;
  p.name = "tool";
  p.command.options = {{"data", "folder", "data [folder]\nsecond line", "", true},
                       {"force", "", "don't ask", "", false}};
  std::string bash = BashCompletion(p);
  EXPECT_NE(bash.find("options=\"-data -force\""), std::string::npos) << bash;
  EXPECT_NE(bash.find("valued=\"-data\""), std::string::npos) << bash;
  EXPECT_NE(bash.find("complete -o default -F _tool tool\n"), std::string::npos) << bash;
  std::string zsh = ZshCompletion(p);
  EXPECT_NE(zsh.find("'-data=[data \\[folder\\] second line]:folder:_files'"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("'-force[don'\\''t ask]'"), std::string::npos) << zsh;

  Result<std::string> page = ManPage(p, ".TH T 1 \"@DATE@\" \"v@VERSION@\"\n.SH OPTIONS\n.\\\" @GENERATED@\n.SH END\n",
                                     "1.2", "2026-01-02");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(*page,
            ".TH T 1 \"2026-01-02\" \"v1.2\"\n.SH OPTIONS\n"
            ".TP\n\\fB\\-data\\fR \\fIfolder\\fR\ndata [folder]\n.br\nsecond line\n"
            ".TP\n\\fB\\-force\\fR\ndon't ask\n"
            ".SH END\n");
  EXPECT_FALSE(ManPage(p, ".TH T 1\n", "1", "d").ok());
}

}  // namespace
}  // namespace ostcli::cli::docgen
