// csv export: keys come from the key listing (a page ahead, through the
// call window) or from a column of a CSV key file, read on the command's
// thread; up to -workers GetRecord calls are in flight at once on that same
// thread (client/call_window.h), without a thread per worker; each record
// becomes a row of cells, written in the order the calls end (with one
// worker, the order of the keys).
//
// The file is written beside its target and put in its place at the end
// (ReplacingFile): an export whose service calls fail before its first row
// leaves the file it was to replace as it was.

#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/call_context.h"
#include "client/call_window.h"
#include "client/client.h"
#include "client/record_view.h"
#include "client/status.h"
#include "commands/common/output.h"
#include "commands/csv/cell.h"
#include "commands/csv/subcommands.h"
#include "readers/byte_source.h"
#include "readers/delimited_reader.h"
#include "util/flag_set.h"
#include "util/progress_line.h"

namespace ostcli::commands::csv {
namespace {

constexpr size_t kWriteBlock = 64 * 1024;
// Calls in flight beyond this many would only queue up in the transport,
// each holding its call state (some 40 KB).
constexpr int64_t kMaxWorkers = 1024;
// The id of the key listing's calls; record calls use their place in the
// window, from 0.
constexpr uint64_t kListingId = UINT64_MAX;

using Row = std::vector<std::string>;

// Fetches records by key with up to `workers` calls in flight, turns each
// into a row and writes the rows, in the order the calls end, through a
// write buffer.
class Fetcher {
 public:
  Fetcher(client::CallWindow* window, size_t workers, const std::vector<std::string>& columns, ReplacingFile* file,
          std::ostream* out)
      : window_(window), columns_(columns), file_(file), out_(out), keys_(workers) {
    for (size_t i = workers; i > 0; --i) free_.push_back(i - 1);
    AppendCsvRecord(&buf_, columns_);
  }

  // Where the listing's own calls end.
  void set_pager(client::KeyPager* pager) { pager_ = pager; }

  // Starts the call for key, first waiting for a free place.
  void Send(std::optional<client::Key> key) {
    while (free_.empty()) dispatch(window_->Next());
    size_t slot = free_.back();
    free_.pop_back();
    ++listed_;
    keys_[slot] = std::move(key);
    if (Status st = client::GetRecordRequestBytes(keys_[slot], &request_); !st.ok()) {
      fetched(slot, st.error());
    } else {
      window_->StartRaw(slot, client::kGetRecordMethod, request_, /*keep_response=*/true);
    }
  }

  // Waits for the end of one call. REQUIRES: a call in flight.
  void Wait() { dispatch(window_->Next()); }

  // Waits for every record call.
  void Drain() {
    while (free_.size() < keys_.size()) dispatch(window_->Next());
  }

  // The rest of the buffer, after Drain.
  Status Flush() {
    if (!written_.ok()) return written_;
    written_ = file_->Write(buf_);
    buf_.clear();
    return written_;
  }

  void Print(const std::string& text) {
    if (out_err_) return;
    if (Status st = WriteAll(*out_, text, "/dev/stdout"); !st.ok()) out_err_ = st.error();
  }

  uint64_t listed() const { return listed_; }
  uint64_t rows() const { return rows_; }
  uint64_t failed() const { return failed_; }
  const std::optional<Error>& out_err() const { return out_err_; }
  void set_progress(util::ProgressLine* p) { progress_ = p; }

 private:
  void dispatch(client::CallWindow::Done&& done) {
    if (done.id == kListingId) {
      pager_->Take(std::move(done));
      return;
    }
    Status st = done.status.ok() ? record_.Decode(done.response) : done.status;
    if (!st.ok()) {
      fetched(done.id, st.error());
      return;
    }
    const std::optional<client::Key>& key = keys_[done.id];
    Row& row = row_;
    row.resize(columns_.size());
    for (std::string& cell : row) cell.clear();
    // The key's own text stands in when the record lacks the key field.
    if (record_.Find(columns_[0]) == nullptr) row[0] = client::KeyString(key);
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (const client::RecordView::Field* f = record_.Find(columns_[i])) record_.AppendText(*f, &row[i]);
    }
    release(done.id);
    ++rows_;
    if (!written_.ok()) return;  // after a failed write the rows are dropped
    AppendCsvRecord(&buf_, row);
    if (buf_.size() >= kWriteBlock) {
      written_ = file_->Write(buf_);
      buf_.clear();
    }
    if (progress_ != nullptr && progress_->Due()) progress_->Show(rows_, failed_);
  }

  void fetched(uint64_t slot, const Error& err) {
    Print("failed to get record (" + client::KeyString(keys_[slot]) + "): " + err.Text() + "\n");
    // A record deleted since its key was listed is not a failure.
    if (err.Code() != static_cast<int>(client::Code::kNotFound)) ++failed_;
    release(slot);
  }

  void release(uint64_t slot) {
    keys_[slot].reset();
    free_.push_back(slot);
  }

