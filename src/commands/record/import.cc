// record import: the reader runs on the command's thread and hands each row
// to one of -workers threads through a queue without capacity, so at most
// one row per worker is in flight and memory stays flat whatever the file
// size. The workers share the client, one pipeline handle, the unique field
// names and the pipeline inputs, all read-only; they count failures in an
// atomic counter. Every row read is either stored or printed and counted as
// failed: the command joins every worker before it logs the totals.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/call_context.h"
#include "client/client.h"
#include "client/field.h"
#include "client/pipeline.h"
#include "commands/common/output.h"
#include "commands/record/row_record.h"
#include "commands/record/subcommands.h"
#include "readers/byte_source.h"
#include "readers/format.h"
#include "readers/row_reader.h"
#include "readers/transforms.h"
#include "util/channel.h"
#include "util/flag_set.h"
#include "util/json_decode.h"
#include "util/std_log.h"

namespace ostcli::commands::record {
namespace {

// Standard input when the command has no descriptor for it (tests).
class StreamSource : public readers::ByteSource {
 public:
  explicit StreamSource(std::istream* in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override {
    in_->read(buf, static_cast<std::streamsize>(n));
    size_t got = static_cast<size_t>(in_->gcount());
    if (got == 0 && in_->bad()) return Error::New("read /dev/stdin: input/output error");
    return got;
  }

 private:
  std::istream* in_;
};

Result<client::StringMap> decodeInputs(const std::string& text) {
  OSTCLI_TRY(util::JsonValue v, util::DecodeJson(text));
  client::StringMap inputs;
  if (v.is_null()) return inputs;
  if (!v.is_object()) return util::JsonTypeError(v, "", "map[string]string");
  for (util::JsonMember& m : v.members) {
    if (m.value.is_null()) continue;  // null leaves an entry as it was
    if (!m.value.is_string()) return util::JsonTypeError(m.value, "", "string");
    inputs[m.name] = std::move(m.value.text);
  }
  return inputs;
}

// The names of the collection's UNIQUE fields, in the service's order (the
// first one a row holds gives its key).
Result<std::vector<std::string>> uniqueSchemaFields(const client::Client& c) {
  Result<std::vector<client::Field>> fields = c.Schema().Fields(client::CallContext());
  if (!fields.ok()) return Error::Wrap("could not getschema fields", fields.error());
  std::vector<std::string> names;
  for (const client::Field& f : *fields) {
    if (f.mode == client::Mode::kUnique) names.push_back(f.name);
  }
  return names;
}

struct Item {
  uint64_t n = 0;  // row number, from 1
  readers::Row row;
};

// What the workers share.
struct Shared {
  const client::Pipeline* pipeline;
  const std::vector<std::string>* unique_fields;
  const client::StringMap* inputs;
  util::Channel<Item>* queue;
  std::atomic<uint64_t> failed{0};
  // Failure lines go whole to the command's output, one writer at a time.
  std::mutex out_mu;
  std::ostream* out;
  std::optional<Error> out_err;  // guarded by out_mu: the first failed write
};

void fail(Shared& s, uint64_t n, const Error& err) {
  s.failed.fetch_add(1, std::memory_order_relaxed);
  std::string line = "could not create record " + std::to_string(n) + ": " + err.Text() + "\n";
  std::lock_guard<std::mutex> l(s.out_mu);
  if (s.out_err) return;
  if (Status st = WriteAll(*s.out, line, "/dev/stdout"); !st.ok()) s.out_err = st.error();
}

void worker(Shared& s) {
  Item item;
  while (s.queue->Receive(&item)) {
    client::Record record = RecordFromRow(std::move(item.row));
    Result<client::Key> key = KeyFromRecord(*s.unique_fields, record);
    if (!key.ok()) {
      fail(s, item.n, key.error());
      continue;
    }
    // The key travels beside the record; _id never goes in the record itself.
    record.erase("_id");
    Result<client::RecordOutcome> stored =
        s.pipeline->ReplaceRecord(client::CallContext(), *s.inputs, std::move(*key), record);
    if (!stored.ok()) fail(s, item.n, stored.error());
  }
}

}  // namespace

Status RunImport(CommandEnv& env, const Args& args) {
  util::FlagSet fs("import");
  fs.SetOutput(env.err);
  std::string* name = fs.String("name", "", "pipeline `name` to run");
  std::string* version =
      fs.String("version", "", "pipeline `version` to run (optional, if blank the default version will run)");
  std::string* inputs_text = fs.String("inputs", "{\"lang\":\"en\"}", "pipeline `inputs` object as a JSON string");
  std::string* path = fs.String("file", "", "path to file");
  std::string* format = fs.String("format", "", "format of input file [csv|json|jsonl|pipe]");
  std::string* drop = fs.String("drop-fields", "", "comma-seperated list of fields to drop");
  std::string* rename = fs.String("rename-fields", "", "comma-separated list of from:to field renaming pairs");
  int64_t* workers = fs.Int("workers", 10, "number of workers");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));

