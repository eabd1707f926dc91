/*
 * Converts keys, records and field mutations between the client's types and the engine's messages,
 * and builds the record calls of Client on them. A call first turns its key and other arguments
 * into a request, and a failure there returns before the service is contacted. KeyIterator sits on
 * top of ListKeys: it holds the keys of a fetched page, hands them out one by one and follows the
 * page tokens until they run out, which it reports with ErrDone.
 */
#include "client/record.h"

#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "client/internal/unary.h"
#include "client/value_convert.h"
#include "ostrel/engine/v2/record.grpc.pb.h"
#include "ostrel/engine/v2/record.pb.h"
#include "util/go_format.h"

namespace ostcli::client {

namespace enginepb = ::ostrel::engine::v2;

std::string Key::String() const {
  const std::string value =
      value_.kind() == LocalValue::Kind::kText ? value_.text() : DefaultText(value_);
  return absl::StrCat("Key{Field: ", util::Quote(field_), ", Value: ", util::Quote(value), "}");
}

std::string KeyString(const std::optional<Key>& key) {
  // A missing key gives the empty text, whereas a key with an empty field still prints as
  // Key{...}.
  return key.has_value() ? key->String() : std::string();
}

// A missing key is not an error: it returns Ok with present false. Callers pass a submessage that
// mutable_key has just created, so they must clear it when present is false. On failure present is
// false as well and out is unchanged.
Status KeyProto(const std::optional<Key>& key, enginepb::Key* out, bool* present) {
  *present = false;
  if (!key.has_value()) return Ok();
  Result<enginepb::Value> v = protoutil::Single(key->Value(), key->Field());
  if (!v.ok()) return Error::Wrap("error marshalling key value", v.error());
  out->set_field(key->Field());
  *out->mutable_value() = std::move(v).value();
  *present = true;
  return Ok();
}

Result<std::optional<Key>> KeyFromProto(const enginepb::Key* key) {
  // A message with neither field nor value stands for no key. One with just a field is still a
  // key, and its value is converted from null.
  if (key == nullptr || (key->field().empty() && !key->has_value())) {
    return std::optional<Key>();
  }
  OSTCLI_TRY(LocalValue v, protoutil::FromProto(key->has_value() ? &key->value() : nullptr));
  return std::optional<Key>(NewKey(key->field(), std::move(v)));
}

Status RecordProto(const Record& record, enginepb::Record* out) {
  // The values are converted into a local map first, so a failure leaves out as it was.
  OSTCLI_TRY(protoutil::ProtoValueMap values, protoutil::Values(record));
  *out->mutable_values() = std::move(values);
  return Ok();
}

Result<Record> RecordFromProto(const enginepb::Record* record) {
  Record out;
  // A null record reads as an empty one, so callers cannot tell the two apart.
  if (record == nullptr) return out;
  for (const auto& [name, v] : record->values()) {
    OSTCLI_TRY(LocalValue lv, protoutil::FromProto(&v));
    out.emplace(name, std::move(lv));
  }
  return out;
}

namespace {

// Holds its own field and value, and converts them when MutateRecord asks, so a value that cannot
// be sent is reported there and not by SetField.
class SetFieldMutation final : public FieldMutation {
 public:
  SetFieldMutation(std::string field, LocalValue value)
      : field_(std::move(field)), value_(std::move(value)) {}
  Status Proto(enginepb::MutateRecordRequest_FieldMutation* out) const override {
    OSTCLI_TRY(enginepb::Value v, protoutil::Value(value_, field_));
    out->set_field(field_);
    *out->mutable_set() = std::move(v);
    return Ok();
  }

 private:
  std::string field_;
  LocalValue value_;
};

}  // namespace

FieldMutationPtr SetField(std::string field, LocalValue value) {
  return std::make_shared<SetFieldMutation>(std::move(field), std::move(value));
}

std::vector<FieldMutationPtr> SetFields(const std::map<std::string, LocalValue>& values) {
  std::vector<FieldMutationPtr> out;
  out.reserve(values.size());
  // The map is walked in key order, so the mutations come out sorted by field name.
  for (const auto& [field, v] : values) out.push_back(SetField(field, v));
  return out;
}

const Error& ErrDone() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are destroyed at exit.
  static const Error* const done = new Error(Error::New("done"));
  return *done;
}

