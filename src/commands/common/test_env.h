#pragma once
// For tests of commands: a CommandEnv over string streams and an empty
// profile store, with an optional client.
//
// Thread rule: one test thread.

#include <sstream>
#include <string>

#include "commands/common/command.h"
#include "profile/profile_store.h"

namespace ostcli::commands {

struct TestEnv {
  explicit TestEnv(client::Client* client = nullptr, std::string input = "") : in(std::move(input)) {
    env.in = &in;
    env.out = &out;
    env.err = &err;
    env.store = &store;
    env.client = client;
  }
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  profile::Store store;
  CommandEnv env;
};

}  // namespace ostcli::commands
