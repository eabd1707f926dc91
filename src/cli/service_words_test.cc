#include "cli/service_words.h"

#include <gtest/gtest.h>

#include "cli/app.h"

namespace ostcli::cli {
namespace {

// A group must be both a row of the front end's table (what it needs, its
// place in the usage line) and a row of the service program's: one without
// the other is a word that ostcli hands over to a program that cannot run
// it, or a group nobody can reach.
TEST(ServiceWords, EveryWordOfTheTableRuns) {
  for (const CommandWord& w : CommandWords(kServiceWords)) {
    SCOPED_TRACE(w.word);
    EXPECT_NE(w.run, nullptr);
  }
}

TEST(ServiceWords, EveryGroupIsHandedOver) {
  for (const commands::Subcommand& g : GroupTable()) {
    SCOPED_TRACE(g.word);
    EXPECT_TRUE(IsGroupWord(g.word));
  }
  for (const char* offline : {"version", "init", "auth", "config", "", "help"}) {
    SCOPED_TRACE(offline);
    EXPECT_FALSE(IsGroupWord(offline));
  }
}

}  // namespace
}  // namespace ostcli::cli
