#include "schemafield/schema_document.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "util/json_writer.h"
#include "util/os_error.h"

namespace ostcli::schemafield {
namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// What a JSON value is, in the words of the decoding errors.
const char* jsonKindWord(const rapidjson::Value& v) {
  if (v.IsString()) return "string";
  if (v.IsNumber()) return "number";
  if (v.IsBool()) return "bool";
  if (v.IsArray()) return "array";
  if (v.IsObject()) return "object";
  return "null";
}

Error typeError(const rapidjson::Value& v, std::string_view where, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += jsonKindWord(v);
  if (where.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += where;
    text += " of type ";
  }
  text += type;
  return Error::New(std::move(text));
}

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
    return buf;
  }
  return std::string("'") + c + "'";
}

// The syntax error of a document, worded as the JSON decoder of the tools
// that wrote such documents first words it.
Error syntaxError(std::string_view json, const rapidjson::Document& doc) {
  size_t off = doc.GetErrorOffset();
  rapidjson::ParseErrorCode code = doc.GetParseError();
  if (off >= json.size() || code == rapidjson::kParseErrorDocumentEmpty) {
    return Error::New("unexpected end of JSON input");
  }
  const char* context = "looking for beginning of value";
  if (code == rapidjson::kParseErrorValueInvalid && off > 0) {
    // Inside a literal: name the literal and the letter it needed.
    size_t start = off;
    while (start > 0 && json[start - 1] >= 'a' && json[start - 1] <= 'z') --start;
    for (std::string_view lit : {"true", "false", "null"}) {
      size_t k = off - start;
      if (k < lit.size() && json.substr(start, k) == lit.substr(0, k)) {
        return Error::New("invalid character " + quoteChar(json[off]) + " in literal " +
                          std::string(lit) + " (expecting " + quoteChar(lit[k]) + ")");
      }
    }
  }
  switch (code) {
    case rapidjson::kParseErrorDocumentRootNotSingular:
      context = "after top-level value";
      break;
    case rapidjson::kParseErrorObjectMissName:
      context = "looking for beginning of object key string";
      break;
    case rapidjson::kParseErrorObjectMissColon:
      context = "after object key";
      break;
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      context = "after object key:value pair";
      break;
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      context = "after array element";
      break;
    case rapidjson::kParseErrorStringEscapeInvalid:
      context = "in string escape code";
      break;
    case rapidjson::kParseErrorStringMissQuotationMark:
    case rapidjson::kParseErrorStringInvalidEncoding:
      context = "in string literal";
      break;
    case rapidjson::kParseErrorNumberMissFraction:
      context = "after decimal point in numeric literal";
      break;
    case rapidjson::kParseErrorNumberMissExponent:
      context = "in exponent of numeric literal";
      break;
    default:
      break;
  }
  return Error::New("invalid character " + quoteChar(json[off]) + " " + context);
}

Status decodeString(const rapidjson::Value& v, std::string_view where, std::string_view type,
                    std::string* out) {
  if (v.IsNull()) return Ok();  // null leaves the default
  if (!v.IsString()) return typeError(v, where, type);
  out->assign(v.GetString(), v.GetStringLength());
  return Ok();
}

Status decodeField(const rapidjson::Value& v, Field* f) {
  if (v.IsNull()) return Ok();
  if (!v.IsObject()) return typeError(v, "Schema.fields", "sdk.Field");
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    std::string_view key(it->name.GetString(), it->name.GetStringLength());
    const rapidjson::Value& val = it->value;
    if (equalFoldAscii(key, "name")) {
      OSTCLI_RETURN_IF_ERROR(decodeString(val, "Field.fields.name", "string", &f->name));
    } else if (equalFoldAscii(key, "description")) {
      OSTCLI_RETURN_IF_ERROR(
          decodeString(val, "Field.fields.description", "string", &f->description));
    } else if (equalFoldAscii(key, "type")) {
      OSTCLI_RETURN_IF_ERROR(decodeString(val, "Field.fields.type", "sdk.Type", &f->type));
    } else if (equalFoldAscii(key, "repeated")) {
      if (val.IsNull()) continue;
      if (!val.IsBool()) return typeError(val, "Field.fields.repeated", "bool");
      f->repeated = val.GetBool();
    } else if (equalFoldAscii(key, "mode")) {
      if (val.IsNull()) continue;
      if (!val.IsString()) return typeError(val, "Field.fields.mode", "sdk.Mode");
      OSTCLI_TRY(f->mode, ModeUnmarshalText(std::string_view(val.GetString(),
                                                             val.GetStringLength())));
    }
  }
  return Ok();
}

Result<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error::New(util::PathErrorText("open", path, errno));
  std::string data;
  char buf[1 << 16];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f)) {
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
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError()) return syntaxError(json, doc);
  SchemaDocument out;
  if (doc.IsNull()) return out;
  if (!doc.IsObject()) return typeError(doc, "", "schema.Schema");
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    std::string_view key(it->name.GetString(), it->name.GetStringLength());
    if (!equalFoldAscii(key, "fields")) continue;
    const rapidjson::Value& arr = it->value;
    if (arr.IsNull()) {
      out.fields.reset();
      continue;
    }
    if (!arr.IsArray()) return typeError(arr, "Schema.fields", "[]sdk.Field");
    std::vector<Field> fields(arr.Size());
    for (rapidjson::SizeType i = 0; i < arr.Size(); ++i) {
      OSTCLI_RETURN_IF_ERROR(decodeField(arr[i], &fields[i]));
    }
    out.fields = std::move(fields);
  }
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
  if (text.empty()) return set;
  for (;;) {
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
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace ostcli::schemafield
