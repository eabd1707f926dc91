/*
 * Checks, stores and edits records inside the caller's store transaction. StoreRecord is the main
 * path: it drops nulls, checks the values against the schema, looks up the record the key names,
 * settles `_id`, tests the UNIQUE fields and only then writes, so a refusal at any of those steps
 * comes before the write. ApplyMutations works on a record in memory and sees neither store nor
 * schema; its result is tested against the field types only when it goes through CheckRecord.
 * Failures come back as a Status whose text shows the value in shortened form. The one state kept
 * between calls is the per-thread batch behind NewRecordId.
 */
#include "server/records.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include <openssl/rand.h>

#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/field_values.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

// %v-like text of a value for error messages.
std::string show(const engine::Value& v) {
  switch (v.value_case()) {
    case engine::Value::kSingle:
      return ShortQuote(v.single());
    // Bytes may not be printable, so only their count is shown: five bytes give "<5 bytes>".
    case engine::Value::kSingleBytes:
      return absl::StrCat("<", v.single_bytes().size(), " bytes>");
    case engine::Value::kRepeated: {
      std::string out = "[";
      // A few elements say which list it is; a long list is cut.
      const int n = v.repeated().values_size();
      for (int i = 0; i < n && i < 3; ++i) {
        absl::StrAppend(&out, i ? " " : "", ShortQuote(v.repeated().values(i)));
      }
      // A list of five shows its first three elements, then " ... (5 values)"; a list of exactly
      // three is shown whole.
      if (n > 3) absl::StrAppend(&out, " ... (", n, " values)");
      return out + "]";
    }
    case engine::Value::kNull:
      return "null";
    default:
      return "<empty>";
  }
}

// Tells whether a text can stand for a value of the type. Types not listed here, such as STRING,
// accept every text, so a new type with a syntax of its own needs its own case.
bool accepts(engine::Field::Type type, const std::string& s) {
  switch (type) {
    case engine::Field::INTEGER:
      return IsIntegerText(s);
    case engine::Field::FLOAT:
      return IsFloatText(s, 32);
    case engine::Field::DOUBLE:
      return IsFloatText(s, 64);
    case engine::Field::BOOLEAN:
      return ParseBooleanText(s).has_value();
    case engine::Field::TIMESTAMP:
      return ParseTimestampText(s).has_value();
    default:
      return true;
  }
}

// The pointer stays valid after the return because protobuf keeps enum names in static storage. A
// number the enum does not know has an empty name.
const char* typeName(engine::Field::Type t) {
  const std::string& n = engine::Field::Type_Name(t);
  return n.empty() ? "UNKNOWN" : n.c_str();
}

// A single value is accepted for a repeated field too, and an empty list passes because there is
// no element to refuse. Null and unset values both end in the default case as errors, which is why
// StoreRecord removes nulls before it checks.
Status checkValue(const engine::Field& f, const engine::Value& v) {
  auto bad = [&](std::string_view why) {
    return InvalidArgument(absl::StrCat("field ", ShortQuote(f.name()), ": value ", show(v), " ", std::string(why)));
  };
  switch (v.value_case()) {
    case engine::Value::kSingle:
      if (!accepts(f.type(), v.single())) return bad(absl::StrCat("is not a valid ", typeName(f.type())));
      return Ok();
    case engine::Value::kRepeated:
      if (!f.repeated()) return bad("is a list but the field is not repeated");
      for (const std::string& s : v.repeated().values()) {
        if (!accepts(f.type(), s)) {
          return bad(absl::StrCat("holds ", ShortQuote(s), ", not a valid ", typeName(f.type())));
        }
      }
      return Ok();
    case engine::Value::kSingleBytes:
      if (f.type() != engine::Field::BYTES && f.type() != engine::Field::STRING) {
        return bad(absl::StrCat("is bytes, not a valid ", typeName(f.type())));
      }
      return Ok();
    default:
      return bad("is empty");
  }
}

bool isSingle(const engine::Value& v) {
  return v.value_case() == engine::Value::kSingle || v.value_case() == engine::Value::kSingleBytes;
}

// The text form of a sum: an integer when both sides are integers, else
// the shortest double.
Result<std::string> addNumbers(const std::string& field, const std::string& a, const std::string& b) {
  if (IsIntegerText(a) && IsIntegerText(b)) {
    long long x = std::strtoll(a.c_str(), nullptr, 10), y = std::strtoll(b.c_str(), nullptr, 10), sum;
    // When the integer sum does not fit in 64 bits the code falls through to the double sum: "2"
    // and "3" give "5", but 9223372036854775807 and "1" are added as doubles.
    if (!__builtin_add_overflow(x, y, &sum)) return std::to_string(sum);
  }
  if (!IsFloatText(a, 64) || !IsFloatText(b, 64)) {
    return InvalidArgument(absl::StrCat("field ", ShortQuote(field), ": cannot increment ", ShortQuote(a),
                                        " by ", ShortQuote(b)));
  }
  return util::FormatFloat(std::strtod(a.c_str(), nullptr) + std::strtod(b.c_str(), nullptr), 64);
}

}  // namespace

