#include "readers/json_reader.h"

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

class JsonReader : public RowReader {
 public:
  explicit JsonReader(ByteSource* source) : values_(source) {}

  Status Err() const override { return err_ ? Status(*err_) : Ok(); }
  std::vector<std::string> Fields() const override { return {}; }
  const std::vector<std::string>& RowFields() const override { return noFields(); }

  bool Row(readers::Row* row) override {
    row->Clear();
    if (!load() || next_ >= data_->size()) return false;
    *row = std::move((*data_)[next_++]);
    return true;
  }

  bool Skip() override {
    if (!load() || next_ >= data_->size()) return false;
    ++next_;
    return true;
  }

 private:
  // The whole array, decoded at once; tried again by each call while no
  // array has been read (an input of null reads as no data).
  bool load() {
    if (data_) return true;
    std::vector<readers::Row> rows;
    bool absent = false;
    switch (values_.NextRows(&rows, &absent)) {
      case JsonValues::Outcome::kEnd: return false;
      case JsonValues::Outcome::kError:
        if (!err_) err_ = values_.error();
        return false;
      case JsonValues::Outcome::kValue: break;
    }
    if (absent) return false;
    data_ = std::move(rows);
    return true;
  }

  JsonValues values_;
  std::optional<std::vector<readers::Row>> data_;
  size_t next_ = 0;
  std::optional<Error> err_;
};

class JsonlReader : public RowReader {
 public:
  explicit JsonlReader(ByteSource* source) : values_(source) {}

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

std::unique_ptr<RowReader> NewJsonReader(ByteSource* source) { return std::make_unique<JsonReader>(source); }
std::unique_ptr<RowReader> NewJsonlReader(ByteSource* source) { return std::make_unique<JsonlReader>(source); }

}  // namespace ostcli::readers
