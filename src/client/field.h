#pragma once
// Schema fields of a collection: the Schema handle that lists, creates and
// changes them, and the conversion between the field model
// (schemafield::Field) and the protocol's Field.
//
// Thread rule: a Schema handle is as safe for concurrent calls as its
// Client; conversions are pure functions.

#include <memory>
#include <string>
#include <vector>

#include "client/call_context.h"
#include "schemafield/field.h"
#include "util/result.h"

namespace ostrel::engine::v2 {
class Field;
class MutateFieldRequest_Mutation;
}  // namespace ostrel::engine::v2

namespace ostcli::client {

class Client;

// The field model is shared with detection and schema documents.
using Field = schemafield::Field;
using FieldIndex = schemafield::FieldIndex;
using Mode = schemafield::Mode;

// Protocol field to Field: an unknown type number fails with
// "unknown type: '9'", an unknown mode number with "unknown mode: '7'".
// repeated_len is ignored.
Result<Field> FieldFromProto(const ::ostrel::engine::v2::Field& f);
// Field to protocol: a type text other than the seven fails with
// "unknown type: 'integer'", an undefined mode with
// "unknown mode: <unknown mode: 5>". Indexes are never sent.
Status FieldProto(const Field& f, ::ostrel::engine::v2::Field* out);

// One change of a schema field; supplied by the caller.
class Mutation {
 public:
  virtual ~Mutation() = default;
  virtual Status Proto(::ostrel::engine::v2::MutateFieldRequest_Mutation* out) const = 0;
};

class Schema {
 public:
  explicit Schema(const Client* c) : c_(c) {}

  // Every field of the collection, page by page, in the service's order.
  // A field that cannot be converted fails the whole listing.
  Result<std::vector<Field>> Fields(const CallContext& ctx) const;
  // Creates the field (converted first; no call on a conversion error).
  // An existing field is the service's AlreadyExists error.
  Status CreateField(const CallContext& ctx, const Field& field) const;
  Status MutateField(const CallContext& ctx, const std::string& name,
                     const Mutation& mutation) const;

 private:
  const Client* c_;
};

}  // namespace ostcli::client