std::string NewRecordId() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr size_t kHead = 18;
  constexpr int kRun = 36 * 36;
  // The ids a thread makes run in batches of 1,296 under one random head
  // of 18 characters (about 93 bits), the last two characters counting:
  // records stored together are then neighbours in the key rows' index
  // (see keyHash), and the random bytes are drawn once a batch.
  struct Batch {
    char head[kHead];
    // Starting at the end of a run makes the first call on each thread draw a head.
    int next = kRun;
  };
  thread_local Batch batch;
  if (batch.next == kRun) {
    unsigned char bytes[kHead];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      // The id only needs to be unique, not secret: fall back to the C library.
      for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
    }
    for (size_t i = 0; i < kHead; ++i) batch.head[i] = kAlphabet[bytes[i] % 36];
    batch.next = 0;
  }
  std::string id(batch.head, kHead);
  // The counter is written as two base-36 digits, high digit first: 0 gives "aa", 37 gives "bb"
  // (37 / 36 = 1, 37 % 36 = 1) and 1295, the last of a run, gives "99".
  id += kAlphabet[batch.next / 36];
  id += kAlphabet[batch.next % 36];
  ++batch.next;
  return id;
}

Status CheckRecord(const std::vector<engine::Field>& schema, const engine::Record& record) {
  for (const engine::Field& f : schema) {
    auto it = record.values().find(f.name());
    // A field the record lacks is no error here, and since the loop walks the schema, values under
    // names the schema does not know are not looked at.
    if (it == record.values().end()) continue;
    OSTCLI_RETURN_IF_ERROR(checkValue(f, it->second));
  }
  return Ok();
}

Result<store::StoredRecord> FindByKey(store::Tx& tx, int64_t coll, const engine::Key& key) {
  OSTCLI_TRY(auto field, tx.FindField(coll, key.field()));
  // The field is tested before the value and the lookup, so a key on an unknown or non-UNIQUE
  // field is InvalidArgument and never NotFound. StoreRecord relies on this difference.
  if (!field || field->mode() != engine::Field::UNIQUE) {
    return InvalidArgument(absl::StrCat("key field ", ShortQuote(key.field()), " is not a UNIQUE field"));
  }
  if (!isSingle(key.value())) {
    return InvalidArgument(absl::StrCat("key ", ShortQuote(key.field()), ": value must be a single value"));
  }
  OSTCLI_TRY(auto found, tx.FindRecord(coll, key.field(), key.value()));
  if (!found) {
    return NotFound(absl::StrCat("no record with ", key.field(), " ", show(key.value())));
  }
  return std::move(*found);
}

Status CheckUnique(store::Tx& tx, int64_t coll, const std::vector<engine::Field>& schema,
                   const engine::Record& record, int64_t self) {
  for (const engine::Field& f : schema) {
    if (f.mode() != engine::Field::UNIQUE) continue;
    auto it = record.values().find(f.name());
    // Only a single text or bytes value is looked up; lists and absent fields are passed over.
    if (it == record.values().end() || !isSingle(it->second)) continue;
    OSTCLI_TRY(auto other, tx.FindRecord(coll, f.name(), it->second));
    // Finding the record that is being replaced is no conflict: it may keep its own UNIQUE values.
    if (other && other->rid != self) {
      return AlreadyExists(absl::StrCat("another record holds ", f.name(), " ", show(it->second)));
    }
  }
  return Ok();
}

