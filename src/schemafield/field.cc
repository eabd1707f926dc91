/*
 * Maps field types and modes to their texts or numbers and back; input outside the known set gives
 * an empty optional or an error, except in ModeString, which prints the number instead.
 */
#include "schemafield/field.h"

#include <array>

#include "util/go_format.h"

namespace ostcli::schemafield {
namespace {

// A type's position is its service number, so moving an entry changes both directions of the
// mapping.
constexpr std::array<std::string_view, 7> kTypes = {
    kTypeString, kTypeInteger, kTypeFloat, kTypeDouble, kTypeBoolean, kTypeTimestamp, kTypeBytes};

}  // namespace

std::optional<int> TypeNumber(std::string_view type) {
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (kTypes[i] == type) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> TypeFromNumber(int number) {
  if (number < 0 || number >= static_cast<int>(kTypes.size())) return std::nullopt;
  return kTypes[number];
}

std::string ModeString(Mode m) {
  // With no default label, compilers that check enum switches can report a mode added without a
  // text.
  switch (m) {
    case Mode::kNullable: return "NULLABLE";
    case Mode::kRequired: return "REQUIRED";
    case Mode::kUnique: return "UNIQUE";
  }
  return "<unknown mode: " + std::to_string(static_cast<unsigned>(m)) + ">";
}

Result<std::string> ModeMarshalText(Mode m) {
  switch (m) {
    case Mode::kNullable:
    case Mode::kRequired:
    case Mode::kUnique:
      return ModeString(m);
  }
  return Error::New("unknown mode: " + std::to_string(static_cast<unsigned>(m)));
}

Result<Mode> ModeUnmarshalText(std::string_view text) {
  if (text == "NULLABLE") return Mode::kNullable;
  if (text == "REQUIRED") return Mode::kRequired;
  if (text == "UNIQUE") return Mode::kUnique;
  return Error::New("could not unmarshal mode " + util::Quote(text));
}

// Gives a copy, so changing the result leaves the field's own index as it was.
std::optional<FieldIndex> Field::Index(std::string_view spec) const {
  for (const FieldIndex& idx : indexes) {
    if (idx.spec == spec) return idx;
  }
  return std::nullopt;
}

}  // namespace ostcli::schemafield
