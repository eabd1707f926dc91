/*
 * Carries the steps the pipeline commands have in common, from option text to printed table. An
 * administration command gets its checked options from ParseAdminOptions, makes its call, and
 * passes a failure through UnwrapCodeErr; creation times go through CheckCreateTime before
 * HumanTime prints them into a table that FlushOrDie completes. A search takes its client from
 * SearchClient, which borrows the active one or opens a named profile into storage the caller owns
 * and closes. The functions keep no state between calls.
 */
#include "commands/pipeline/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "client/client.h"
#include "client/status.h"
#include "pipelinedoc/service_form.h"
#include "profile/client_from_profile.h"
#include "profile/profile_store.h"
#include "util/flag_set.h"
#include "util/go_format.h"
#include "util/json_decode.h"
#include "util/os_error.h"
#include "util/std_log.h"

namespace ostcli::commands::pipeline {

Result<AdminOptions> ParseAdminOptions(CommandEnv& env, const Args& args) {
  util::FlagSet fs("pipeline");
  fs.SetOutput(env.err);
  std::string* step = fs.String("step", "", "show step definition for identifier `step`");
  std::string* type = fs.String("type", "query", "type of pipeline to create (query|record)");
  std::string* step_type = fs.String("stepType", "pre", "type of step to list/get (pre|post)");
  std::string* path = fs.String("path", "", "source path of YAML file to create pipeline from");
  std::string* name = fs.String("name", "", "pipeline `name`, can be blank if requesting multiple");
  std::string* version = fs.String("version", "", "pipeline `version`");
  std::string* output_format =
      fs.String("output-format", "", "output format of pipeline, `legacy` for legacy format");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));

  AdminOptions o;
  // The words are compared exactly, so "Query" is refused. With both options wrong, the error is
  // about -type, as it is looked at first.
  if (*type == "query") {
    o.type = client::PipelineType::kQuery;
  } else if (*type == "record") {
    o.type = client::PipelineType::kRecord;
  } else {
    return Error::New("invalid -type value: " + util::Quote(*type));
  }
  if (*step_type == "pre") {
    o.step_type = client::StepType::kPre;
  } else if (*step_type == "post") {
    o.step_type = client::StepType::kPost;
  } else {
    return Error::New("invalid -stepType value: " + util::Quote(*step_type));
  }
  o.step = *step;
  o.path = *path;
  o.name = *name;
  o.version = *version;
  o.output_format = *output_format;
  return o;
}

Error UnwrapCodeErr(const Error& err) {
  std::optional<int> code = err.Code();
  if (!code.has_value() || *code == static_cast<int>(client::Code::kUnknown)) return err;
  client::StatusParts parts = client::StatusOf(err);
  // err stays wrapped under the new text, so callers can still ask for its code.
  return Error::WrapWithText(absl::StrCat(parts.code_name, ": ", parts.message), err);
}

std::string Duration(int64_t d) {
  constexpr int64_t kSecond = 1000000000;
  constexpr int64_t kMinute = 60 * kSecond;
  constexpr int64_t kHour = 60 * kMinute;
  // The limits are strict: exactly 24 hours falls through and reads "24 hours ago", one nanosecond
  // more reads "1 days ago".
  if (d > 24 * kHour) return absl::StrCat(d / (24 * kHour), " days ago");
  if (d > 2 * kHour) return absl::StrCat(d / kHour, " hours ago");
  // This test comes before the minutes so that negative ages land here: three hours ahead reads
  // "-10800 secs ago".
  if (d <= 120 * kSecond) return absl::StrCat(d / kSecond, " secs ago");
  return absl::StrCat(d / kMinute, " mins ago");
}

