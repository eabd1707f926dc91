#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/schema/http_source.h"
#include "commands/common/output.h"
#include "commands/schema/subcommands.h"
#include "detect/sampler.h"
#include "readers/byte_source.h"
#include "readers/format.h"
#include "readers/transforms.h"
#include "schemafield/schema_document.h"
#include "util/flag_set.h"
#include "util/progress_line.h"
#include "util/tab_writer.h"

namespace ostcli::commands::schema {
namespace {

constexpr char kFormatUsage[] = "format of file can be [csv|json|jsonl|pipe|gpf]";

// Sampling uses a second thread when the process may run on two CPUs.
int samplingThreads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2) return 2;
  return 1;
}

bool isUrl(const std::string& path) {
  return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
}

Result<readers::Type> chooseFormat(const std::string& format, const std::string& path) {
  if (!format.empty()) {
    Result<readers::Type> t = readers::TypeFromString(format);
    // The conversion's own error is not shown: the option's usage says more.
    if (!t.ok()) return Error::New("unknown format: " + format + ", " + kFormatUsage);
    return *t;
  }
  // Detection looks at the path text before anything is opened or fetched,
  // URLs included.
  Result<readers::Type> t = readers::DetectType(path);
  if (!t.ok()) return Error::Wrap("could not detect format", t.error());
  if (*t == readers::Type::kUnknown) return Error::New("could not detect format");
  return *t;
}

// Files from this size on show a progress line on a terminal.
constexpr uint64_t kProgressFromBytes = 4 << 20;

using readers::CountingSource;

// Passes rows through, keeping the progress line up to date.
class ProgressReader : public readers::RowReader {
 public:
  ProgressReader(readers::RowReader* in, const CountingSource* source, uint64_t size, util::ProgressLine* line)
      : in_(in), source_(source), size_(size), line_(line) {}
  Status Err() const override { return in_->Err(); }
  std::vector<std::string> Fields() const override { return in_->Fields(); }
  bool Row(readers::Row* row) override { return counted(in_->Row(row)); }
  const std::vector<std::string>& RowFields() const override { return in_->RowFields(); }
  bool Skip() override { return counted(in_->Skip()); }

 private:
  bool counted(bool more) {
    if (more && (++rows_, line_->Due())) line_->Show(rows_, 0, static_cast<double>(source_->read()) / size_);
    return more;
  }
  readers::RowReader* in_;
  const CountingSource* source_;
  uint64_t size_;
  util::ProgressLine* line_;
  uint64_t rows_ = 0;
};

// The statistics table, one line per field in the reader's field order (or,
// for formats without a header, every field seen, in byte order).
Status printStats(const detect::Sampler& sampler, const std::vector<std::string>& reader_fields,
                  std::ostream& err) {
  std::map<std::string, detect::Stat> stats = sampler.Stats();
  std::vector<std::string> names = reader_fields;
  if (names.empty()) {
    for (const auto& [name, stat] : stats) names.push_back(name);
  }
  util::TabWriter w(&err, 0, 0, 4, ' ', 0);
  w.Write("FIELD\tTYPE\tUNIQUE\tSAMPLES\tEMPTY\tNULL\tCARDINALITY\tTYPE ANALYSIS\n");
  static const detect::Stat kNoStat;
  for (const std::string& name : names) {
    auto it = stats.find(name);
    const detect::Stat& s = it == stats.end() ? kNoStat : it->second;
    std::string line = name;
    line += '\t';
    line += s.predicted_type;
    line += '\t';
    line += s.unique == s.samples ? "true" : "false";
    line += '\t' + std::to_string(s.samples);
    line += '\t' + std::to_string(s.empty);
    line += '\t' + std::to_string(s.null);
    line += '\t' + std::to_string(s.unique);
    line += '\t' + s.types.String();
    line += '\n';
    w.Write(line);
  }
  return w.Flush();
}

}  // namespace