  client::CallWindow* window_;
  const std::vector<std::string>& columns_;
  ReplacingFile* file_;
  std::ostream* out_;
  client::KeyPager* pager_ = nullptr;
  util::ProgressLine* progress_ = nullptr;
  std::vector<std::optional<client::Key>> keys_;  // the key of each record call in flight
  std::vector<size_t> free_;                       // places without a call
  std::string buf_;
  std::string request_;
  client::RecordView record_;
  Row row_;
  Status written_;
  uint64_t listed_ = 0, rows_ = 0, failed_ = 0;
  std::optional<Error> out_err_;
};

// The producer over the key listing: at most limit keys, all for -1.
Status listedKeys(client::KeyPager& pager, int64_t limit, Fetcher& fetcher) {
  for (int64_t sent = 0; limit == -1 || sent < limit; ++sent) {
    while (pager.Waiting()) {
      pager.Pump();
      if (pager.Waiting()) fetcher.Wait();
    }
    if (!pager.HasKey()) {
      if (!pager.err()) return Ok();
      return Error::WrapWithText("could not get key: " + pager.err()->Text(), *pager.err());
    }
    fetcher.Send(pager.Pop());
  }
  pager.Stop();
  return Ok();
}

// The producer over a CSV key file: the column named field (the last one so
// named), else the first column; each distinct text once.
Status fileKeys(const std::string& path, const std::string& field, Fetcher& fetcher) {
  OSTCLI_TRY(std::unique_ptr<readers::FileSource> source, readers::FileSource::Open(path));
  Result<std::unique_ptr<readers::RowReader>> made = readers::NewCsvReader(source.get());
  if (!made.ok()) return Error::WrapWithText("error reading header row: " + made.error().Text(), made.error());
  readers::RowReader& reader = **made;

  const std::vector<std::string> header = reader.Fields();
  size_t column = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] != field) continue;
    fetcher.Print("found header column offset: " + std::to_string(i) + "\n");
    column = i;
  }
  // Rows are maps by header name; where a name repeats, the row holds its
  // last column, which is the column chosen above whenever field matched
  // (only a first column whose name repeats later reads the later one).
  const std::string column_name = column < header.size() ? header[column] : std::string();

  std::unordered_set<std::string> seen;
  readers::Row row;
  while (reader.Row(&row)) {
    const readers::Value* v = row.Find(column_name);
    std::string text = v != nullptr && v->is_text() ? v->text() : std::string();
    if (!seen.insert(text).second) continue;
    fetcher.Send(client::NewKey(field, client::LocalValue::Text(std::move(text))));
  }
  if (Status st = reader.Err(); !st.ok()) {
    return Error::WrapWithText("error reading row: " + st.error().Text(), st.error());
  }
  return Ok();
}

}  // namespace

Status RunExport(CommandEnv& env, const Args& args) {
  util::FlagSet fs("csv");
  fs.SetOutput(env.err);
  std::string* fields = fs.String("fields", "", "comma delimited `fields` to export. Empty exports all fields");
  std::string* field = fs.String("field", "", "`field` to scan for keys");
  int64_t* limit = fs.Int("limit", 100, "number of records to sample. Use -1 for no limit");
  std::string* inputpath = fs.String("inputpath", "", "`inputpath` to load the keys from");
  std::string* path = fs.String("path", "", "`path` to save the export");
  int64_t* workers = fs.Int("workers", 10, "num `workers` to use concurrently");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));
  if (field->empty()) return Error::New("`field` cannot be empty");
  if (path->empty()) return Error::New("`path` cannot be empty");
  if (*workers < 1) return Error::New("-workers must be at least 1, got " + std::to_string(*workers));
  if (*workers > kMaxWorkers) {
    return Error::New("-workers must be at most " + std::to_string(kMaxWorkers) + ", got " + std::to_string(*workers));
  }
  OSTCLI_TRY(client::Client * c, env.NeedClient());

  OSTCLI_TRY(ReplacingFile file, ReplacingFile::Create(*path));
  // The key field first, then every piece of -fields, repeats and empty
  // pieces included.
  std::vector<std::string> columns = {*field};
  if (!fields->empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = fields->find(',', start);
      columns.push_back(fields->substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  // The workers' calls, and one for the key listing.
  OSTCLI_TRY(std::unique_ptr<client::CallWindow> window,
             client::CallWindow::New(*c, static_cast<size_t>(*workers) + 1));
  Fetcher fetcher(window.get(), static_cast<size_t>(*workers), columns, &file, env.out);
  util::ProgressLine progress(env.err == &std::cerr ? STDERR_FILENO : -1, "records");
  fetcher.set_progress(&progress);

  Status produced;
  bool service_failed = false;  // the listing failed: a failure of the service
  if (!inputpath->empty()) {
    fetcher.Print("exporting CSV using record keys from: " + *inputpath + "\n");
    produced = fileKeys(*inputpath, *field, fetcher);
  } else {
    client::KeyPager pager(window.get(), *field, kListingId);
    fetcher.set_pager(&pager);
    // No page beyond the limit is asked for; a limit of 0 (or below, but
    // for -1) asks for none.
    if (*limit != -1) pager.Limit(*limit > 0 ? static_cast<uint64_t>(*limit) : 0);
    pager.Start();
    produced = listedKeys(pager, *limit, fetcher);
    service_failed = !produced.ok();
    fetcher.Drain();
    fetcher.set_pager(nullptr);
    window.reset();  // ends a page request still under way
  }
  fetcher.Drain();
  Status written = fetcher.Flush();
  // When the service failed before any row was exported, the file this
  // export was to replace stays as it was; what the key file's own errors
  // leave (the header, the rows before them) is kept.
  if ((service_failed || fetcher.failed() > 0) && fetcher.rows() == 0 && file.replaces_a_file()) {
    file.Discard();
  } else if (written.ok()) {
    written = file.Commit();
  } else {
    file.Discard();
  }

  OSTCLI_RETURN_IF_ERROR(produced);
  OSTCLI_RETURN_IF_ERROR(written);
  if (fetcher.out_err()) return *fetcher.out_err();
  if (fetcher.failed() > 0) {
    return Error::New("could not export " + std::to_string(fetcher.failed()) + " of " +
                      std::to_string(fetcher.listed()) + " records");
  }
  return Ok();
}

}  // namespace ostcli::commands::csv
