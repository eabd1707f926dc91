#include "cli/app.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <absl/strings/str_join.h>

#include "cli/version.h"
#include "commands/command.h"
#include "commands/config/config_commands.h"
#include "profile/client_from_profile.h"
#include "profile/console.h"
#include "profile/profile_store.h"

// Command groups that are part of this build (see CMakeLists.txt).
#if OSTCLI_HAVE_SCHEMA
#include "commands/schema/schema_group.h"
#endif
#if OSTCLI_HAVE_RECORD
#include "commands/record/record_group.h"
#endif
#if OSTCLI_HAVE_PIPELINE
#include "commands/pipeline/pipeline_group.h"
#endif
#if OSTCLI_HAVE_INTERACTION
#include "commands/interaction/interaction_group.h"
#endif
#if OSTCLI_HAVE_CSV
#include "commands/csv/csv_group.h"
#endif

namespace ostcli::cli {

using commands::Args;

namespace {

// The words of the usage line, in this order. `csv` is dispatched but not
// shown.
const std::vector<std::string> kTopLevelCommands = {"version", "init",     "auth",        "config",
                                                    "schema",  "record",   "pipeline",    "interaction"};

struct Context {
  profile::Store* store;
  profile::Console console;
  client::Client* client = nullptr;
};

using LocalRun = Status (*)(Context& ctx, const Args& args);

// One row per command word. A row runs either a command group, which gets
// the client of the active profile, or a word the front end handles on its
// own, which needs no client (so none is built for it).
struct Word {
  std::string_view word;
  commands::GroupRun group;
  LocalRun local;
};

Status runVersion(Context& ctx, const Args&) {
  *ctx.console.out << "version: " << kVersion << "\nbuild time: " << kBuildTime << "\nbuild user: " << kBuildUser
                   << "\n";
  return Ok();
}

Status runAuth(Context& ctx, const Args&) {
  *ctx.console.out << "to be implemented\n";
  return Ok();
}

Status runConfig(Context& ctx, const Args& args) {
  return commands::config::Settings(ctx.store, args, ctx.console);
}

// `init` and `config` are handled before this table is consulted: they run
// on the store alone, also when no profile is active. A command group
// library adds its row here (and to OSTCLI_CLI_GROUPS in CMakeLists.txt).
const Word kWords[] = {
    {"version", nullptr, runVersion},
    {"auth", nullptr, runAuth},
    {"config", nullptr, runConfig},
#if OSTCLI_HAVE_SCHEMA
    {"schema", commands::schema::Run, nullptr},
#endif
#if OSTCLI_HAVE_RECORD
    {"record", commands::record::Run, nullptr},
#endif
#if OSTCLI_HAVE_PIPELINE
    {"pipeline", commands::pipeline::Run, nullptr},
#endif
#if OSTCLI_HAVE_INTERACTION
    {"interaction", commands::interaction::Run, nullptr},
#endif
#if OSTCLI_HAVE_CSV
    {"csv", commands::csv::Run, nullptr},
#endif
};

const Word* findWord(std::string_view word) {
  for (const Word& w : kWords) {
    if (w.word == word) return &w;
  }
  return nullptr;
}

std::string usageLine() {
  return "usage: ostcli <" + absl::StrJoin(kTopLevelCommands, "|") + "> [options...]";
}

// Runs the close function of the client whatever way the run ends.
struct Closer {
  std::function<void()> close;
  ~Closer() {
    if (close) close();
  }
};

int run(const Args& argv_words) {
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
  Context ctx{&store, profile::Console::Std()};

  if (word == "init") {
    Status st = commands::config::Init(&store, args, ctx.console);
    if (!st.ok()) {
      out << st.error().Text() << "\n";
      return 1;
    }
    return 0;
  }

  const profile::Profile* active = store.Get(store.active);
  if (active == nullptr) {
    if (word == "config") {
      Status st = commands::config::Settings(&store, args, ctx.console);
      if (!st.ok()) {
        out << st.error().Text() << "\n";
        return 1;
      }
      return 0;
    }
    out << "No default profile set. Run `ostcli init` to get started or use `ostcli config set <profile>` to use "
           "an existing saved profile\n";
    return 1;
  }

  const Word* w = findWord(word);
  if (w != nullptr && w->group != nullptr) {
    // A command group: the active profile's client is built before it
    // runs; a profile that cannot yield one is reported, and the group
    // runs without it. The closer runs before pc lets go of the client.
    profile::ProfileClient pc = profile::ClientFromProfile(*active);
    if (pc.error) out << pc.error->Text() << "\n";
    Closer closer{std::move(pc.close)};
    ctx.client = pc.client.get();
    Status st = w->group(ctx.client, args);
    if (!st.ok()) {
      out << st.error().Text() << "\n";
      return 1;
    }
    return 0;
  }

  // The other words never call the service, so no connection is made for
  // them (opening one would not be observable: it is never used), but a
  // profile that could not yield a client is reported all the same.
  if (Status usable = active->CheckClientSettings(); !usable.ok()) out << usable.error().Text() << "\n";

  if (w == nullptr) {
    out << usageLine() << "\n";
    return 1;
  }
  Status st = w->local(ctx, args);
  if (!st.ok()) {
    // config's own errors carry their line end (the usage text does).
    out << st.error().Text();
    if (word != "config") out << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int RunMain(int argc, char** argv) {
  Args words(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = run(words);
  // Output is complete only once it has reached the file or pipe.
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "could not write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace ostcli::cli
