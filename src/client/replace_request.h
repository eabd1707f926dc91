#pragma once
// ReplaceRequest: the bytes of pipeline ReplaceRecord requests, written
// straight from views of the caller's values into one reused buffer. The
// pipeline and its input variables, the same in every request, are encoded
// once; a record's texts are read where the caller holds them and never
// copied into a message, so storing a row costs no allocation per value.
//
// The conversion rules are those of Pipeline::ReplaceRecord: the key as
// protoutil::Single, every field as protoutil::Value, and the same errors in
// the same order (the key's first, then the first failing field by name).
//
//   OSTCLI_TRY(client::ReplaceRequest req, client::ReplaceRequest::New(pipeline, inputs));
//   std::string buf;
//   OSTCLI_RETURN_IF_ERROR(req.Write(key, fields, &buf));
//   window->StartRaw(id, client::ReplaceRequest::kMethod, buf);
//
// Thread rule: Write is const and may run on several threads at once, each
// with its own buffer.

#include <optional>
#include <span>
#include <string>

#include "client/value_convert.h"
#include "client/value_view.h"
#include "util/result.h"

namespace ostcli::client {

class Pipeline;

class ReplaceRequest {
 public:
  // The full method path the bytes are sent to.
  static const std::string kMethod;

  // Encodes the pipeline's identifier and the inputs once. Fails when a
  // name or an input is not valid UTF-8.
  static Result<ReplaceRequest> New(const Pipeline& pipeline, const StringMap& inputs);

  // Replaces *out with the request that stores fields under key (none: the
  // request carries no key). Field names must be distinct. Errors:
  // "error marshalling key value: ...", "unsupported value: %T",
  // "invalid UTF-8 in field %q", "invalid UTF-8 in field name %q".
  Status Write(const std::optional<FieldView>& key, std::span<const FieldView> fields,
               std::string* out) const;

 private:
  explicit ReplaceRequest(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string prefix_;  // fields 1 (pipeline) and 2 (values), encoded
};

}  // namespace ostcli::client
