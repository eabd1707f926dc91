// record export: every record of the collection, one compact JSON object a
// line, in the order of the key listing.
//
// Reading one record at a time would pay one round trip per record (10,000
// records at 20 ms are over 200 s), so a window of GetRecord calls is kept in
// flight on the command's own thread (client/call_window.h) while the keys
// are listed a page ahead, and the records are taken back strictly in key
// order. Everything the user sees (the file, the progress and log lines, the
// count, the error of a listing that fails midway) is what reading them one
// after another gives.
//
// The file is written beside its target and put in its place at the end
// (ReplacingFile): an export that fails before its first record leaves the
// file it was to replace as it was.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/call_context.h"
#include "client/call_window.h"
#include "client/client.h"
#include "client/record_view.h"
#include "client/status.h"
#include "commands/common/output.h"
#include "commands/record/record_json.h"
#include "commands/record/subcommands.h"
#include "util/flag_set.h"
#include "util/os_error.h"
#include "util/progress_line.h"
#include "util/std_log.h"

namespace ostcli::commands::record {
namespace {

// GetRecord calls in flight at once: enough to hide a remote service's
// latency (at 20 ms a call, 64 in flight give about 3,000 records a second),
// few enough not to flood it.
constexpr size_t kWindow = 64;
// The file is written in blocks of about this size.
constexpr size_t kWriteBlock = 64 * 1024;
// The id of the key listing's calls; record calls count from 0.
constexpr uint64_t kListingId = UINT64_MAX;

// os.MkdirAll: every missing directory of path, mode 0777 less the umask.
Status mkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return util::PathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    OSTCLI_RETURN_IF_ERROR(mkdirAll(path.substr(0, slash)));
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    // Made meanwhile by someone else, or a trailing "/." and the like.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return util::PathError("mkdir", path, err);
  }
  return Ok();
}

// The directory part of path, as filepath.Dir gives it ("." for none).
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status RunExport(CommandEnv& env, const Args& args) {
  util::FlagSet fs("export");
  fs.SetOutput(env.err);
  std::string* path = fs.String("file", "", "output file path to export to, e.g. /path/to/export.jsonl");
  std::string* format = fs.String("format", "jsonl", "format of output file [jsonl]");
  std::string* unique_field =
      fs.String("unique-field", "_id", "unique field to use for key iteration, e.g. _id, id, url");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));
  if (path->empty()) return Error::New("-file must be set");
  if (*format != "jsonl") return Error::New("unknown file format: " + *format);
  OSTCLI_TRY(client::Client * c, env.NeedClient());

  OSTCLI_RETURN_IF_ERROR(mkdirAll(dirOf(*path)));
  OSTCLI_TRY(ReplacingFile file, ReplacingFile::Create(*path));
  OSTCLI_TRY(std::unique_ptr<client::CallWindow> window, client::CallWindow::New(*c, kWindow + 1));

  std::string buf;
  buf.reserve(kWriteBlock + 4096);
  std::optional<Error> out_err;  // the first failed write to standard output
  uint64_t count = 0;            // records written
  uint64_t listed = 0;           // keys listed
  uint64_t failed = 0;           // records not read for a reason other than NotFound
  util::ProgressLine progress(env.err == &std::cerr ? STDERR_FILENO : -1, "records");

  // Answers come back in any order and are handled in key order: record
  // call n waits in slot n % kWindow until calls 0..n-1 are handled.
  std::vector<std::optional<Result<std::string>>> slots(kWindow);
  std::string request;
  client::RecordView record;
  uint64_t next = 0, oldest = 0;
  client::KeyPager pager(window.get(), *unique_field, kListingId);
  auto dispatch = [&](client::CallWindow::Done&& done) {
    if (done.id == kListingId) {
      pager.Take(std::move(done));
    } else if (done.status.ok()) {
      slots[done.id % kWindow].emplace(std::move(done.response));
    } else {
      slots[done.id % kWindow].emplace(done.status.error());
    }
  };
  // Handles the oldest record, as the one-at-a-time loop would.
  auto takeOldest = [&]() -> Status {
    std::optional<Result<std::string>>& slot = slots[oldest % kWindow];
    while (!slot.has_value()) dispatch(window->Next());
    Result<std::string> answer = std::move(*slot);
    slot.reset();
    ++oldest;
    Status st = answer.ok() ? record.Decode(*answer) : Status(answer.error());
    if (!st.ok()) {
      util::Logf("Could not get record: %s", st.error().Text());
      // A record deleted since it was listed is not a failure.
      if (st.error().Code() != static_cast<int>(client::Code::kNotFound)) ++failed;
      return Ok();
    }
    AppendRecordViewJson(&buf, record);
    buf += '\n';
    if (buf.size() >= kWriteBlock) {
      // A file that cannot be written ends the export: every later record
      // would fail the same way.
      OSTCLI_RETURN_IF_ERROR(file.Write(buf));
      buf.clear();
    }
    ++count;
    if (count % 1000 == 0 && !out_err) {
      if (Status st = WriteAll(*env.out, std::to_string(count) + " records exported...\n", "/dev/stdout"); !st.ok()) {
        out_err = st.error();
      }
    }
    if (progress.Due()) progress.Show(count, failed);
    return Ok();
  };

  pager.Start();
  for (;;) {
    while (pager.Waiting()) {
      pager.Pump();
      if (pager.Waiting()) dispatch(window->Next());
    }
    if (!pager.HasKey()) break;
    if (next - oldest == kWindow) OSTCLI_RETURN_IF_ERROR(takeOldest());
    std::optional<client::Key> key = pager.Pop();
    ++listed;
    if (Status st = client::GetRecordRequestBytes(key, &request); !st.ok()) {
      slots[next % kWindow].emplace(st.error());
    } else {
      window->StartRaw(next, client::kGetRecordMethod, request, /*keep_response=*/true);
    }
    ++next;
  }
  // The records of the keys listed before the end (or the failure) are
  // written first, so the file holds all of them either way.
  while (oldest < next) OSTCLI_RETURN_IF_ERROR(takeOldest());
  OSTCLI_RETURN_IF_ERROR(file.Write(buf));
  // Nothing exported and the listing failed: the file it was to replace
  // stays as it was.
  if ((pager.err() || failed > 0) && count == 0 && file.replaces_a_file()) {
    file.Discard();
  } else {
    OSTCLI_RETURN_IF_ERROR(file.Commit());
  }
  if (pager.err()) return Error::Wrap("could not run key iterator", *pager.err());
  if (out_err) return *out_err;
  OSTCLI_RETURN_IF_ERROR(
      WriteAll(*env.out, "Export complete: " + std::to_string(count) + " records\n", "/dev/stdout"));
  if (failed > 0) {
    return Error::New("could not export " + std::to_string(failed) + " of " + std::to_string(listed) + " records");
  }
  return Ok();
}

}  // namespace ostcli::commands::record
