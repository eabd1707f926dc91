// The CSV reader: Go encoding/csv input rules (comma, double-quote quoting,
// no comments, leading spaces kept, blank lines skipped, CR LF read as LF),
// with its error texts, line and column numbers.

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "absl/strings/str_format.h"
#include "readers/delimited_reader.h"
#include "readers/internal/input_buffer.h"

namespace ostcli::readers {

namespace {

constexpr char kErrBareQuote[] = "bare \" in non-quoted-field";
constexpr char kErrQuote[] = "extraneous or missing \" in quoted-field";
constexpr char kErrFieldCount[] = "wrong number of fields";

// Go's ParseError text forms.
Error parseError(int start_line, int line, int column, const char* what) {
  if (start_line != line) {
    return Error::New(absl::StrFormat("record on line %d; parse error on line %d, column %d: %s",
                                      start_line, line, column, what));
  }
  return Error::New(absl::StrFormat("parse error on line %d, column %d: %s", line, column, what));
}

// One physical line: its bytes without the line end, and whether a line
// feed ended it (a CR before the LF, or before the end of input, is gone).
struct Line {
  const char* p = nullptr;
  const char* e = nullptr;
  bool nl = false;
  size_t size() const { return static_cast<size_t>(e - p); }
  bool empty() const { return p == e; }
};

class CsvParser {
 public:
  enum class Outcome { kRecord, kEnd, kError };

  CsvParser(ByteSource* source, size_t max_record_bytes) : in_(source, 256 * 1024), max_(max_record_bytes) {}

  // Reads the next record; its fields are field(0) .. field(count()-1),
  // valid until the next Read.
  Outcome Read();
  size_t count() const { return ends_.size(); }
  std::string_view field(size_t i) const {
    size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(rec_.data() + from, ends_[i] - from);
  }
  const Error& error() const { return *error_; }

 private:
  enum class LineStatus { kOk, kEof, kError, kTooLong };
  LineStatus readLine(Line* line);
  Outcome fail(Error e) {
    error_ = std::move(e);
    return Outcome::kError;
  }

  Outcome tooLong(int line) {
    return fail(Error::New(absl::StrFormat("record on line %d: larger than %d MiB, the limit of one CSV record", line,
                                           max_ >> 20)));
  }