std::string HumanTime(const pipelinedoc::Timestamp& t, int64_t now_nanos) {
  std::tm tm{};
  const std::time_t secs = static_cast<std::time_t>(t.seconds);
  // localtime_r fails when the year does not fit its result; UTC then stands in for the local
  // zone.
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  // tm_gmtoff counts seconds east of UTC. The sign is split off before the division into hours and
  // minutes, since the remainder of a negative number would carry a second minus: -12600 gives
  // -210 minutes, then 210, then "-0330".
  const long offset_minutes = tm.tm_gmtoff / 60;
  const long abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::string text = absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d %s",
                                     static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1,
                                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                     offset_minutes < 0 ? '-' : '+', abs_minutes / 60,
                                     abs_minutes % 60, tm.tm_zone != nullptr ? tm.tm_zone : "");
  // The age saturates at the ends of int64 nanoseconds, as time.Since does
  // for instants centuries apart.
  const __int128 then = static_cast<__int128>(t.seconds) * 1000000000 + t.nanos;
  // 128 bits are needed because the first second of year 1 is about -6.2e19 nanoseconds, while
  // int64 ends near 9.2e18.
  __int128 age = static_cast<__int128>(now_nanos) - then;
  if (age > INT64_MAX) age = INT64_MAX;
  if (age < INT64_MIN) age = INT64_MIN;
  absl::StrAppend(&text, " (", Duration(static_cast<int64_t>(age)), ")");
  return text;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<pipelinedoc::Timestamp> CheckCreateTime(const std::optional<client::WireTimestamp>& t) {
  if (!t.has_value()) return Error::New("proto: invalid nil Timestamp");
  return pipelinedoc::ValidTimestamp(t->seconds, t->nanos);
}

std::unique_ptr<util::TabWriter> NewTabWriter(std::ostream* out) {
  return std::make_unique<util::TabWriter>(out, 10, 4, 3, ' ', 0);
}

void FlushOrDie(util::TabWriter& w) {
  Status st = w.Flush();
  if (!st.ok()) util::Fatal("Could not flush writer: " + st.error().Text());
}

Result<NamedClient> ClientFromProfileName(CommandEnv& env, const std::string& name) {
  std::optional<profile::Store> loaded;
  const profile::Store* store = env.store;
  // A store already in env is used as it is; otherwise one is loaded into the local above, which
  // keeps p valid until the client has been made from it.
  if (store == nullptr) {
    Result<profile::Store> s = profile::Store::Load();
    if (!s.ok()) return Error::Wrap("could not load config", s.error());
    loaded = std::move(*s);
    store = &*loaded;
  }
  const profile::Profile* p = store->Get(name);
  if (p == nullptr) return Error::New("config profile " + util::Quote(name) + " not found");
  profile::ProfileClient pc = profile::ClientFromProfile(*p);
  if (pc.error.has_value()) return Error::Wrap("could not create client", *pc.error);
  return NamedClient{std::move(pc.client), std::move(pc.close)};
}

Result<client::Client*> SearchClient(CommandEnv& env, const std::string& profile_name, NamedClient* named) {
  client::Client* c = env.client;
  if (!profile_name.empty()) {
    OSTCLI_TRY(*named, ClientFromProfileName(env, profile_name));
    // A borrowed pointer: *named has to outlive every use of the client returned here.
    c = named->client.get();
  }
  if (c == nullptr) return NoClientError();
  return c;
}

Result<client::StringMap> DecodeInputs(std::string_view text, JsonScope scope) {
  OSTCLI_TRY(util::JsonValue v,
             util::DecodeJson(text, scope == JsonScope::kDocument ? util::JsonInput::kDocument
                                                                  : util::JsonInput::kFirstValue));
  client::StringMap out;
  if (v.is_null()) return out;
  if (!v.is_object()) return util::JsonTypeError(v, "", "map[string]string");
  util::JsonTypeErrors errors;
  for (const util::JsonMember& m : v.members) {
    // A null member is the empty text, as a map element decodes it.
    std::string s;
    // Type errors are gathered in errors and looked at after the loop, so a bad member does not
    // stop the walk; the map filled so far is then dropped.
    errors.String(m.value, "", &s);
    // A repeated name overwrites the earlier entry: {"q":"a","q":"b"} gives "b".
    out[m.name] = std::move(s);
  }
  OSTCLI_RETURN_IF_ERROR(errors.status());
  return out;
}

Result<std::string> ReadFile(const std::string& path, bool* open_failed) {
  // Opening a directory for reading succeeds and the first read fails, so a directory is reported
  // as "read p: ..." with *open_failed false.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (open_failed != nullptr) *open_failed = fd < 0;
  if (fd < 0) return util::PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that arrived before any byte was read is no failure; the read is tried again.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return util::PathError("read", path, e);
    }
    // Zero means end of file; shorter reads than asked for are normal and just appended.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ostcli::commands::pipeline
