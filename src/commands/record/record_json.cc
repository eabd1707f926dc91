/*
 * Turns records into JSON text in two ways. A Record goes through a JsonWriter, which handles
 * layout and nesting and keeps any error in its status; a RecordView is appended piece by piece
 * straight to the output. Both must give the same compact text, so a change to how a kind is
 * written in one belongs in the other too.
 */
#include "commands/record/record_json.h"

#include "absl/strings/escaping.h"
#include "util/json_writer.h"

namespace ostcli::commands::record {
namespace {

// Calls itself for the elements of lists and maps. It returns no status: a value that cannot be
// written marks the writer, and AppendRecordJson checks that once at the end.
void writeValue(util::JsonWriter& w, const client::LocalValue& v) {
  using Kind = client::LocalValue::Kind;
  switch (v.kind()) {
    case Kind::kAbsent:
      w.Null();
      return;
    case Kind::kText:
      w.String(v.text());
      return;
    // The digits are passed on as text, so a long number loses no precision through a conversion
    // to double.
    case Kind::kNumberText:
      w.Number(v.text());
      return;
    // JSON has no byte type; the single byte 0x41 becomes the string "QQ==".
    case Kind::kBytes:
      w.String(absl::Base64Escape(v.text()));
      return;
    case Kind::kBool:
      w.Bool(v.boolean());
      return;
    case Kind::kInt:
      w.Int(v.int_value());
      return;
    case Kind::kUint:
      w.Uint(v.uint_value());
      return;
    case Kind::kFloat64:
      w.Float(v.float_value(), 64);
      return;
    // The width matters: the 32-bit value 0.1 widened to a double is about 0.10000000149, digits
    // it never had as a float.
    case Kind::kFloat32:
      w.Float(v.float_value(), 32);
      return;
    case Kind::kTextList:
      w.BeginArray();
      for (const std::string& s : v.text_list()) w.String(s);
      w.EndArray();
      return;
    case Kind::kList:
      w.BeginArray();
      for (const client::LocalValue& e : v.list()) writeValue(w, e);
      w.EndArray();
      return;
    case Kind::kMap:
      w.BeginObject();
      for (const auto& [name, e] : v.map()) {
        w.Key(name);
        writeValue(w, e);
      }
      w.EndObject();
      return;
    default:
      // Times and the typed number lists: never read from the service; their
      // text form keeps the output well formed.
      w.String(client::DefaultText(v));
      return;
  }
}

}  // namespace

Status AppendRecordJson(std::string* out, const client::Record& record, JsonLayout layout) {
  util::JsonWriter w(layout == JsonLayout::kIndented ? util::JsonWriter::Indent("", "  ")
                                                     : util::JsonWriter::Compact());
  // A Record is a std::map: its order is the byte order of the names.
  w.BeginObject();
  for (const auto& [name, v] : record) {
    w.Key(name);
    writeValue(w, v);
  }
  w.EndObject();
  // Checked before appending, so *out is unchanged on failure.
  if (!w.status().ok()) return w.status();
  out->append(w.text());
  return Ok();
}

// Needs no status, because the kinds handled here are texts, bytes and lists of texts, with no
// float that JSON could not hold.
void AppendRecordViewJson(std::string* out, const client::RecordView& record) {
  // The view's fields are in byte order of their names, as a Record's.
  out->push_back('{');
  bool first = true;
  for (const client::RecordView::Field& f : record) {
    if (!first) out->push_back(',');
    first = false;
    util::AppendJsonString(out, f.name);
    out->push_back(':');
    switch (f.kind) {
      case client::RecordView::Kind::kText:
        util::AppendJsonString(out, f.text);
        break;
      case client::RecordView::Kind::kBytes:
        util::AppendJsonString(out, absl::Base64Escape(absl::string_view(f.text.data(), f.text.size())));
        break;
      case client::RecordView::Kind::kTextList:
        out->push_back('[');
        for (uint32_t i = 0; i < f.count; ++i) {
          if (i > 0) out->push_back(',');
          util::AppendJsonString(out, record.item(f, i));
        }
        out->push_back(']');
        break;
    }
  }
  out->push_back('}');
}

}  // namespace ostcli::commands::record
