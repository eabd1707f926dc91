/*
 * Turns local values into protocol values and back by switching on the kind held, and copies
 * pipeline variables to and from a protobuf Struct. Values feeds each record entry through Value,
 * which, like Single, checks texts for UTF-8 and leaves the formatting of single scalars to
 * ScalarText. Failures come back as errors, and a message half filled at that point is dropped
 * with the function's local.
 */
#include "client/value_convert.h"

#include "absl/strings/str_cat.h"
#include "client/value_view.h"
#include "util/go_format.h"

namespace ostcli::client::protoutil {

namespace {

// The protocol carries only valid UTF-8 in text fields: a text that is not
// is refused here, naming its field, rather than by the encoder.
Error InvalidUTF8(std::string_view field) {
  if (field.empty()) return Error::New("invalid UTF-8 in text");
  return Error::New(absl::StrCat("invalid UTF-8 in field ", util::Quote(field)));
}

}  // namespace

Result<LocalValue> FromProto(const ProtoValue* value) {
  if (value == nullptr) return Error::New("unexpected type: <nil>");
  // The member that is set decides, not its content, so a single that is set but empty comes back
  // as an empty text and not as an error.
  switch (value->value_case()) {
    case ProtoValue::kSingle:
      return LocalValue::Text(value->single());
    case ProtoValue::kRepeated:
      return LocalValue::TextList(
          {value->repeated().values().begin(), value->repeated().values().end()});
    case ProtoValue::kSingleBytes:
      return LocalValue::Bytes(value->single_bytes());
    case ProtoValue::kNull:
      return Error::New("unexpected type: *enginev2.Value_Null");
    case ProtoValue::VALUE_NOT_SET:
      break;
  }
  return Error::New("unexpected type: <nil>");
}

Result<ProtoValue> Single(const LocalValue& value, std::string_view field) {
  ProtoValue out;
  switch (value.kind()) {
    case LocalValue::Kind::kText:
      if (!ValidUTF8(value.text())) return InvalidUTF8(field);
      out.set_single(value.text());
      return out;
    case LocalValue::Kind::kBytes:
      out.set_single_bytes(value.text());
      return out;
    case LocalValue::Kind::kBool:
    case LocalValue::Kind::kInt:
    case LocalValue::Kind::kUint:
    case LocalValue::Kind::kFloat64:
    case LocalValue::Kind::kFloat32:
      // The result is ignored because ScalarText has a text form for the five kinds listed above.
      // A time has one too, but falls to the default and is refused.
      ScalarText(value, out.mutable_single());
      return out;
    default:
      return Error::New(absl::StrCat("expected single value, got ", TypeName(value)));
  }
}

namespace {

Error Unsupported(const LocalValue& v) {
  return Error::New(absl::StrCat("unsupported value: ", TypeName(v)));
}

}  // namespace

Result<ProtoValue> Value(const LocalValue& value, std::string_view field) {
  using K = LocalValue::Kind;
  ProtoValue out;
  switch (value.kind()) {
    case K::kText:
    case K::kNumberText:
      if (!ValidUTF8(value.text())) return InvalidUTF8(field);
      out.set_single(value.text());
      return out;
    case K::kBytes:
      out.set_single_bytes(value.text());
      return out;
    case K::kTextList: {
      // mutable_repeated selects the repeated member even if nothing is added, so an empty list is
      // sent as an empty repeated and not as an unset value.
      auto* r = out.mutable_repeated()->mutable_values();
      r->Reserve(static_cast<int>(value.text_list().size()));
      for (const std::string& s : value.text_list()) {
        if (!ValidUTF8(s)) return InvalidUTF8(field);
        r->Add(std::string(s));
      }
      return out;
    }
    case K::kIntList: {
      auto* r = out.mutable_repeated()->mutable_values();
      for (int64_t i : value.int_list()) r->Add(absl::StrCat(i));
      return out;
    }
    case K::kFloat64List:
    case K::kFloat32List: {
      // Float32 elements are held as doubles; formatting them with 64 bits would turn 0.1f into
      // 0.10000000149011612 instead of 0.1.
      const int bits = value.kind() == K::kFloat32List ? 32 : 64;
      auto* r = out.mutable_repeated()->mutable_values();
      for (double d : value.float_list()) r->Add(util::FormatFloat(d, bits));
      return out;
    }
    case K::kList: {
      // Mixed lists (JSON arrays) travel as the texts of their elements.
      // An element without a text form is refused rather than sent as a
      // made-up text such as "<nil>".
      auto* r = out.mutable_repeated()->mutable_values();
      for (const LocalValue& e : value.list()) {
        std::string text;
        // ScalarText also hands back texts and number texts unchanged, which is why the UTF-8
        // check follows. One bad element fails the whole list.
        if (!ScalarText(e, &text)) return Unsupported(e);
        if (!ValidUTF8(text)) return InvalidUTF8(field);
        r->Add(std::move(text));
      }
      return out;
    }
    default:
      // Booleans, single numbers and times succeed here, while the absent value, maps and boolean
      // lists make ScalarText return false. mutable_single has selected the member by then, but
      // out is not returned in that case.
      if (!ScalarText(value, out.mutable_single())) return Unsupported(value);
      return out;
  }
}

Result<ProtoValueMap> Values(const Record& record) {
  ProtoValueMap out;
  for (const auto& [name, v] : record) {
    if (!ValidUTF8(name)) {
      return Error::New(absl::StrCat("invalid UTF-8 in field name ", util::Quote(name)));
    }
    OSTCLI_TRY(ProtoValue pv, Value(v, name));
    out[name] = std::move(pv);
  }
  return out;
}

namespace {

const char* StructKindName(const ::google::protobuf::Value& v) {
  using V = ::google::protobuf::Value;
  switch (v.kind_case()) {
    case V::kNullValue: return "*structpb.Value_NullValue";
    case V::kNumberValue: return "*structpb.Value_NumberValue";
    case V::kStringValue: return "*structpb.Value_StringValue";
    case V::kBoolValue: return "*structpb.Value_BoolValue";
    case V::kStructValue: return "*structpb.Value_StructValue";
    case V::kListValue: return "*structpb.Value_ListValue";
    case V::KIND_NOT_SET: break;
  }
  return "<nil>";
}

}  // namespace

Result<StringMap> Map(const ::google::protobuf::Struct* s) {
  StringMap out;
  if (s == nullptr) return out;
  // Protobuf maps have no defined iteration order, so with several non-string members the one
  // named in the error can vary.
  for (const auto& [name, v] : s->fields()) {
    if (v.kind_case() != ::google::protobuf::Value::kStringValue) {
      return Error::New(absl::StrCat("non-string value (", StructKindName(v), ")"));
    }
    out.emplace(name, v.string_value());
  }
  return out;
}

::google::protobuf::Struct Struct(const StringMap& m) {
  ::google::protobuf::Struct out;
  auto* fields = out.mutable_fields();
  // operator[] creates the member, and setting the string even when v is empty marks it as a
  // string, so Map accepts it on the way back.
  for (const auto& [name, v] : m) (*fields)[name].set_string_value(v);
  return out;
}

}  // namespace ostcli::client::protoutil
