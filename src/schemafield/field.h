#pragma once
// The schema field model shared by detection, schema documents and the
// client: a field's name, description, value type, mode and list flag, with
// the text forms that schema documents use. Plain data; conversion to the
// service's messages lives in the client library.
//
// Thread rule: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ostcli::schemafield {

// A field's value type, held as its text. Only the seven texts below map to
// the service's types; any other text is kept as it is and refused when sent.
using Type = std::string;
inline constexpr std::string_view kTypeString = "STRING";
inline constexpr std::string_view kTypeInteger = "INTEGER";
inline constexpr std::string_view kTypeFloat = "FLOAT";
inline constexpr std::string_view kTypeDouble = "DOUBLE";
inline constexpr std::string_view kTypeBoolean = "BOOLEAN";
inline constexpr std::string_view kTypeTimestamp = "TIMESTAMP";
inline constexpr std::string_view kTypeBytes = "BYTES";

// The service's number for a type text (STRING = 0 ... BYTES = 6), or none.
std::optional<int> TypeNumber(std::string_view type);
// The type text for a service number, or none.
std::optional<std::string_view> TypeFromNumber(int number);

// A field's mode: nullable (the zero value), required or unique.
enum class Mode : uint8_t { kNullable = 0, kRequired = 1, kUnique = 2 };

// "NULLABLE", "REQUIRED", "UNIQUE"; any other number gives
// "<unknown mode: N>".
std::string ModeString(Mode m);
// The text form for a defined mode; an error for any other number.
Result<std::string> ModeMarshalText(Mode m);
// Exactly "NULLABLE", "REQUIRED" or "UNIQUE"; anything else fails with
// `could not unmarshal mode "<text>"`.
Result<Mode> ModeUnmarshalText(std::string_view text);

struct FieldIndex {
  std::string spec;
  std::string description;
};

struct Field {
  std::string name;
  std::string description;
  Type type;
  Mode mode = Mode::kNullable;
  bool repeated = false;
  std::vector<FieldIndex> indexes;

  // The first index whose spec equals spec byte for byte.
  std::optional<FieldIndex> Index(std::string_view spec) const;
};

}  // namespace ostcli::schemafield
