// csv export: a producer on the command's thread puts keys (from the key
// listing, or from a column of a CSV key file) into a queue of 10; -workers
// threads read the records and turn each into a row of cells; one writer
// thread, the only one that touches the file, writes the header and the rows
// in the order the workers finish them.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/call_context.h"
#include "client/client.h"
#include "commands/common/output.h"
#include "commands/csv/cell.h"
#include "commands/csv/subcommands.h"
#include "readers/byte_source.h"
#include "readers/delimited_reader.h"
#include "util/channel.h"
#include "util/flag_set.h"

namespace ostcli::commands::csv {
namespace {

constexpr size_t kQueueCapacity = 10;
constexpr size_t kWriteBlock = 64 * 1024;

using Row = std::vector<std::string>;

// Lines of the producer and the workers go whole to the command's output;
// the first failed write is kept for the command's result.
class SharedOut {
 public:
  explicit SharedOut(std::ostream* out) : out_(out) {}
  void Print(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return;
    if (Status st = WriteAll(*out_, text, "/dev/stdout"); !st.ok()) err_ = st.error();
  }
  std::optional<Error> err() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::ostream* out_;
  std::optional<Error> err_;
};

// The producer over the key listing: at most limit keys, all for -1.
Status listedKeys(const client::Client& c, const std::string& field, int64_t limit,
                  util::Channel<std::optional<client::Key>>& keys) {
  client::KeyIterator it = c.Keys(client::CallContext(), field);
  for (int64_t sent = 0; limit == -1 || sent < limit; ++sent) {
    Result<std::optional<client::Key>> key = it.Next();
    if (!key.ok()) {
      if (key.error().Is(client::ErrDone())) return Ok();
      return Error::WrapWithText("could not get key: " + key.error().Text(), key.error());
    }
    keys.Send(std::move(*key));
  }
  return Ok();
}

// The producer over a CSV key file: the column named field (the last one so
// named), else the first column; each distinct text once.
Status fileKeys(const std::string& path, const std::string& field, SharedOut& out,
                util::Channel<std::optional<client::Key>>& keys) {
  OSTCLI_TRY(std::unique_ptr<readers::FileSource> source, readers::FileSource::Open(path));
  Result<std::unique_ptr<readers::RowReader>> made = readers::NewCsvReader(source.get());
  if (!made.ok()) return Error::WrapWithText("error reading header row: " + made.error().Text(), made.error());
  readers::RowReader& reader = **made;

  const std::vector<std::string> header = reader.Fields();
  size_t column = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] != field) continue;
    out.Print("found header column offset: " + std::to_string(i) + "\n");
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
    keys.Send(client::NewKey(field, client::LocalValue::Text(std::move(text))));
  }
  if (Status st = reader.Err(); !st.ok()) {
    return Error::WrapWithText("error reading row: " + st.error().Text(), st.error());
  }
  return Ok();
}

void worker(const client::Client& c, const std::vector<std::string>& columns,
            util::Channel<std::optional<client::Key>>& keys, util::Channel<Row>& rows, SharedOut& out) {
  std::optional<client::Key> key;
  while (keys.Receive(&key)) {
    Result<client::Record> rec = c.GetRecord(client::CallContext(), key);
    if (!rec.ok()) {
      out.Print("failed to get record (" + client::KeyString(key) + "): " + rec.error().Text() + "\n");
      continue;
    }
    Row row(columns.size());
    // The key's own text stands in when the record lacks the key field.
    row[0] = client::KeyString(key);
    for (size_t i = 0; i < columns.size(); ++i) {
      auto it = rec->find(columns[i]);
      if (it != rec->end()) row[i] = client::DefaultText(it->second);
    }
    rows.Send(std::move(row));
  }
}

// Writes the header and then every row; after a failed write it keeps
// draining the queue (the workers must not block) and reports the failure.
Status writer(OutFile& file, const std::vector<std::string>& columns, util::Channel<Row>& rows) {
  std::string buf;
  Status st;
  AppendCsvRecord(&buf, columns);
  Row row;
  while (rows.Receive(&row)) {
    if (!st.ok()) continue;
    AppendCsvRecord(&buf, row);
    if (buf.size() >= kWriteBlock) {
      st = file.Write(buf);
      buf.clear();
    }
  }
  if (st.ok()) st = file.Write(buf);
  return st;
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
  OSTCLI_TRY(client::Client * c, env.NeedClient());

  OSTCLI_TRY(OutFile file, OutFile::Create(*path));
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

  SharedOut out(env.out);
  util::Channel<std::optional<client::Key>> keys(kQueueCapacity);
  util::Channel<Row> rows(kQueueCapacity);
  std::vector<std::thread> pool;
  for (int64_t i = 0; i < *workers; ++i) {
    try {
      pool.emplace_back(worker, std::cref(*c), std::cref(columns), std::ref(keys), std::ref(rows), std::ref(out));
    } catch (const std::system_error& e) {
      // -workers beyond what the system allows: stop the workers started,
      // before any key is listed.
      keys.Close();
      for (std::thread& t : pool) t.join();
      return Error::New("-workers " + std::to_string(*workers) + ": could not start a worker: " + e.what());
    }
  }
  Status written;
  std::thread write_thread([&] { written = writer(file, columns, rows); });

  Status produced;
  if (!inputpath->empty()) {
    out.Print("exporting CSV using record keys from: " + *inputpath + "\n");
    produced = fileKeys(*inputpath, *field, out, keys);
  } else {
    produced = listedKeys(*c, *field, *limit, keys);
  }
  keys.Close();
  for (std::thread& t : pool) t.join();
  rows.Close();
  write_thread.join();
  Status closed = file.Close();

  OSTCLI_RETURN_IF_ERROR(produced);
  OSTCLI_RETURN_IF_ERROR(written);
  OSTCLI_RETURN_IF_ERROR(closed);
  if (std::optional<Error> err = out.err()) return *err;
  return Ok();
}

}  // namespace ostcli::commands::csv
