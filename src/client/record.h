#pragma once
// Records and keys: Key names a record by a unique field and its value;
// Cursor is a paging position; FieldMutation changes one field;
// KeyIterator lists the keys of a collection page by page and ends with
// ErrDone().
//
// An absent key (std::nullopt) is valid where the operations say so: it
// converts to no protocol key.
//
// Thread rule: Key, Cursor and mutations are plain values. A KeyIterator
// belongs to one thread.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/call_context.h"
#include "client/value.h"
#include "util/result.h"

namespace ostrel::engine::v2 {
class Key;
class Record;
class MutateRecordRequest_FieldMutation;
}  // namespace ostrel::engine::v2

namespace ostcli::client {

class Client;

class Key {
 public:
  Key(std::string field, LocalValue value) : field_(std::move(field)), value_(std::move(value)) {}

  const std::string& Field() const { return field_; }
  const LocalValue& Value() const { return value_; }

  // Key{Field: "id", Value: "a\"b"}: field and value quoted with Go's %q;
  // a value that is not text is quoted in its default text form.
  std::string String() const;

  friend bool operator==(const Key& a, const Key& b) = default;

 private:
  std::string field_;
  LocalValue value_;
};

inline Key NewKey(std::string field, LocalValue value) {
  return Key(std::move(field), std::move(value));
}
// The text of a key that may be absent: the empty text for none.
std::string KeyString(const std::optional<Key>& key);

// Key to protocol: the value converted as a single value, failing with
// "error marshalling key value: %v". An absent key leaves out empty and
// returns true in *present = false.
Status KeyProto(const std::optional<Key>& key, ::ostrel::engine::v2::Key* out, bool* present);
// Protocol key to key: nullptr, or an empty field without a value, is an
// absent key; a value that is not text, list or bytes fails.
Result<std::optional<Key>> KeyFromProto(const ::ostrel::engine::v2::Key* key);
// Every value converted for the service; see protoutil::Values.
Status RecordProto(const Record& record, ::ostrel::engine::v2::Record* out);
// Every value read back; the first failure is returned. nullptr gives an
// empty record.
Result<Record> RecordFromProto(const ::ostrel::engine::v2::Record* record);

// A paging position: the service's next-page token.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::string data) : data_(std::move(data)) {}
  bool Empty() const { return data_.empty(); }
  const std::string& String() const { return data_; }

 private:
  std::string data_;
};

// A change of one field of a record.
class FieldMutation {
 public:
  virtual ~FieldMutation() = default;
  virtual Status Proto(::ostrel::engine::v2::MutateRecordRequest_FieldMutation* out) const = 0;
};
using FieldMutationPtr = std::shared_ptr<const FieldMutation>;

// Sets field to value (converted as a record value).
FieldMutationPtr SetField(std::string field, LocalValue value);
// One SetField per entry.
std::vector<FieldMutationPtr> SetFields(const std::map<std::string, LocalValue>& values);

// The end of a listing: text "done". Recognise it with err.Is(ErrDone()),
// also through wrapping.
const Error& ErrDone();

// Lists the keys of one field, a page at a time, asking the service for
// its own page size. Next returns the keys in order, then ErrDone() for
// ever; after a failed page request it returns that error for ever. Pages
// are requested while the service returns a next-page token, also after a
// page without keys, so a listing never stops early. A key the service
// sent empty comes back as an absent key.
class KeyIterator {
 public:
  KeyIterator(const Client* c, CallContext ctx, std::string field)
      : c_(c), ctx_(std::move(ctx)), field_(std::move(field)) {}

  Result<std::optional<Key>> Next();

 private:
  const Client* c_;
  CallContext ctx_;
  std::string field_;
  std::string token_;
  std::deque<std::optional<Key>> keys_;
  bool end_ = false;
  std::optional<Error> last_err_;
};

}  // namespace ostcli::client
