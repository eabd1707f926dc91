/*
 * Reads and writes the JSON form of a field list. ReadSchemaFields loads a file up to a size
 * limit, has DecodeSchemaDocument build the fields and then leaves out the ignored names;
 * EncodeSchemaDocument goes the other way. Decoding fails in two ways: a value of the wrong JSON
 * type is noted in a collector that is passed down and asked once at the end, while malformed JSON
 * or a refused mode text returns at once.
 */
#include "schemafield/schema_document.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/json_decode.h"
#include "util/json_writer.h"
#include "util/os_error.h"

namespace ostcli::schemafield {
namespace {

// The returned status is a failure only for a refused mode text; type mismatches go into errors
// and decoding carries on with the next member.
Status decodeField(const util::JsonValue& v, Field* f, util::JsonTypeErrors* errors) {
  // The field keeps its defaults but still counts, so a list holding one null gives one field with
  // an empty name.
  if (v.is_null()) return Ok();
  if (!v.is_object()) {
    errors->Mismatch(v, "Schema.fields", "sdk.Field");
    return Ok();
  }
  for (const util::JsonMember& m : v.members) {
    const util::JsonValue& val = m.value;
    if (util::JsonNameMatches(m.name, "name")) {
      errors->String(val, "Field.fields.name", &f->name);
    } else if (util::JsonNameMatches(m.name, "description")) {
      errors->String(val, "Field.fields.description", &f->description);
    } else if (util::JsonNameMatches(m.name, "type")) {
      errors->String(val, "Field.fields.type", &f->type, "sdk.Type");
    } else if (util::JsonNameMatches(m.name, "repeated")) {
      errors->Bool(val, "Field.fields.repeated", &f->repeated);
    } else if (util::JsonNameMatches(m.name, "mode")) {
      // Keeps the mode so far: nullable, unless an earlier mode member set another.
      if (val.is_null()) continue;
      if (!val.is_string()) {
        errors->Mismatch(val, "Field.fields.mode", "sdk.Mode");
        continue;
      }
      // A refused mode text ends decoding at once, as a text unmarshaler's
      // error does in Go.
      OSTCLI_TRY(f->mode, ModeUnmarshalText(val.text));
    }
  }
  return Ok();
}

// Schema documents list fields: anything this large is not one (a device or
// a wrong path) and is refused before it is read whole.
constexpr size_t kMaxFileBytes = size_t{64} << 20;

Result<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error::New(util::PathErrorText("open", path, errno));
  std::string data;
  char buf[1 << 16];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    // Tested before appending, so data never grows past the limit. A file of exactly 64 MiB
    // passes, since the read after its last full chunk returns 0.
    if (data.size() + n > kMaxFileBytes) {
      std::fclose(f);
      return Error::New("read " + path + ": file larger than the limit of 64 MiB");
    }
    data.append(buf, n);
    // fread returns less than asked only at the end of the file or on an error; ferror tells the
    // two apart.
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        // Saved first, because fclose may change errno.
        int err = errno;
        std::fclose(f);
        return Error::New(util::PathErrorText("read", path, err));
      }
      break;
    }
  }
  std::fclose(f);
  return data;
}

}  // namespace

Result<SchemaDocument> DecodeSchemaDocument(std::string_view json) {
  OSTCLI_TRY(util::JsonValue doc, util::DecodeJson(json));
  SchemaDocument out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return util::JsonTypeError(doc, "", "schema.Schema");
  util::JsonTypeErrors errors;
  for (const util::JsonMember& m : doc.members) {
    if (!util::JsonNameMatches(m.name, "fields")) continue;
    const util::JsonValue& arr = m.value;
    if (arr.is_null()) {
      // Members apply in document order, so a later null undoes an earlier list, and a later list
      // replaces it.
      out.fields.reset();
      continue;
    }
    if (!arr.is_array()) {
      errors.Mismatch(arr, "Schema.fields", "[]sdk.Field");
      continue;
    }
    std::vector<Field> fields(arr.elements.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      // Returning here passes over mismatches already noted: a field with "type": 3 followed by
      // "mode": "x" reports the mode.
      OSTCLI_RETURN_IF_ERROR(decodeField(arr.elements[i], &fields[i], &errors));
    }
    out.fields = std::move(fields);
  }
  OSTCLI_RETURN_IF_ERROR(errors.status());
  return out;
}

std::string EncodeSchemaDocument(const SchemaDocument& doc) {
  util::JsonWriter w(util::JsonWriter::Indent("", "  "));
  w.BeginObject();
  w.Key("fields");
  if (!doc.fields) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Field& f : *doc.fields) {
      w.BeginObject();
      w.Key("name");
      w.String(f.name);
      w.Key("description");
      w.String(f.description);
      w.Key("type");
      w.String(f.type);
      w.Key("repeated");
      w.Bool(f.repeated);
      w.Key("mode");
      // A mode outside the three defined ones cannot come from decoding or
      // detection; its text form keeps the document readable regardless.
      w.String(ModeString(f.mode));
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  std::string text = w.Take();
  text.push_back('\n');
  return text;
}

IgnoreSet IgnoreSetFromString(std::string_view text) {
  IgnoreSet set;
  // Without this, the loop below would add the empty name and so leave out fields that have no
  // name.
  if (text.empty()) return set;
  for (;;) {
    // When no comma is left, comma is npos and substr takes the whole rest, so the last piece is
    // added before the loop ends. For "a," the rest after the comma is empty, which adds the empty
    // name.
    size_t comma = text.find(',');
    set.emplace(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return set;
}

Result<std::vector<Field>> ReadSchemaFields(const std::string& path, const IgnoreSet& ignore) {
  Result<std::string> data = readWholeFile(path);
  if (!data.ok()) return Error::Wrap("could not read JSON schema file", data.error());
  Result<SchemaDocument> doc = DecodeSchemaDocument(*data);
  if (!doc.ok()) return Error::Wrap("could not decode JSON schema file", doc.error());
  std::vector<Field> out;
  if (doc->fields) {
    for (Field& f : *doc->fields) {
      if (ignore.count(f.name) != 0) continue;
      // The document is local and its list is not read again, so the field can be moved out.
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace ostcli::schemafield
