/*
 * Settles which input format applies, from a name, a path's extension or the first JSON token, and
 * builds the matching row reader. Detection trusts the extension unless it is .json, where the
 * content separates an array from a series of objects. A stream that can be read once goes through
 * DetectTypeFromSource, which rewinds it, and then to NewRowReader.
 */
#include "readers/format.h"

#include <optional>
#include <string>
#include <utility>

#include "readers/delimited_reader.h"
#include "readers/feed_reader.h"
#include "readers/internal/json_values.h"
#include "readers/json_reader.h"
#include "util/json_decode.h"

namespace ostcli::readers {

namespace {

// Both ToString and TypeFromString search this table, so a new format needs an entry here to be
// printed and parsed. kUnknown is left out, which is why the name "unknown" is rejected as input.
constexpr std::pair<Type, std::string_view> kNames[] = {
    {Type::kCsv, "csv"},   {Type::kGpf, "gpf"},   {Type::kTsv, "tsv"},
    {Type::kJson, "json"}, {Type::kPipe, "pipe"}, {Type::kJsonl, "jsonl"},
};

// The cause stays recognisable through the wrapping: callers can still test the result with
// Is(EndOfInput()).
Error cannotDetermine(const Error& cause) { return Error::Wrap("could not determine type", cause); }

}  // namespace

std::string_view ToString(Type type) {
  for (const auto& [t, name] : kNames) {
    if (t == type) return name;
  }
  return "unknown";
}

Result<Type> TypeFromString(std::string_view name) {
  for (const auto& [t, n] : kNames) {
    if (n == name) return t;
  }
  return Error::New("unknown Type: " + std::string(name));
}

Type TypeFromPath(std::string_view path) {
  size_t dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "dir.csv/items" has no
  // extension, while "items.tar.csv" yields ".csv".
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return Type::kUnknown;
  std::string_view ext = path.substr(dot);
  if (ext == ".csv") return Type::kCsv;
  if (ext == ".tsv") return Type::kTsv;
  if (ext == ".json") return Type::kJson;
  return Type::kUnknown;
}

Result<Type> JsonTypeFromReader(ByteSource* source) {
  internal::JsonValues values(source);
  std::optional<char> c = values.PeekNonSpace();
  if (!c) {
    // No character can mean a failed read or a plain end of input, so the error is asked for
    // first.
    if (values.has_error()) return cannotDetermine(values.error());
    return cannotDetermine(EndOfInput());
  }
  switch (*c) {
    case '[': return Type::kJson;
    case '{': return Type::kJsonl;
    case '"': case '-': case 't': case 'f': case 'n':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      // A scalar first token: only a valid one counts as JSON content.
      if (values.SkipValue() == internal::JsonValues::Outcome::kError) return cannotDetermine(values.error());
      return Type::kUnknown;
    default:
      return cannotDetermine(util::JsonInvalidCharacter(static_cast<unsigned char>(*c), "looking for beginning of value"));
  }
}

Result<Type> DetectType(const std::string& path) {
  Type type = TypeFromPath(path);
  if (type != Type::kJson) return type;
  // The file is opened here only to look at its first token; the caller
  // opens it again to read rows.
  Result<std::unique_ptr<FileSource>> file = FileSource::Open(path);
  if (!file.ok()) return cannotDetermine(file.error());
  Result<Type> got = JsonTypeFromReader(file->get());
  Status closed = (*file)->Close();
  // An error from the content takes precedence over one from closing the file.
  if (got.ok() && !closed.ok()) return cannotDetermine(closed.error());
  return got;
}

Result<Type> DetectTypeFromSource(std::string_view path, RewindableSource* source) {
  Type type = TypeFromPath(path);
  if (type != Type::kJson) return type;
  Result<Type> got = JsonTypeFromReader(source);
  // The rewind happens on failure too, so the source is back at its first byte whatever was
  // detected.
  source->Rewind();
  return got;
}

Result<std::unique_ptr<RowReader>> NewRowReader(ByteSource* source, Type type, const std::vector<Opt>& options) {
  std::unique_ptr<RowReader> reader;
  switch (type) {
    case Type::kCsv: {
      OSTCLI_TRY(reader, NewCsvReader(source, CsvOptions{.empty_is_null = true}));
      break;
    }
    case Type::kTsv: {
      OSTCLI_TRY(reader, NewTsvReader(source));
      break;
    }
    case Type::kPipe: {
      OSTCLI_TRY(reader, NewPipeReader(source));
      break;
    }
    case Type::kGpf: {
      OSTCLI_TRY(reader, NewFeedReader(source));
      break;
    }
    case Type::kJson: reader = NewJsonReader(source); break;
    case Type::kJsonl: reader = NewJsonlReader(source); break;
    case Type::kUnknown:
      return Error::New("no row reader for format: " + std::string(ToString(type)));
  }
  // Every option takes ownership of the reader built so far and returns its replacement. With
  // options A and B the result is B(A(reader)), so a row passes through A first.
  for (const Opt& opt : options) reader = opt(std::move(reader));
  return reader;
}

}  // namespace ostcli::readers