  if (name->empty()) return Error::New("-name not set");
  if (path->empty()) return Error::New("-file not set");
  if (*workers < 1) return Error::New("-workers must be at least 1, got " + std::to_string(*workers));
  Result<client::StringMap> inputs = decodeInputs(*inputs_text);
  if (!inputs.ok()) return Error::New("error unmarshalling JSON inputs: " + inputs.error().Text());

  // "-" is standard input, which has no name to detect a format from.
  const bool from_stdin = *path == "-";
  readers::Type type = readers::Type::kUnknown;
  if (!format->empty()) {
    Result<readers::Type> t = readers::TypeFromString(*format);
    if (!t.ok()) return Error::New("unknown format: " + *format);
    type = *t;
  } else if (from_stdin) {
    return Error::New("could not detect format: standard input needs -format");
  } else if (readers::TypeFromPath(*path) != readers::Type::kJson) {
    type = readers::TypeFromPath(*path);
    if (type == readers::Type::kUnknown) return Error::New("could not detect format");
  }
  // A .json file without -format is told apart by its first token, read
  // from the same stream as its rows (a FIFO can be read only once).
  const bool sniff = type == readers::Type::kUnknown && !from_stdin;

  std::unique_ptr<readers::ByteSource> source;
  readers::FileSource* file = nullptr;
  if (from_stdin) {
    if (env.in_fd >= 0) {
      source = std::make_unique<readers::FdSource>(env.in_fd, "/dev/stdin");
    } else {
      source = std::make_unique<StreamSource>(env.in);
    }
  } else {
    Result<std::unique_ptr<readers::FileSource>> opened = readers::FileSource::Open(*path);
    if (!opened.ok()) {
      if (sniff) return Error::Wrap("could not detect format", Error::Wrap("could not determine type", opened.error()));
      return Error::New("could not open file: " + opened.error().Text());
    }
    file = opened->get();
    source = std::move(*opened);
  }
  std::unique_ptr<readers::RewindableSource> rewindable;
  if (sniff) {
    rewindable = std::make_unique<readers::RewindableSource>(source.get());
    Result<readers::Type> t = readers::DetectTypeFromSource(*path, rewindable.get());
    if (!t.ok()) return Error::Wrap("could not detect format", t.error());
    if (*t == readers::Type::kUnknown) return Error::New("could not detect format");
    type = *t;
  }
  readers::ByteSource* input = rewindable ? rewindable.get() : source.get();

  OSTCLI_TRY(std::vector<readers::Opt> opts, readers::TransformOpts(*drop, *rename));
  Result<std::unique_ptr<readers::RowReader>> made = readers::NewRowReader(input, type, opts);
  if (!made.ok()) return Error::Wrap("could not create row reader", made.error());
  std::unique_ptr<readers::RowReader> reader = std::move(*made);

  OSTCLI_TRY(client::Client * c, env.NeedClient());
  Result<std::vector<std::string>> unique_fields = uniqueSchemaFields(*c);
  if (!unique_fields.ok()) return Error::Wrap("could not determine unique schema fields", unique_fields.error());
  const client::Pipeline pipeline = c->Pipeline(*name, *version);

  util::Channel<Item> queue(0);
  Shared shared;
  shared.pipeline = &pipeline;
  shared.unique_fields = &*unique_fields;
  shared.inputs = &*inputs;
  shared.queue = &queue;
  shared.out = env.out;
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < *workers; ++i) {
    try {
      threads.emplace_back(worker, std::ref(shared));
    } catch (const std::system_error& e) {
      // -workers beyond what the system allows: stop the workers started,
      // before any row is read.
      queue.Close();
      for (std::thread& t : threads) t.join();
      return Error::New("-workers " + std::to_string(*workers) + ": could not start a worker: " + e.what());
    }
  }

  uint64_t rows = 0;
  Item item;
  while (reader->Row(&item.row)) {
    ++rows;
    if (rows % 1000 == 0) util::Logf("Records processed: %d", rows);
    item.n = rows;
    queue.Send(std::move(item));
    item = Item();
  }
  queue.Close();
  for (std::thread& t : threads) t.join();
  const uint64_t failed = shared.failed.load();
  util::Logf("Total: %d", rows);
  util::Logf("Failed: %d", failed);

  // A row that could not be read is not the end of the file: say so, after
  // the totals of the rows before it.
  if (Status st = reader->Err(); !st.ok()) {
    return Error::Wrap("could not read row " + std::to_string(rows + 1), st.error());
  }
  Status closed = file != nullptr ? file->Close() : Ok();
  if (failed > 0) {
    return Error::New("could not import " + std::to_string(failed) + " of " + std::to_string(rows) + " records");
  }
  if (shared.out_err) return *shared.out_err;
  if (!closed.ok()) return Error::New("could not close file: " + closed.error().Text());
  return Ok();
}

}  // namespace ostcli::commands::record
