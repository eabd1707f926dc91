#pragma once
// What the pipeline subcommands share: the option set of the administration
// and documentation commands, the translation of service errors, the
// aligned tables, the printing of creation times and ages, the client of a
// named profile and the decoding of input variables.
//
// Thread rule: called on the main thread.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "client/pipeline_admin.h"
#include "commands/common/command.h"
#include "pipelinedoc/timestamp.h"
#include "util/result.h"
#include "util/tab_writer.h"

namespace ostcli::commands::pipeline {

// The options of get, create, delete, list, usage, step, steps,
// get-default and set-default (one option set, named "pipeline").
struct AdminOptions {
  client::PipelineType type = client::PipelineType::kQuery;
  client::StepType step_type = client::StepType::kPre;
  std::string step;
  std::string path;
  std::string name;
  std::string version;
  std::string output_format;

  client::PipelineID ID() const { return {type, name, version}; }
};

// Parses the shared options (exits 2 on a bad option, 0 on -h) and checks
// -type ("invalid -type value: %q") then -stepType
// ("invalid -stepType value: %q").
Result<AdminOptions> ParseAdminOptions(CommandEnv& env, const Args& args);

// The administration and documentation subcommands (one file each), given
// the parsed options and the client; the group's Run wraps their errors
// with the subcommand's context.
using AdminRun = Status (*)(CommandEnv& env, client::Client& c, const AdminOptions& o);
Status List(CommandEnv& env, client::Client& c, const AdminOptions& o);
Status Get(CommandEnv& env, client::Client& c, const AdminOptions& o);
Status Create(CommandEnv& env, client::Client& c, const AdminOptions& o);
Status Delete(CommandEnv& env, client::Client& c, const AdminOptions& o);
Status GetDefault(CommandEnv& env, client::Client& c, const AdminOptions& o);
Status SetDefault(CommandEnv& env, client::Client& c, const AdminOptions& o);
Status Usage(CommandEnv& env, client::Client& c, const AdminOptions& o);
// step and steps end the process (status 1) instead of returning an error.
Status Step(CommandEnv& env, client::Client& c, const AdminOptions& o);
Status Steps(CommandEnv& env, client::Client& c, const AdminOptions& o);

// The group's words in the order of its usage line, joined with "|".
std::string CommandWords();

// query, experiment and replace parse options of their own.
Status RunQuery(CommandEnv& env, const Args& args);
Status RunExperiment(CommandEnv& env, const Args& args);
Status RunReplace(CommandEnv& env, const Args& args);

// A service error as "<CodeName>: <message>" ("NotFound: no pipeline ...");
// an error whose code is Unknown, or that carries no code, unchanged.
Error UnwrapCodeErr(const Error& err);

// The age d (nanoseconds, negative for the future) in the words of the
// listings: "%d days ago" above 24 hours, "%d hours ago" above 2 hours,
// "%d secs ago" up to 120 seconds (negative ages included), "%d mins ago"
// in between; counts rounded toward zero.
std::string Duration(int64_t d);

// The time in the local zone and its age:
// "2021-03-04 16:06:07 +1100 AEDT (3 days ago)". now_nanos is the current
// time in nanoseconds since the epoch; the age saturates as Go's does.
std::string HumanTime(const pipelinedoc::Timestamp& t, int64_t now_nanos);
// The current time for HumanTime.
int64_t NowNanos();

// A creation time the service sent, checked as a google.protobuf.Timestamp;
// an absent one fails with "proto: invalid nil Timestamp".
Result<pipelinedoc::Timestamp> CheckCreateTime(const std::optional<client::WireTimestamp>& t);

// The aligned writer of the listings: minimum cell width 10, tab width 4,
// padding 3, blanks.
std::unique_ptr<util::TabWriter> NewTabWriter(std::ostream* out);
// Flushes w; a failure ends the process through the standard log with
// "Could not flush writer: %v", status 1.
void FlushOrDie(util::TabWriter& w);

// The client of the profile called name in the loaded store, and the
// function that closes it (always callable). Fails with
// "config profile %q not found" or "could not create client: %w".
struct NamedClient {
  std::shared_ptr<client::Client> client;
  std::function<void()> close = [] {};
};
Result<NamedClient> ClientFromProfileName(CommandEnv& env, const std::string& name);

// The client a search runs on: that of the profile named by -profile
// (opened into *named, which the caller closes) or, when the option is
// empty, the active profile's.
Result<client::Client*> SearchClient(CommandEnv& env, const std::string& profile_name, NamedClient* named);

// Input variables: a JSON object of strings. kDocument reads the whole
// text; kFirstValue reads the first JSON value and ignores what follows.
// null gives an empty map; any other kind, or a member that is not a
// string, fails with the JSON reader's type error.
enum class JsonScope { kDocument, kFirstValue };
Result<client::StringMap> DecodeInputs(std::string_view text, JsonScope scope);

// The whole content of the file at path: "open p: ..." / "read p: ...".
// *open_failed (when given) tells the two apart.
Result<std::string> ReadFile(const std::string& path, bool* open_failed = nullptr);

}  // namespace ostcli::commands::pipeline