Status RunDetect(CommandEnv& env, const Args& args) {
  constexpr std::string_view kUsage = "usage: ostcli schema detect <path> [options...]\n\npath: to file to read data from";
  std::ostream& out = *env.out;
  std::ostream& err = *env.err;
  util::FlagSet fs("detect");
  std::string* format = fs.String("format", "", kFormatUsage);
  std::string* drop = fs.String("drop-fields", "", "comma-seperated list of fields to drop");
  std::string* rename =
      fs.String("rename-fields", "", "comma-separated list of from:to field renaming pairs");
  int64_t* limit =
      fs.Int("limit-rows", 0, "only read `N` rows from the input, set to 0 for no limit");
  std::string* out_path = fs.String("out", "", "path to output schema");
  if (args.empty()) return Error::New(std::string(kUsage));
  ExitWithHelpIfAsked(args, fs, kUsage);
  const std::string& path = args[0];
  OSTCLI_RETURN_IF_ERROR(fs.Parse(Args(args.begin() + 1, args.end())));

  // A local .json file without -format is sniffed from the stream its rows
  // are then read from (a FIFO can be read only once); every other choice
  // is made from the path text before anything is opened or fetched.
  const bool sniff = format->empty() && !isUrl(path) && readers::TypeFromPath(path) == readers::Type::kJson;
  readers::Type type = readers::Type::kUnknown;
  if (!sniff) {
    OSTCLI_TRY(type, chooseFormat(*format, path));
  }

  // The input: a download or a local file, released when the command ends.
  std::unique_ptr<readers::ByteSource> source;
  readers::FileSource* file = nullptr;
  if (isUrl(path)) {
    // Progress of a large download goes to standard error when a person
    // is watching it.
    HttpSource::Options http_options;
    if (::isatty(STDERR_FILENO)) http_options.progress = &err;
    Result<std::unique_ptr<HttpSource>> http = HttpSource::Get(path, http_options);
    if (!http.ok()) return Error::Wrap("could not fetch path", http.error());
    source = std::move(*http);
  } else {
    Result<std::unique_ptr<readers::FileSource>> f = readers::FileSource::Open(path);
    if (!f.ok()) {
      if (sniff) return Error::Wrap("could not detect format", Error::Wrap("could not determine type", f.error()));
      return Error::Wrap("cannot open file", f.error());
    }
    file = f->get();
    source = std::move(*f);
  }
  std::unique_ptr<readers::RewindableSource> rewindable;
  if (sniff) {
    rewindable = std::make_unique<readers::RewindableSource>(source.get());
    Result<readers::Type> t = readers::DetectTypeFromSource(path, rewindable.get());
    if (!t.ok() || *t == readers::Type::kUnknown) {
      (void)file->Close();  // the detection error is the one to report
      if (!t.ok()) return Error::Wrap("could not detect format", t.error());
      return Error::New("could not detect format");
    }
    type = *t;
  }
  CountingSource counted(rewindable ? rewindable.get() : source.get());
  readers::ByteSource* input = &counted;
  // A progress line for a large local file read at a terminal.
  uint64_t size = 0;
  if (file != nullptr) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  }

  Status st = [&]() -> Status {
    OSTCLI_TRY(std::vector<readers::Opt> opts, readers::TransformOpts(*drop, *rename, *limit));
    Result<std::unique_ptr<readers::RowReader>> reader =
        readers::NewRowReader(input, type, opts);
    if (!reader.ok()) return Error::Wrap("could not create row reader", reader.error());

    detect::Sampler sampler;
    {
      // Erased before the statistics table is written.
      util::ProgressLine progress(size >= kProgressFromBytes && &err == &std::cerr ? STDERR_FILENO : -1, "rows");
      ProgressReader watched(reader->get(), &counted, size, &progress);
      readers::RowReader* rows = progress.live() ? &watched : reader->get();
      Status sampled = detect::SampleRows(rows, &sampler, {samplingThreads()});
      if (!sampled.ok()) return Error::Wrap("could not sample rows", sampled.error());
    }

    // The table comes first, so a failure to create the output still
    // leaves it on standard error.
    OSTCLI_RETURN_IF_ERROR(printStats(sampler, (*reader)->Fields(), err));

    schemafield::SchemaDocument doc{sampler.Schema()};
    std::string text = schemafield::EncodeSchemaDocument(doc);
    if (out_path->empty()) {
      Status written = WriteAll(out, text, "/dev/stdout");
      if (!written.ok()) return Error::Wrap("could not encode schema", written.error());
      return Ok();
    }
    Result<OutFile> of = OutFile::Create(*out_path);
    if (!of.ok()) return Error::Wrap("could not create file", of.error());
    Status written = of->Write(text);
    if (!written.ok()) return Error::Wrap("could not encode schema", written.error());
    Status closed = of->Close();
    if (!closed.ok()) return Error::Wrap("could not close file", closed.error());
    return Ok();
  }();
  if (file != nullptr) {
    Status closed = file->Close();
    if (st.ok() && !closed.ok()) return Error::Wrap("cannot close file", closed.error());
  }
  return st;
}

}  // namespace ostcli::commands::schema