Result<store::StoredRecord> StoreRecord(store::Tx& tx, int64_t coll, engine::Record record, const engine::Key* key) {
  auto& values = *record.mutable_values();
  for (auto it = values.begin(); it != values.end();) {
    if (it->second.value_case() == engine::Value::kNull) {
      // The iterator must move on before the erase, which invalidates the one pointing at the
      // erased entry.
      values.erase(it++);
    } else {
      ++it;
    }
  }
  OSTCLI_TRY(auto shared_schema, tx.Schema(coll));
  const std::vector<engine::Field>& schema = *shared_schema;
  OSTCLI_RETURN_IF_ERROR(CheckRecord(schema, record));

  // The record this one replaces: only ever the key's.
  std::optional<store::StoredRecord> replaced;
  if (key != nullptr) {
    auto found = FindByKey(tx, coll, *key);
    if (found.ok()) {
      // NotFound is the one error that lets the call go on, as a plain insert; any other ends it.
      replaced = std::move(*found);
    } else if (found.error().Code() != kNotFound) {
      return found.error();
    }
    // A value the record brings for the key field wins over the key's. With key A and a record
    // holding B, A's record is replaced and then holds B, provided no other record has B. A null
    // was dropped above, so the key's value fills it in.
    if (!values.contains(key->field())) values[key->field()] = key->value();
  }
  if (replaced && !values.contains("_id")) {
    auto old = replaced->record.values().find("_id");
    if (old != replaced->record.values().end()) values["_id"] = old->second;
  }
  // The id is set before CheckUnique runs, so that check sees the record exactly as it will be
  // stored.
  if (!values.contains("_id")) values["_id"].set_single(NewRecordId());
  // A UNIQUE value another record holds refuses the call: it never takes
  // that record's place.
  OSTCLI_RETURN_IF_ERROR(CheckUnique(tx, coll, schema, record, replaced ? replaced->rid : 0));
  OSTCLI_TRY(int64_t rid, tx.PutRecord(coll, replaced ? replaced->rid : 0, record,
                                       replaced ? &replaced->record : nullptr));
  return store::StoredRecord{rid, std::move(record)};
}

// Mutations run in order on the same record, so a later one sees what an earlier one did: set "5",
// then increment "2" gives "7". An error returns at once and leaves the earlier changes in place,
// so the caller must not store the record after a failure.
Status ApplyMutations(const google::protobuf::RepeatedPtrField<engine::MutateRecordRequest::FieldMutation>& muts,
                      engine::Record* record) {
  auto& values = *record->mutable_values();
  for (const auto& m : muts) {
    const std::string& field = m.field();
    if (field.empty()) return InvalidArgument("field mutation without a field name");
    switch (m.mutation_case()) {
      case engine::MutateRecordRequest::FieldMutation::kSet:
        if (m.set().value_case() == engine::Value::kNull) {
          values.erase(field);
        } else if (m.set().value_case() == engine::Value::VALUE_NOT_SET) {
          return InvalidArgument(absl::StrCat("field ", ShortQuote(field), ": empty value"));
        } else {
          values[field] = m.set();
        }
        break;
      case engine::MutateRecordRequest::FieldMutation::kIncrement: {
        if (m.increment().value_case() != engine::Value::kSingle) {
          return InvalidArgument(absl::StrCat("field ", ShortQuote(field), ": increment must be a single number"));
        }
        auto it = values.find(field);
        // A missing field counts as zero, so incrementing it by "5" creates it with "5".
        std::string base = "0";
        if (it != values.end()) {
          if (it->second.value_case() != engine::Value::kSingle) {
            return InvalidArgument(absl::StrCat("field ", ShortQuote(field), ": ", show(it->second),
                                                " is not a number"));
          }
          base = it->second.single();
        }
        OSTCLI_TRY(std::string sum, addNumbers(field, base, m.increment().single()));
        values[field].set_single(sum);
        break;
      }
      case engine::MutateRecordRequest::FieldMutation::kAppend: {
        // The lookup creates a missing field with an unset value, which below counts as an empty
        // list.
        engine::Value& target = values[field];
        // The list is built aside because target may still hold a single text, which switching it
        // to a list would discard. Appending "b" and "c" to the single "a" gives a, b, c.
        engine::Value::Repeated list;
        if (target.value_case() == engine::Value::kRepeated) {
          list = target.repeated();
        } else if (target.value_case() == engine::Value::kSingle) {
          list.add_values(target.single());
        } else if (target.value_case() != engine::Value::VALUE_NOT_SET) {
          return InvalidArgument(absl::StrCat("field ", ShortQuote(field), ": cannot append to ", show(target)));
        }
        const engine::Value& add = m.append();
        if (add.value_case() == engine::Value::kSingle) {
          list.add_values(add.single());
        } else if (add.value_case() == engine::Value::kRepeated) {
          for (const auto& s : add.repeated().values()) list.add_values(s);
        } else {
          return InvalidArgument(absl::StrCat("field ", ShortQuote(field), ": append needs text values"));
        }
        *target.mutable_repeated() = std::move(list);
        break;
      }
      default:
        return InvalidArgument(absl::StrCat("field ", ShortQuote(field), ": mutation without set, increment or append"));
    }
  }
  return Ok();
}

}  // namespace ostcli::server
