// The TSV and pipe readers and their line scanner.

#include <algorithm>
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

// Splits the input into lines at each LF, dropping a CR right before it (or
// at the very end). A line and its LF may take at most kMaxLineBytes; a last
// line without LF must be shorter than that.
class LineScanner {
 public:
  explicit LineScanner(ByteSource* source) : in_(source, 256 * 1024) {}

  // The next line (valid until the next call), or false at the end of the
  // input or on an error (error() tells which).
  bool Scan(std::string_view* line) {
    size_t scanned = 0;
    for (;;) {
      size_t limit = std::min(in_.size(), kMaxLineBytes);
      const char* nl = static_cast<const char*>(
          std::memchr(in_.begin() + scanned, '\n', limit - scanned));
      if (nl != nullptr) {
        size_t n = static_cast<size_t>(nl - in_.begin());
        *line = std::string_view(in_.begin(), n);
        in_.Consume(n + 1);
        break;
      }
      scanned = limit;
      if (limit == kMaxLineBytes) {
        error_ = Error::New(absl::StrFormat("line too long: more than %d bytes", kMaxLineBytes));
        return false;
      }
      if (!in_.Fill()) {
        if (in_.error()) {
          error_ = *in_.error();
          return false;
        }
        if (in_.size() == 0) return false;
        *line = std::string_view(in_.begin(), in_.size());
        in_.Consume(in_.size());
        break;
      }
    }
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    return true;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  internal::InputBuffer in_;
  std::optional<Error> error_;
};

// Calls f(column) for every piece of line between separators.
template <class F>
void splitLine(std::string_view line, char sep, F f) {
  const char* p = line.data();
  const char* e = p + line.size();
  for (;;) {
    const char* s = static_cast<const char*>(std::memchr(p, sep, static_cast<size_t>(e - p)));
    if (s == nullptr) {
      f(std::string_view(p, static_cast<size_t>(e - p)));
      return;
    }
    f(std::string_view(p, static_cast<size_t>(s - p)));
    p = s + 1;
  }
}

// "\N" is the TSV null marker; it reads as empty text.
std::string_view tsvColumn(std::string_view c) { return c == "\\N" ? std::string_view() : c; }

bool hasRepeats(const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> seen;
  for (const std::string& n : names) {
    if (!seen.insert(n).second) return true;
  }
  return false;
}

class TsvReader : public RowReader {
 public:
  explicit TsvReader(ByteSource* source) : scanner_(source) {}

  Status ReadHeader() {
    std::string_view line;
    if (!scanner_.Scan(&line)) return scanner_.error() ? *scanner_.error() : EndOfInput();
    splitLine(line, '\t', [&](std::string_view c) { header_.emplace_back(tsvColumn(c)); });
    repeated_names_ = hasRepeats(header_);
    return Ok();
  }

  // A line too long or a read failure ends reading with its error: the
  // rows after it must not be lost silently.
  Status Err() const override { return scanner_.error() ? Status(*scanner_.error()) : Ok(); }
  std::vector<std::string> Fields() const override { return header_; }
  const std::vector<std::string>& RowFields() const override { return has_row_ ? header_ : none_; }

  bool Row(readers::Row* row) override {
    row->Clear();
    std::string_view line;
    has_row_ = scanner_.Scan(&line);
    if (!has_row_) return false;
    size_t j = 0;
    splitLine(line, '\t', [&](std::string_view c) {
      if (j < header_.size()) {
        Value& slot = repeated_names_ ? row->Set(header_[j]) : row->Append(header_[j]);
        slot.SetText(tsvColumn(c));
      }
      ++j;
    });
    return true;
  }

  bool Skip() override {
    std::string_view line;
    has_row_ = scanner_.Scan(&line);
    return has_row_;
  }

 private:
  LineScanner scanner_;
  std::vector<std::string> header_;
  std::vector<std::string> none_;
  bool repeated_names_ = false;
  bool has_row_ = false;
};

class PipeReader : public RowReader {
 public:
  explicit PipeReader(ByteSource* source) : scanner_(source) {}

  Status ReadHeader() {
    std::string_view line;
    if (!scanner_.Scan(&line)) return scanner_.error() ? *scanner_.error() : EndOfInput();
    splitLine(line, '|', [&](std::string_view c) { header_.emplace_back(c); });
    repeated_names_ = hasRepeats(header_);
    return Ok();
  }

  Status Err() const override { return err_ ? Status(*err_) : Ok(); }
  std::vector<std::string> Fields() const override { return header_; }
  const std::vector<std::string>& RowFields() const override { return has_row_ ? header_ : none_; }

  bool Row(readers::Row* row) override {
    row->Clear();
    has_row_ = false;
    std::string_view line;
    if (!scan(&line)) return false;
    size_t count = 1 + static_cast<size_t>(std::count(line.begin(), line.end(), '|'));
    if (count != header_.size()) {
      err_ = Error::New(absl::StrFormat("got %d fields, expected %d", count, header_.size()));
      return false;
    }
    size_t j = 0;
    splitLine(line, '|', [&](std::string_view c) {
      Value& slot = repeated_names_ ? row->Set(header_[j]) : row->Append(header_[j]);
      slot.SetText(c);
      ++j;
    });
    has_row_ = true;
    return true;
  }

  bool Skip() override {
    has_row_ = false;
    std::string_view line;
    return scan(&line);
  }

 private:
  // The pipe reader keeps the outcome of its latest failing call.
  bool scan(std::string_view* line) {
    if (scanner_.Scan(line)) return true;
    err_ = scanner_.error();
    return false;
  }

  LineScanner scanner_;
  std::vector<std::string> header_;
  std::vector<std::string> none_;
  bool repeated_names_ = false;
  bool has_row_ = false;
  std::optional<Error> err_;
};

}  // namespace

Result<std::unique_ptr<RowReader>> NewTsvReader(ByteSource* source) {
  auto reader = std::make_unique<TsvReader>(source);
  OSTCLI_RETURN_IF_ERROR(reader->ReadHeader());
  return std::unique_ptr<RowReader>(std::move(reader));
}

Result<std::unique_ptr<RowReader>> NewPipeReader(ByteSource* source) {
  auto reader = std::make_unique<PipeReader>(source);
  OSTCLI_RETURN_IF_ERROR(reader->ReadHeader());
  return std::unique_ptr<RowReader>(std::move(reader));
}

}  // namespace ostcli::readers
