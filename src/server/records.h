#pragma once
// Record rules on top of the store: values checked against the schema,
// keys that name UNIQUE fields, `_id` assignment, UNIQUE constraints and
// field mutations.
//
// Thread rule: functions of one call, used inside one store transaction.

#include <string>
#include <vector>

#include "ostrel/engine/v2/record.pb.h"
#include "server/store/store.h"
#include "util/result.h"

namespace ostcli::server {

namespace engine = ::ostrel::engine::v2;

// A new record id: 20 lower-case letters and digits, never made before.
// Ids come in runs under a random head shared by up to 1,296 of them.
std::string NewRecordId();

// Checks every value of record whose field is in the schema: the field's
// type must accept it, and a non-repeated field must not get a list.
// InvalidArgument naming the field and the value otherwise.
Status CheckRecord(const std::vector<engine::Field>& schema, const engine::Record& record);

// The record a key names. InvalidArgument when the key's field is not a
// UNIQUE field of the schema or its value is not a single value; NotFound
// when no record holds it.
Result<store::StoredRecord> FindByKey(store::Tx& tx, int64_t coll, const engine::Key& key);

// AlreadyExists, naming the field and the value, when a UNIQUE value of
// record is held by a record other than the one of row id self (0: none).
Status CheckUnique(store::Tx& tx, int64_t coll, const std::vector<engine::Field>& schema,
                   const engine::Record& record, int64_t self);

// Stores record: over the record of key when key is given and found, else
// as a new one. UNIQUE fields are constraints: when another record holds
// one of its UNIQUE values the call fails with AlreadyExists and nothing
// is stored; no record but the key's is ever replaced. A record without
// `_id` keeps the id of the record it replaces or gets a new one; a key's
// value missing from the record is added to it. Null values are dropped.
// Returns what was stored.
Result<store::StoredRecord> StoreRecord(store::Tx& tx, int64_t coll, engine::Record record,
                                        const engine::Key* key);

// Applies the mutations of a MutateRecord call to record: set (null
// removes the field), increment (numbers), append (lists).
Status ApplyMutations(const google::protobuf::RepeatedPtrField<engine::MutateRecordRequest::FieldMutation>& muts,
                      engine::Record* record);

}  // namespace ostcli::server