Result<std::optional<Key>> KeyIterator::Next() {
  // A failure is final for this iterator: later calls return the same error without asking the
  // service again.
  if (last_err_.has_value()) return *last_err_;
  // A page without keys is not the end while the service still hands out
  // a next-page token: keep asking until a page has keys or the token runs
  // out.
  while (keys_.empty()) {
    // Tested only once the held keys are used up, so the keys of the last page are handed out
    // before ErrDone.
    if (end_) return ErrDone();
    Result<Client::KeyPage> page = c_->ListKeys(ctx_, field_, 0, Cursor(token_));
    if (!page.ok()) {
      // Kept for the check at the top. ErrDone is not stored, as end_ already makes it repeat.
      last_err_ = page.error();
      return *last_err_;
    }
    for (auto& k : page->keys) keys_.push_back(std::move(k));
    token_ = page->next.String();
    if (token_.empty()) end_ = true;
  }
  // Moved out before pop_front destroys the element.
  std::optional<Key> k = std::move(keys_.front());
  keys_.pop_front();
  return k;
}

Result<Record> Client::GetRecord(const CallContext& ctx, const std::optional<Key>& key) const {
  enginepb::GetRecordRequest req;
  bool present;
  OSTCLI_RETURN_IF_ERROR(KeyProto(key, req.mutable_key(), &present));
  if (!present) req.clear_key();
  enginepb::GetRecordResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<enginepb::Store>(
      *this, newContext(ctx), &enginepb::Store::Stub::GetRecord, req, &resp));
  // A reply without a record gives an empty Record and not an error.
  return RecordFromProto(resp.has_record() ? &resp.record() : nullptr);
}

Status Client::MutateRecord(const CallContext& ctx, const std::optional<Key>& key,
                            const std::vector<FieldMutationPtr>& mutations) const {
  enginepb::MutateRecordRequest req;
  bool present;
  OSTCLI_RETURN_IF_ERROR(KeyProto(key, req.mutable_key(), &present));
  if (!present) req.clear_key();
  for (const FieldMutationPtr& m : mutations) {
    // One mutation that cannot be converted stops the call before it is sent, so none of the list
    // is applied.
    OSTCLI_RETURN_IF_ERROR(m->Proto(req.add_field_mutations()));
  }
  enginepb::MutateRecordResponse resp;
  return internal::Unary<enginepb::Store>(*this, newContext(ctx),
                                          &enginepb::Store::Stub::MutateRecord, req, &resp);
}

Status Client::DeleteRecord(const CallContext& ctx, const std::optional<Key>& key) const {
  enginepb::DeleteRecordRequest req;
  bool present;
  OSTCLI_RETURN_IF_ERROR(KeyProto(key, req.mutable_key(), &present));
  if (!present) req.clear_key();
  enginepb::DeleteRecordResponse resp;
  return internal::Unary<enginepb::Store>(*this, newContext(ctx),
                                          &enginepb::Store::Stub::DeleteRecord, req, &resp);
}

Result<Client::KeyPage> Client::ListKeys(const CallContext& ctx, std::string_view field,
                                         int32_t limit, const Cursor& cursor) const {
  enginepb::ListKeysRequest req;
  req.set_field(std::string(field));
  req.set_page_size(limit);
  req.set_page_token(cursor.String());
  enginepb::ListKeysResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<enginepb::Store>(
      *this, newContext(ctx), &enginepb::Store::Stub::ListKeys, req, &resp));
  KeyPage page;
  page.keys.reserve(resp.keys_size());
  for (const enginepb::Key& k : resp.keys()) {
    // One key that cannot be read fails the whole page. A key without field and value is kept as
    // an empty entry, so the page has as many entries as the reply.
    OSTCLI_TRY(std::optional<Key> key, KeyFromProto(&k));
    page.keys.push_back(std::move(key));
  }
  page.next = Cursor(resp.next_page_token());
  return page;
}

KeyIterator Client::Keys(const CallContext& ctx, std::string field) const {
  // The iterator calls ListKeys through this pointer from Next, so the client must outlive it.
  return KeyIterator(this, ctx, std::move(field));
}

}  // namespace ostcli::client
