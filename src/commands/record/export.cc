// record export: every record of the collection, one compact JSON object a
// line, in the order of the key listing.
//
// Reading one record at a time would pay one round trip per record (10,000
// records at 20 ms are over 200 s), so a window of GetRecord calls is kept in
// flight while the keys are listed, and the results are taken back strictly
// in key order on the command's thread. Everything the user sees (the file,
// the progress and log lines, the count, the error of a listing that fails
// midway) is what reading them one after another gives.

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/call_context.h"
#include "client/client.h"
#include "commands/common/output.h"
#include "commands/record/record_json.h"
#include "commands/record/subcommands.h"
#include "util/flag_set.h"
#include "util/os_error.h"
#include "util/std_log.h"

namespace ostcli::commands::record {
namespace {

// GetRecord calls in flight at once: enough to hide a remote service's
// latency (at 20 ms a call, 32 in flight give about 1,000 records a second,
// also while the next page of keys is fetched), few enough not to flood it.
constexpr size_t kWindow = 32;
// The file is written in blocks of about this size.
constexpr size_t kWriteBlock = 64 * 1024;

// Reads records by key on up to `window` threads; results come back in the
// order the keys were submitted.
class OrderedFetcher {
 public:
  OrderedFetcher(const client::Client* c, size_t window) : c_(c), slots_(window) {}
  OrderedFetcher(const OrderedFetcher&) = delete;
  OrderedFetcher& operator=(const OrderedFetcher&) = delete;

  ~OrderedFetcher() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  bool Full() const { return next_ - oldest_ == slots_.size(); }
  bool Empty() const { return next_ == oldest_; }

  // REQUIRES: !Full()
  void Submit(std::optional<client::Key> key) {
    {
      std::lock_guard<std::mutex> l(mu_);
      Slot& s = slots_[next_ % slots_.size()];
      s.key = std::move(key);
      s.result.reset();
      jobs_.push_back(next_);
      ++next_;
    }
    // A thread per call in flight, up to the window, started when first needed.
    if (threads_.size() < slots_.size() && threads_.size() < next_ - oldest_) {
      threads_.emplace_back([this] { work(); });
    }
    work_cv_.notify_one();
  }

  // The result of the oldest call not yet taken, waiting for it.
  // REQUIRES: !Empty()
  Result<client::Record> TakeOldest() {
    std::unique_lock<std::mutex> l(mu_);
    Slot& s = slots_[oldest_ % slots_.size()];
    done_cv_.wait(l, [&] { return s.result.has_value(); });
    Result<client::Record> r = std::move(*s.result);
    s.result.reset();
    ++oldest_;
    return r;
  }

 private:
  struct Slot {
    std::optional<client::Key> key;
    std::optional<Result<client::Record>> result;
  };

  void work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      work_cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      uint64_t seq = jobs_.front();
      jobs_.pop_front();
      std::optional<client::Key> key = slots_[seq % slots_.size()].key;
      l.unlock();
      Result<client::Record> r = c_->GetRecord(client::CallContext(), key);
      l.lock();
      slots_[seq % slots_.size()].result.emplace(std::move(r));
      done_cv_.notify_all();
    }
  }

  const client::Client* c_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::vector<Slot> slots_;    // guarded by mu_; slot of call n is n % size
  std::deque<uint64_t> jobs_;  // guarded by mu_: calls not yet started
  bool stop_ = false;          // guarded by mu_
  uint64_t next_ = 0;          // the command's thread only
  uint64_t oldest_ = 0;        // the command's thread only
  std::vector<std::thread> threads_;
};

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
  OSTCLI_TRY(OutFile file, OutFile::Create(*path));

  std::string buf;
  buf.reserve(kWriteBlock + 4096);
  std::optional<Error> out_err;  // the first failed write to standard output
  uint64_t count = 0;

  // Handles the oldest result, in key order, as the one-at-a-time loop would.
  OrderedFetcher fetcher(c, kWindow);
  auto takeOne = [&]() -> Status {
    Result<client::Record> rec = fetcher.TakeOldest();
    if (!rec.ok()) {
      util::Logf("Could not get record: %s", rec.error().Text());
      return Ok();
    }
    if (Status st = AppendRecordJson(&buf, *rec, JsonLayout::kCompact); !st.ok()) {
      util::Logf("Could not marshal record: %s", st.error().Text());
      return Ok();
    }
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
    return Ok();
  };

  client::KeyIterator it = c->Keys(client::CallContext(), *unique_field);
  std::optional<Error> list_err;
  for (;;) {
    if (fetcher.Full()) OSTCLI_RETURN_IF_ERROR(takeOne());
    Result<std::optional<client::Key>> key = it.Next();
    if (!key.ok()) {
      if (!key.error().Is(client::ErrDone())) list_err = key.error();
      break;
    }
    fetcher.Submit(std::move(*key));
  }
  // The records of the keys listed before the end (or the failure) are
  // written first, so the file holds all of them either way.
  while (!fetcher.Empty()) OSTCLI_RETURN_IF_ERROR(takeOne());
  Status written = file.Write(buf);
  Status closed = file.Close();
  if (list_err) return Error::Wrap("could not run key iterator", *list_err);
  OSTCLI_RETURN_IF_ERROR(written);
  OSTCLI_RETURN_IF_ERROR(closed);
  if (out_err) return *out_err;
  return WriteAll(*env.out, "Export complete: " + std::to_string(count) + " records\n", "/dev/stdout");
}

}  // namespace ostcli::commands::record
