// record import: the reader runs on the command's thread, which also makes
// the service calls: each row becomes the bytes of one ReplaceRecord request,
// written straight from the row (client/replace_request.h), and is sent
// through a window of at most -workers calls in flight (client/call_window.h),
// without a thread per worker. A row waits for a free place in the window,
// so memory stays flat whatever the file size. Every row read is either
// stored or printed and counted as failed before the totals are logged.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/call_context.h"
#include "client/call_window.h"
#include "client/client.h"
#include "client/field.h"
#include "client/pipeline.h"
#include "client/replace_request.h"
#include "commands/common/output.h"
#include "commands/record/row_record.h"
#include "commands/record/subcommands.h"
#include "readers/byte_source.h"
#include "readers/format.h"
#include "readers/row_reader.h"
#include "readers/transforms.h"
#include "util/flag_set.h"
#include "util/json_decode.h"
#include "util/progress_line.h"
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

// Calls in flight beyond this many would only queue up in the transport,
// each holding its request and call state (some 40 KB): 1,024 keep a
// service 50 ms away busy at 20,000 calls a second in about 50 MB.
constexpr int64_t kMaxWorkers = 1024;

using readers::CountingSource;

// The size of a regular file at path, or 0.
uint64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Failure lines go whole to the command's output; the first failed write is
// kept for the command's result.
class Failures {
 public:
  explicit Failures(std::ostream* out) : out_(out) {}
  void Add(uint64_t n, const Error& err) {
    ++count_;
    if (out_err_) return;
    std::string line = "could not create record " + std::to_string(n) + ": " + err.Text() + "\n";
    if (Status st = WriteAll(*out_, line, "/dev/stdout"); !st.ok()) out_err_ = st.error();
  }
  uint64_t count() const { return count_; }
  const std::optional<Error>& out_err() const { return out_err_; }

 private:
  std::ostream* out_;
  uint64_t count_ = 0;
  std::optional<Error> out_err_;
};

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
  if (*workers > kMaxWorkers) {
    return Error::New("-workers must be at most " + std::to_string(kMaxWorkers) + ", got " + std::to_string(*workers));
  }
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
  CountingSource counted(rewindable ? rewindable.get() : source.get());
  readers::ByteSource* input = &counted;

  OSTCLI_TRY(std::vector<readers::Opt> opts, readers::TransformOpts(*drop, *rename));
  Result<std::unique_ptr<readers::RowReader>> made = readers::NewRowReader(input, type, opts);
  if (!made.ok()) return Error::Wrap("could not create row reader", made.error());
  std::unique_ptr<readers::RowReader> reader = std::move(*made);

  OSTCLI_TRY(client::Client * c, env.NeedClient());
  Result<std::vector<std::string>> unique_fields = uniqueSchemaFields(*c);
  if (!unique_fields.ok()) return Error::Wrap("could not determine unique schema fields", unique_fields.error());
  const client::Pipeline pipeline = c->Pipeline(*name, *version);

  OSTCLI_TRY(client::ReplaceRequest request, client::ReplaceRequest::New(pipeline, *inputs));
  OSTCLI_TRY(std::unique_ptr<client::CallWindow> window,
             client::CallWindow::New(*c, static_cast<size_t>(*workers)));

  Failures failures(env.out);
  util::ProgressLine progress(env.err == &std::cerr ? STDERR_FILENO : -1, "rows");
  const uint64_t size = from_stdin ? 0 : fileSize(*path);
  auto finished = [&](const client::CallWindow::Done& done) {
    if (!done.status.ok()) failures.Add(done.id, done.status.error());
  };

  uint64_t rows = 0;
  readers::Row row;
  std::vector<client::FieldView> fields;
  std::string bytes;
  while (reader->Row(&row)) {
    ++rows;
    if (rows % 1000 == 0) util::Logf("Records processed: %d", rows);
    if (progress.Due()) {
      progress.Show(rows, failures.count(), size > 0 ? static_cast<double>(counted.read()) / size : -1);
    }
    // A row goes to a free worker: with every place taken, the next call
    // to end makes room, and its failure is printed before this row's.
    if (window->Full()) finished(window->Next());
    // The key: the first unique field the row holds, whatever its value.
    std::optional<client::FieldView> key;
    for (const std::string& name : *unique_fields) {
      if (const readers::Value* v = row.Find(name)) {
        key = client::FieldView{name, ViewOf(*v)};
        break;
      }
    }
    if (!key) {
      failures.Add(rows, Error::New("record does not contain a field that is a unique identifier"));
      continue;
    }
    // The key travels beside the record; _id never goes in the record itself.
    fields.clear();
    for (const readers::Member& m : row) {
      if (m.name != "_id") fields.push_back({m.name, ViewOf(m.value)});
    }
    if (Status st = request.Write(key, fields, &bytes); !st.ok()) {
      failures.Add(rows, st.error());
      continue;
    }
    window->StartRaw(rows, client::ReplaceRequest::kMethod, bytes);
  }
  while (window->InFlight() > 0) finished(window->Next());
  const uint64_t failed = failures.count();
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
  if (failures.out_err()) return *failures.out_err();
  if (!closed.ok()) return Error::New("could not close file: " + closed.error().Text());
  return Ok();
}

}  // namespace ostcli::commands::record
