#pragma once
// RecordView: a record read from the service as views into the bytes of the
// answer it came in, for the commands that only pass records on (record
// export, csv export): no message is built and no value copied. The fields
// are in byte order of their names; each value is a text, a list of texts
// or bytes, as RecordFromProto gives them.
//
//   client::RecordView view;
//   OSTCLI_RETURN_IF_ERROR(view.Decode(done.response));  // a GetRecord answer
//   for (const client::RecordView::Field& f : view) ...
//
// Thread rule: a view belongs to one thread; it reads the bytes it was
// decoded from, which must outlive its use. Decode reuses its storage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/record.h"
#include "client/value.h"
#include "util/result.h"

namespace ostcli::client {

class RecordView {
 public:
  enum class Kind : uint8_t { kText, kTextList, kBytes };
  struct Field {
    std::string_view name;
    Kind kind = Kind::kText;
    std::string_view text;   // kText, kBytes
    uint32_t first = 0;      // kTextList: items [first, first + count)
    uint32_t count = 0;
  };

  // Reads the bytes of a GetRecordResponse. A value that is null or empty
  // fails as RecordFromProto fails on it ("unexpected type: ..."); bytes
  // that are not such a message fail as gRPC fails on an answer it cannot
  // parse ("rpc error: code = Internal desc = ...").
  Status Decode(std::string_view response);

  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + fields_.size(); }
  size_t size() const { return fields_.size(); }
  // The field named name, or nullptr.
  const Field* Find(std::string_view name) const;
  std::string_view item(const Field& f, size_t i) const { return items_[f.first + i]; }

  // The value of a field as a LocalValue (copies it).
  LocalValue Value(const Field& f) const;
  // The default text form of a field's value, as DefaultText gives it:
  // texts as they are, lists as "[a b]", bytes as "[104 105]".
  void AppendText(const Field& f, std::string* out) const;

 private:
  std::vector<Field> fields_;
  std::vector<std::string_view> items_;
};

// The bytes of a GetRecordRequest for key, and the method they go to.
Status GetRecordRequestBytes(const std::optional<Key>& key, std::string* out);
extern const std::string kGetRecordMethod;

}  // namespace ostcli::client
