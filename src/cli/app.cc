#include "cli/app.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <string_view>

#include "cli/service_program.h"
#include "cli/version.h"
#include "commands/common/command.h"
#include "commands/config/config_commands.h"
#include "profile/client_from_profile.h"
#include "profile/profile_store.h"

namespace ostcli::cli {

using commands::Args;
using commands::CommandEnv;
using commands::CommandRun;

namespace {

// What a command word needs before it runs.
enum class Needs {
  kStore,           // the profile store alone, looked at before the active profile (init)
  kStoreOrProfile,  // the store, with or without an active profile (config)
  kProfile,         // an active profile; no connection is made (version, auth)
  kClient,          // the client of the active profile (the command groups, run by the service program)
};

// How a returned error is printed. config's own errors carry their line end
// (its usage text does), so it adds none while a profile is active.
enum class ErrorEnd { kNewline, kOwnWhenActive };

struct Word {
  std::string_view word;
  Needs needs;
  bool in_usage;   // listed in the usage line
  CommandRun run;  // null for a group: ServiceWords::group gives its Run
  ErrorEnd error_end = ErrorEnd::kNewline;
};

Status runVersion(CommandEnv& env, const Args&) {
  *env.out << "version: " << kVersion << "\nbuild time: " << kBuildTime << "\nbuild user: " << kBuildUser << "\n";
  return Ok();
}

Status runAuth(CommandEnv& env, const Args&) {
  *env.out << "to be implemented\n";
  return Ok();
}

// One row per command word; the listed rows, in this order, make the usage
// line. Adding a command group is one row here, its Run in kGroups of
// service_words.cc, and one folder under src/commands.
constexpr Word kWords[] = {
    {"version", Needs::kProfile, true, runVersion},
    {"init", Needs::kStore, true, commands::config::RunInit},
    {"auth", Needs::kProfile, true, runAuth},
    {"config", Needs::kStoreOrProfile, true, commands::config::RunConfig, ErrorEnd::kOwnWhenActive},
    {"schema", Needs::kClient, true, nullptr},
    {"record", Needs::kClient, true, nullptr},
    {"pipeline", Needs::kClient, true, nullptr},
    {"interaction", Needs::kClient, true, nullptr},
    {"csv", Needs::kClient, false, nullptr},
};

const Word* findWord(std::string_view word) {
  for (const Word& w : kWords) {
    if (w.word == word) return &w;
  }
  return nullptr;
}

std::string usageLine() {
  std::string line = "usage: ostcli <";
  bool first = true;
  for (const Word& w : kWords) {
    if (!w.in_usage) continue;
    if (!first) line += '|';
    first = false;
    line += w.word;
  }
  return line + "> [options...]";
}

// Runs the close function of the client whatever way the run ends.
struct Closer {
  std::function<void()> close;
  ~Closer() {
    if (close) close();
  }
};

// Runs the word's command and prints its error; the exit status.
int runAndReport(const Word& w, CommandRun run, CommandEnv& env, const Args& args, bool profile_active) {
  Status st = run(env, args);
  if (st.ok()) return 0;
  *env.out << st.error().Text();
  if (!(w.error_end == ErrorEnd::kOwnWhenActive && profile_active)) *env.out << "\n";
  return 1;
}

// REQUIRES: service is set when argv_words[0] is a group's word.
int run(const Args& argv_words, const ServiceWords* service) {
  std::ostream& out = std::cout;
  if (argv_words.empty()) {
    out << usageLine();
    return 1;
  }
  const std::string& word = argv_words[0];
  const Args args(argv_words.begin() + 1, argv_words.end());

  Result<profile::Store> loaded = profile::Store::Load();
  if (!loaded.ok()) {
    out << "error loading profile config: " << loaded.error().Text() << "\n";
    return 1;
  }
  profile::Store& store = *loaded;
  CommandEnv env{.in = &std::cin, .out = &out, .err = &std::cerr, .in_fd = STDIN_FILENO, .store = &store};

  const Word* w = findWord(word);
  if (w != nullptr && w->needs == Needs::kStore) return runAndReport(*w, w->run, env, args, false);

  const profile::Profile* active = store.Get(store.active);
  if (active == nullptr) {
    if (w != nullptr && w->needs == Needs::kStoreOrProfile) return runAndReport(*w, w->run, env, args, false);
    out << "No default profile set. Run `ostcli init` to get started or use `ostcli config set <profile>` to use "
           "an existing saved profile\n";
    return 1;
  }

  if (w != nullptr && w->needs == Needs::kClient) {
    // The active profile's client is built before the group runs; a profile
    // that cannot yield one is reported, and the group runs without it. The
    // closer runs before pc lets go of the client.
    profile::ProfileClient pc = service->client_from_profile(*active);
    if (pc.error) out << pc.error->Text() << "\n";
    Closer closer{std::move(pc.close)};
    env.client = pc.client.get();
    return runAndReport(*w, service->group(w->word), env, args, true);
  }

  // The other words never call the service, so no connection is made for
  // them (opening one would not be observable: it is never used), but a
  // profile that could not yield a client is reported all the same.
  if (Status usable = active->CheckClientSettings(); !usable.ok()) out << usable.error().Text() << "\n";
  if (w == nullptr) {
    out << usageLine() << "\n";
    return 1;
  }
  return runAndReport(*w, w->run, env, args, true);
}

}  // namespace

std::vector<CommandWord> CommandWords(const ServiceWords& service) {
  std::vector<CommandWord> words;
  for (const Word& w : kWords) {
    words.push_back({w.word, w.in_usage, w.needs == Needs::kClient ? service.group(w.word) : w.run});
  }
  return words;
}

bool IsGroupWord(std::string_view word) {
  const Word* w = findWord(word);
  return w != nullptr && w->needs == Needs::kClient;
}

int RunMain(int argc, char** argv, const ServiceWords* service) {
  // Nothing is loaded or printed before the hand-over, so the service
  // program starts from the same state as this one.
  if (service == nullptr && argc > 1 && IsGroupWord(argv[1])) return RunServiceProgram(argv);
  Args words(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status;
  try {
    status = run(words, service);
  } catch (const std::bad_alloc&) {
    // Whatever ran out of memory has unwound; say so instead of aborting.
    std::cout.flush();
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  // Output is complete only once it has reached the file or pipe.
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "could not write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace ostcli::cli
