/*
 * Writes the wire bytes of a ReplaceRecord request by hand from views of the caller's values. New
 * encodes the pipeline and inputs once, and each Write puts the key and the record behind that
 * prefix. Write goes over the fields twice, first to check them and add up sizes, then to write,
 * because every length stands before its content. The size functions and the put functions must
 * therefore agree to the byte: a difference would make a length wrong and the request unreadable.
 */
#include "client/replace_request.h"

#include "absl/strings/str_cat.h"
#include "client/pipeline.h"
#include "ostrel/pipeline/v2/record.pb.h"
#include "util/go_format.h"

namespace ostcli::client {

namespace pipelinepb = ::ostrel::pipeline::v2;

const std::string ReplaceRequest::kMethod = "/ostrel.pipeline.v2.Store/ReplaceRecord";

namespace {

// Protocol field numbers, all below 16: every tag is one byte.
constexpr uint32_t kRequestKey = 3, kRequestRecord = 4;
constexpr uint32_t kKeyField = 1, kKeyValue = 2;
constexpr uint32_t kRecordValues = 1;
// A map field travels as one small message per entry, with the name in field 1 and the value in
// field 2.
constexpr uint32_t kEntryKey = 1, kEntryValue = 2;
constexpr uint32_t kValueSingle = 2, kValueRepeated = 3;
constexpr uint32_t kRepeatedValues = 1;

// Must count exactly the bytes putVarint writes: 1 for 0 to 127, 2 for 128 to 16383.
size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits first, with the high bit set on all but the last byte: 300 becomes AC 02.
void putVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// A length-delimited field of `len` bytes, tag included.
size_t lenFieldSize(size_t len) { return 1 + varintSize(len) + len; }

// The tag for field 4 is (4 << 3) | 2 = 0x22. From field 16 on the value would reach the
// continuation bit and need a second byte, which lenFieldSize does not count either.
void putLenHeader(std::string* out, uint32_t field, size_t len) {
  out->push_back(static_cast<char>((field << 3) | 2));
  putVarint(out, len);
}

// An empty text still gets its tag and a zero length; leaving it out would turn an empty value
// into one with no member set.
void putText(std::string* out, uint32_t field, std::string_view s) {
  putLenHeader(out, field, s.size());
  out->append(s.data(), s.size());
}

// The single text of a scalar view; false for lists, maps and the absent
// value.
bool scalarText(const ValueView& v, std::string_view* out) {
  // Numbers and booleans are sent as texts. The boolean words are literals, so the view stays
  // valid after the return. On false *out is not set.
  switch (v.kind()) {
    case ValueView::Kind::kText:
    case ValueView::Kind::kNumberText:
      *out = v.text();
      return true;
    case ValueView::Kind::kBool:
      *out = v.boolean() ? "true" : "false";
      return true;
    default:
      return false;
  }
}

std::string utf8Error(std::string_view field) {
  return absl::StrCat("invalid UTF-8 in field ", util::Quote(field));
}

// Checks a record value as protoutil::Value would convert it and returns the
// size of its encoded Value message; the error text goes to *err.
bool checkValue(std::string_view field, const ValueView& v, size_t* size, std::string* err) {
  std::string_view text;
  if (v.kind() == ValueView::Kind::kList) {
    // Elements "a" and "bc" take 3 + 4 = 7 bytes, so the list's Value takes 9. An empty list takes
    // 2, tag and zero length, and so stays distinct from no value.
    size_t inner = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      ValueView e = v.at(i);
      if (!scalarText(e, &text)) {
        *err = absl::StrCat("unsupported value: ", TypeName(e));
        return false;
      }
      if (!ValidUTF8(text)) {
        *err = utf8Error(field);
        return false;
      }
      inner += lenFieldSize(text.size());
    }
    *size = lenFieldSize(inner);
    return true;
  }
  if (!scalarText(v, &text)) {
    *err = absl::StrCat("unsupported value: ", TypeName(v));
    return false;
  }
  if (!ValidUTF8(text)) {
    *err = utf8Error(field);
    return false;
  }
  *size = lenFieldSize(text.size());
  return true;
}

// The size of a checked value's Value message.
size_t valueSize(const ValueView& v) {
  std::string_view text;
  if (v.kind() == ValueView::Kind::kList) {
    size_t inner = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      // The result can be ignored only because checkValue has accepted every element; a refused
      // one would leave the previous element's text here.
      scalarText(v.at(i), &text);
      inner += lenFieldSize(text.size());
    }
    return lenFieldSize(inner);
  }
  scalarText(v, &text);
  return lenFieldSize(text.size());
}