  internal::InputBuffer in_;
  size_t max_;
  int num_line_ = 0;
  long expected_fields_ = -1;  // fixed by the first record (the header)
  std::string rec_;
  std::vector<size_t> ends_;
  std::optional<Error> error_;
};

CsvParser::LineStatus CsvParser::readLine(Line* line) {
  size_t scanned = 0;
  for (;;) {
    const char* nl = static_cast<const char*>(
        std::memchr(in_.begin() + scanned, '\n', in_.size() - scanned));
    if (nl != nullptr) {
      line->p = in_.begin();
      line->e = nl;
      line->nl = true;
      in_.Consume(static_cast<size_t>(nl - in_.begin()) + 1);
      break;
    }
    scanned = in_.size();
    // The record so far (earlier lines of a quoted field) and this line.
    if (rec_.size() + scanned > max_) return LineStatus::kTooLong;
    if (!in_.Fill()) {
      if (in_.error()) return LineStatus::kError;
      ++num_line_;  // Go counts the final, empty read as a line too
      if (in_.size() == 0) return LineStatus::kEof;
      --num_line_;
      line->p = in_.begin();
      line->e = in_.end();
      line->nl = false;
      in_.Consume(in_.size());
      break;
    }
  }
  ++num_line_;
  if (!line->empty() && line->e[-1] == '\r') --line->e;
  return LineStatus::kOk;
}

CsvParser::Outcome CsvParser::Read() {
  rec_.clear();
  ends_.clear();
  Line line;
  for (;;) {
    LineStatus st = readLine(&line);
    if (st == LineStatus::kError) return fail(*in_.error());
    if (st == LineStatus::kTooLong) return tooLong(num_line_ + 1);
    if (st == LineStatus::kEof) return Outcome::kEnd;
    if (line.empty()) continue;  // a blank line yields no record
    break;
  }

  const int rec_line = num_line_;
  int pos_line = num_line_;
  int pos_col = 1;
  for (;;) {
    if (line.empty() || *line.p != '"') {
      // Unquoted field: up to the next comma or the line end.
      const char* comma = static_cast<const char*>(std::memchr(line.p, ',', line.size()));
      const char* fe = comma != nullptr ? comma : line.e;
      if (const void* q = std::memchr(line.p, '"', static_cast<size_t>(fe - line.p))) {
        int col = pos_col + static_cast<int>(static_cast<const char*>(q) - line.p);
        return fail(parseError(rec_line, num_line_, col, kErrBareQuote));
      }
      rec_.append(line.p, fe);
      ends_.push_back(rec_.size());
      if (comma == nullptr) break;
      pos_col += static_cast<int>(comma - line.p) + 1;
      line.p = comma + 1;
      continue;
    }
    // Quoted field.
    ++line.p;
    ++pos_col;
    bool field_done = false;
    bool record_done = false;
    while (!field_done) {
      const char* q = static_cast<const char*>(std::memchr(line.p, '"', line.size()));
      if (q != nullptr) {
        rec_.append(line.p, q);
        pos_col += static_cast<int>(q - line.p) + 1;
        line.p = q + 1;
        if (!line.empty() && *line.p == '"') {  // "" stands for one quote
          rec_.push_back('"');
          ++line.p;
          ++pos_col;
        } else if (!line.empty() && *line.p == ',') {  // end of field
          ++line.p;
          ++pos_col;
          ends_.push_back(rec_.size());
          field_done = true;
        } else if (line.empty()) {  // end of line or input
          ends_.push_back(rec_.size());
          field_done = record_done = true;
        } else {
          return fail(parseError(rec_line, num_line_, pos_col - 1, kErrQuote));
        }
      } else if (!line.empty() || line.nl) {
        // The field goes on past the line end.
        rec_.append(line.p, line.e);
        if (line.nl) rec_.push_back('\n');
        pos_col += static_cast<int>(line.size()) + (line.nl ? 1 : 0);
        LineStatus st = readLine(&line);
        if (st == LineStatus::kError) return fail(*in_.error());
        if (st == LineStatus::kTooLong) return tooLong(rec_line);
        if (st == LineStatus::kEof) {
          line = Line{};
          line.p = line.e = rec_.data();  // empty, no line feed
        } else if (!line.empty() || line.nl) {
          ++pos_line;
          pos_col = 1;
        }
      } else {
        // The input ended inside the quotes.
        return fail(parseError(rec_line, pos_line, pos_col, kErrQuote));
      }
    }
    if (record_done) break;
  }

  if (expected_fields_ < 0) {
    expected_fields_ = static_cast<long>(ends_.size());
  } else if (static_cast<long>(ends_.size()) != expected_fields_) {
    return fail(Error::New(absl::StrFormat("record on line %d: %s", rec_line, kErrFieldCount)));
  }
  return Outcome::kRecord;
}

class CsvReader : public RowReader {
 public:
  CsvReader(ByteSource* source, CsvOptions options) : parser_(source, options.max_record_bytes), options_(options) {}

  Status ReadHeader() {
    switch (parser_.Read()) {
      case CsvParser::Outcome::kEnd: return EndOfInput();
      case CsvParser::Outcome::kError: return parser_.error();
      case CsvParser::Outcome::kRecord: break;
    }
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < parser_.count(); ++i) {
      header_.emplace_back(parser_.field(i));
    }
    for (const std::string& name : header_) {
      if (!seen.insert(name).second) repeated_names_ = true;
    }
    return Ok();
  }

  Status Err() const override { return err_ ? Status(*err_) : Ok(); }
  std::vector<std::string> Fields() const override { return header_; }
  const std::vector<std::string>& RowFields() const override { return has_row_ ? header_ : none_; }

  bool Row(readers::Row* row) override {
    row->Clear();
    if (!next()) return false;
    size_t n = std::min(header_.size(), parser_.count());
    for (size_t j = 0; j < n; ++j) {
      std::string_view v = parser_.field(j);
      if (v.empty() && options_.empty_is_null) continue;
      // With a repeated header name the later column wins.
      Value& slot = repeated_names_ ? row->Set(header_[j]) : row->Append(header_[j]);
      slot.SetText(v);
    }
    return true;
  }

  bool Skip() override { return next(); }

 private:
  bool next() {
    has_row_ = false;
    switch (parser_.Read()) {
      case CsvParser::Outcome::kEnd: return false;
      case CsvParser::Outcome::kError:
        if (!err_) err_ = parser_.error();
        return false;
      case CsvParser::Outcome::kRecord: break;
    }
    has_row_ = true;
    return true;
  }

  CsvParser parser_;
  CsvOptions options_;
  std::vector<std::string> header_;
  std::vector<std::string> none_;
  bool repeated_names_ = false;
  bool has_row_ = false;
  std::optional<Error> err_;
};

}  // namespace

Result<std::unique_ptr<RowReader>> NewCsvReader(ByteSource* source, CsvOptions options) {
  auto reader = std::make_unique<CsvReader>(source, options);
  OSTCLI_RETURN_IF_ERROR(reader->ReadHeader());
  return std::unique_ptr<RowReader>(std::move(reader));
}

}  // namespace ostcli::readers
