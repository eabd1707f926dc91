/*
 * Converts schema fields between the local model and the protocol's message, and makes the calls
 * that list, create and change them. Listed fields pass through FieldFromProto one by one, and a
 * field to create passes through FieldProto. Create and change requests are filled before anything
 * is sent, so a conversion error returns without a call. Each method builds its call context from
 * the client's NewContext and keeps nothing between calls.
 */
#include "client/field.h"

#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "client/internal/unary.h"
#include "ostrel/engine/v2/schema.grpc.pb.h"
#include "ostrel/engine/v2/schema.pb.h"

namespace ostcli::client {

namespace enginepb = ::ostrel::engine::v2;

Result<Field> FieldFromProto(const enginepb::Field& f) {
  std::optional<std::string_view> type = schemafield::TypeFromNumber(f.type());
  if (!type.has_value()) {
    return Error::New(absl::StrCat("unknown type: '", static_cast<int>(f.type()), "'"));
  }
  // Checked as a number because the cast further down would accept a value with no enumerator; 7,
  // for example, lies above kUnique and is refused here.
  const int mode = static_cast<int>(f.mode());
  if (mode < 0 || mode > static_cast<int>(Mode::kUnique)) {
    return Error::New(absl::StrCat("unknown mode: '", mode, "'"));
  }
  Field out;
  out.name = f.name();
  out.description = f.description();
  out.type = std::string(*type);
  out.mode = static_cast<Mode>(mode);
  out.repeated = f.repeated();
  out.indexes.reserve(f.indexes_size());
  for (const enginepb::FieldIndex& i : f.indexes()) {
    out.indexes.push_back(FieldIndex{i.spec(), i.description()});
  }
  return out;
}

Status FieldProto(const Field& f, enginepb::Field* out) {
  std::optional<int> type = schemafield::TypeNumber(f.type);
  if (!type.has_value()) return Error::New(absl::StrCat("unknown type: '", f.type, "'"));
  const int mode = static_cast<int>(f.mode);
  if (mode > static_cast<int>(Mode::kUnique)) {
    return Error::New(absl::StrCat("unknown mode: ", schemafield::ModeString(f.mode)));
  }
  // Both checks come before the first setter, so out is untouched when the type or mode is
  // refused.
  out->set_name(f.name);
  out->set_description(f.description);
  out->set_type(static_cast<enginepb::Field::Type>(*type));
  out->set_mode(static_cast<enginepb::Field::Mode>(mode));
  out->set_repeated(f.repeated);
  return Ok();
}

Result<std::vector<Field>> Schema::Fields(const CallContext& ctx) const {
  const CallContext call_ctx = c_->NewContext(ctx);
  std::vector<Field> out;
  enginepb::ListFieldsRequest req;
  // The same request goes out again with the token of the last answer. Only an empty token ends
  // the loop, so a page without fields but with a token does not.
  while (true) {
    enginepb::ListFieldsResponse resp;
    OSTCLI_RETURN_IF_ERROR(internal::Unary<enginepb::Schema>(
        *c_, call_ctx, &enginepb::Schema::Stub::ListFields, req, &resp));
    for (const enginepb::Field& f : resp.fields()) {
      OSTCLI_TRY(Field field, FieldFromProto(f));
      out.push_back(std::move(field));
    }
    if (resp.next_page_token().empty()) break;
    req.set_page_token(resp.next_page_token());
  }
  return out;
}

Status Schema::CreateField(const CallContext& ctx, const Field& field) const {
  enginepb::CreateFieldRequest req;
  OSTCLI_RETURN_IF_ERROR(FieldProto(field, req.mutable_field()));
  enginepb::CreateFieldResponse resp;
  return internal::Unary<enginepb::Schema>(*c_, c_->NewContext(ctx),
                                           &enginepb::Schema::Stub::CreateField, req, &resp);
}

Status Schema::MutateField(const CallContext& ctx, const std::string& name,
                           const Mutation& mutation) const {
  enginepb::MutateFieldRequest req;
  // The mutation writes its own part of the request; name is sent as given, with no check here.
  OSTCLI_RETURN_IF_ERROR(mutation.Proto(req.mutable_mutation()));
  req.set_name(name);
  enginepb::MutateFieldResponse resp;
  return internal::Unary<enginepb::Schema>(*c_, c_->NewContext(ctx),
                                           &enginepb::Schema::Stub::MutateField, req, &resp);
}

}  // namespace ostcli::client