// Writes a checked value's Value message (without its own header).
void putValue(std::string* out, const ValueView& v) {
  std::string_view text;
  if (v.kind() == ValueView::Kind::kList) {
    size_t inner = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      scalarText(v.at(i), &text);
      inner += lenFieldSize(text.size());
    }
    // The header needs the total of the elements, so the list is walked once to measure and once
    // to write.
    putLenHeader(out, kValueRepeated, inner);
    for (size_t i = 0; i < v.size(); ++i) {
      scalarText(v.at(i), &text);
      putText(out, kRepeatedValues, text);
    }
    return;
  }
  scalarText(v, &text);
  putText(out, kValueSingle, text);
}

// The content of one map entry without its own header: name "a" with text "x" gives 3 + 5 = 8.
size_t entrySize(const FieldView& f) {
  return lenFieldSize(f.name.size()) + lenFieldSize(valueSize(f.value));
}

}  // namespace

Result<ReplaceRequest> ReplaceRequest::New(const Pipeline& pipeline, const StringMap& inputs) {
  if (!ValidUTF8(pipeline.name()) || !ValidUTF8(pipeline.version())) {
    return Error::New("invalid UTF-8 in pipeline name or version");
  }
  for (const auto& [name, value] : inputs) {
    if (!ValidUTF8(name) || !ValidUTF8(value)) {
      return Error::New(absl::StrCat("invalid UTF-8 in pipeline input ", util::Quote(name)));
    }
  }
  // Only the pipeline and values are set, so the prefix is a complete message to which Write can
  // append further fields.
  pipelinepb::ReplaceRecordRequest req;
  req.mutable_pipeline()->set_name(pipeline.name());
  req.mutable_pipeline()->set_version(pipeline.version());
  *req.mutable_values() = protoutil::Struct(inputs);
  std::string prefix;
  if (!req.SerializeToString(&prefix)) return Error::New("could not encode the pipeline request");
  return ReplaceRequest(std::move(prefix));
}

Status ReplaceRequest::Write(const std::optional<FieldView>& key, std::span<const FieldView> fields,
                             std::string* out) const {
  // The key, as protoutil::Single converts it.
  std::string_view key_text;
  if (key.has_value()) {
    const ValueView& v = key->value;
    // A number is refused as a key although scalarText would accept it.
    if (v.kind() != ValueView::Kind::kText && v.kind() != ValueView::Kind::kBool) {
      return Error::New(absl::StrCat("error marshalling key value: expected single value, got ", TypeName(v)));
    }
    scalarText(v, &key_text);
    if (!ValidUTF8(key_text)) {
      return Error::New(absl::StrCat("error marshalling key value: ", utf8Error(key->name)));
    }
  }

  // Every field checked before a byte is written; of several failures, the
  // one of the first field by name is reported, as for a whole record.
  const FieldView* failed = nullptr;
  std::string failure, err;
  size_t record = 0;
  for (const FieldView& f : fields) {
    size_t size = 0;
    bool ok = true;
    if (!ValidUTF8(f.name)) {
      ok = false;
      err = absl::StrCat("invalid UTF-8 in field name ", util::Quote(f.name));
    } else if (!checkValue(f.name, f.value, &size, &err)) {
      ok = false;
    }
    if (!ok) {
      // All fields are visited even after a failure, since a later one may have a smaller name.
      if (failed == nullptr || f.name < failed->name) {
        failed = &f;
        failure.swap(err);
      }
      continue;
    }
    // Adds the entry with its header: for name "a" and text "x", size is 3, the entry's content 8
    // and the sum grows by 10.
    record += lenFieldSize(lenFieldSize(f.name.size()) + lenFieldSize(size));
  }
  // Every error returns before *out is touched, so the caller's buffer keeps its old content.
  if (failed != nullptr) return Error::New(std::move(failure));

  out->clear();
  out->append(prefix_);
  if (key.has_value()) {
    // The size of the key's Value message: text "7" gives 3, and with the name "id" the whole key
    // message holds 4 + 5 = 9 bytes.
    const size_t value = lenFieldSize(key_text.size());
    putLenHeader(out, kRequestKey, lenFieldSize(key->name.size()) + lenFieldSize(value));
    putText(out, kKeyField, key->name);
    putLenHeader(out, kKeyValue, value);
    putText(out, kValueSingle, key_text);
  }
  // Written without fields too, so that the request carries an empty record and not none.
  putLenHeader(out, kRequestRecord, record);
  for (const FieldView& f : fields) {
    putLenHeader(out, kRecordValues, entrySize(f));
    putText(out, kEntryKey, f.name);
    putLenHeader(out, kEntryValue, valueSize(f.value));
    putValue(out, f.value);
  }
  return Ok();
}

}  // namespace ostcli::client
