#include "readers/json_reader.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "readers/internal/json_values.h"

namespace ostcli::readers {

namespace {

using internal::JsonValues;

const std::vector<std::string>& noFields() {
  static const std::vector<std::string>* const kNone = new std::vector<std::string>();
  return *kNone;
}

// The array is checked whole before the first row is handed out (so an
// error anywhere gives no rows at all), then its rows are built one at a
// time from the text held in memory.
class JsonReader : public RowReader {
 public:
  JsonReader(ByteSource* source, size_t max_bytes) : values_(source, max_bytes) {}

  Status Err() const override { return err_ ? Status(*err_) : Ok(); }
  std::vector<std::string> Fields() const override { return {}; }
  const std::vector<std::string>& RowFields() const override { return noFields(); }

  bool Row(readers::Row* row) override {
    row->Clear();
    return load() && outcome(values_.NextElement(row));
  }
  bool Skip() override { return load() && outcome(values_.NextElement(&scratch_)); }

 private:
  // Tried again by each call while no array has been read (an input of
  // null reads as no data).
  bool load() {
    if (loaded_) return true;
    bool absent = false;
    if (!outcome(values_.OpenArray(&absent)) || absent) return false;
    loaded_ = true;
    return true;
  }
  bool outcome(JsonValues::Outcome out) {
    if (out == JsonValues::Outcome::kError && !err_) err_ = values_.error();
    return out == JsonValues::Outcome::kValue;
  }

  JsonValues values_;
  bool loaded_ = false;
  readers::Row scratch_;
  std::optional<Error> err_;
};

class JsonlReader : public RowReader {
 public:
  JsonlReader(ByteSource* source, size_t max_bytes) : values_(source, max_bytes) {}

  Status Err() const override { return err_ ? Status(*err_) : Ok(); }
  std::vector<std::string> Fields() const override { return {}; }
  const std::vector<std::string>& RowFields() const override { return noFields(); }

  bool Row(readers::Row* row) override { return outcome(values_.NextRow(row)); }
  bool Skip() override { return outcome(values_.NextRow(&scratch_)); }

 private:
  bool outcome(JsonValues::Outcome out) {
    if (out == JsonValues::Outcome::kError && !err_) err_ = values_.error();
    return out == JsonValues::Outcome::kValue;
  }

  JsonValues values_;
  readers::Row scratch_;
  std::optional<Error> err_;
};

}  // namespace

std::unique_ptr<RowReader> NewJsonReader(ByteSource* source, size_t max_document_bytes) {
  return std::make_unique<JsonReader>(source, max_document_bytes);
}
std::unique_ptr<RowReader> NewJsonlReader(ByteSource* source, size_t max_document_bytes) {
  return std::make_unique<JsonlReader>(source, max_document_bytes);
}

}  // namespace ostcli::readers
