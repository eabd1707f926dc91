#include "detect/matchers.h"

#include <rapidjson/reader.h>

#include "detect/text_rules.h"
#include "schemafield/field.h"

namespace ostcli::detect {
namespace {

using readers::Kind;
using readers::Value;

// Which element kinds every element of a list text admits. A null element
// is admitted by every kind; an empty list by all of them.
struct ElementKinds {
  bool boolean = true;
  bool time = true;
  bool integer = true;
  bool float32 = true;
  bool float64 = true;
  bool string = true;  // only JSON lists: comma lists never make a list of text

  bool any() const { return boolean || time || integer || float32 || float64 || string; }
  void none() { boolean = time = integer = float32 = float64 = string = false; }
};

// Reads a JSON array and narrows the element kinds. Stops early once no
// kind is left, since the text is then rejected whatever follows.
class JsonListHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonListHandler> {
 public:
  explicit JsonListHandler(ElementKinds* kinds) : k_(kinds) {}

  bool Null() { return true; }
  bool Bool(bool) {
    k_->time = k_->integer = k_->float32 = k_->float64 = k_->string = false;
    return k_->any();
  }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    std::string_view text(s, len);
    k_->boolean = k_->time = k_->string = false;
    // JSON number syntax has no '+' and no leading zeros, so the integer
    // text rule is exactly "no fraction, no exponent, within 64 bits".
    if (k_->integer) k_->integer = IsIntegerText(text);
    if (k_->float64) {
      FloatWidth w = FloatTextWidth(text);
      k_->float32 = k_->float32 && w == FloatWidth::k32;
      k_->float64 = w != FloatWidth::kNone;
    } else {
      k_->float32 = false;
    }
    return k_->any();
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    k_->boolean = k_->integer = k_->float32 = k_->float64 = false;
    if (k_->time) k_->time = IsRfc3339Text(std::string_view(s, len));
    return k_->any();
  }
  bool StartArray() {
    if (depth_++ == 0) return true;
    k_->none();  // nested lists are no element kind
    return false;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartObject() {
    k_->none();
    return false;
  }
  // Unreachable with numbers read as text; kept for the handler concept.
  bool Default() { return false; }

 private:
  ElementKinds* k_;
  int depth_ = 0;
};

// REQUIRES: s starts with '[' and ends with ']'.
ElementKinds jsonListKinds(std::string_view s) {
  ElementKinds kinds;
  JsonListHandler handler(&kinds);
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(s.data(), s.size());
  rapidjson::ParseResult ok = reader.Parse<rapidjson::kParseNumbersAsStringsFlag |
                                           rapidjson::kParseIterativeFlag>(ms, handler);
  if (!ok) kinds.none();
  return kinds;
}

// REQUIRES: s holds at least one comma. Empty pieces fail every kind.
ElementKinds commaListKinds(std::string_view s) {
  ElementKinds kinds;
  kinds.string = false;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view piece = s.substr(0, comma);
    if (kinds.boolean) kinds.boolean = IsBooleanText(piece);
    if (kinds.integer) kinds.integer = IsIntegerText(piece);
    if (kinds.float64) {
      FloatWidth w = FloatTextWidth(piece);
      kinds.float32 = kinds.float32 && w == FloatWidth::k32;
      kinds.float64 = w != FloatWidth::kNone;
    }
    if (kinds.time) kinds.time = IsTimestampText(piece);
    if (!kinds.any() || comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return kinds;
}

// The element kinds of a text under the repeated text rule: a JSON array
// when bracketed, otherwise a comma list of at least two pieces.
ElementKinds repeatedTextKinds(std::string_view s) {
  if (!s.empty() && s.front() == '[' && s.back() == ']') return jsonListKinds(s);
  ElementKinds kinds;
  if (s.find(',') == std::string_view::npos) {
    kinds.none();
    return kinds;
  }
  return commaListKinds(s);
}

bool isBracketed(std::string_view s) { return !s.empty() && s.front() == '[' && s.back() == ']'; }

template <class Pred>
bool allElements(const Value& v, Pred pred) {
  for (const Value& e : v.list()) {
    if (!pred(e)) return false;
  }
  return true;
}

bool matchInteger(const Value& v) { return v.is_text() && IsIntegerText(v.text()); }
bool matchFloat(const Value& v) {
  return v.is_text() && FloatTextWidth(v.text()) == FloatWidth::k32;
}
bool matchDouble(const Value& v) {
  return v.is_text() && FloatTextWidth(v.text()) != FloatWidth::kNone;
}
bool matchBoolean(const Value& v) {
  return v.kind() == Kind::kBool || (v.is_text() && IsBooleanText(v.text()));
}
bool matchTime(const Value& v) { return v.is_text() && IsTimestampText(v.text()); }
bool matchString(const Value& v) { return v.is_text(); }

bool matchIntegerRepeated(const Value& v) {
  if (v.kind() == Kind::kList) {
    return allElements(v, [](const Value& e) { return e.is_text() && IsIntegerText(e.text()); });
  }
  return v.is_text() && repeatedTextKinds(v.text()).integer;
}
bool matchFloatRepeated(const Value& v) {
  return v.is_text() && repeatedTextKinds(v.text()).float32;
}
bool matchDoubleRepeated(const Value& v) {
  return v.is_text() && repeatedTextKinds(v.text()).float64;
}
bool matchBooleanRepeated(const Value& v) {
  if (v.kind() == Kind::kList) {
    return allElements(v, [](const Value& e) { return e.kind() == Kind::kBool; });
  }
  return v.is_text() && repeatedTextKinds(v.text()).boolean;
}
bool matchTimeRepeated(const Value& v) {
  return v.is_text() && repeatedTextKinds(v.text()).time;
}
bool matchStringRepeated(const Value& v) {
  if (v.kind() == Kind::kList) return allElements(v, [](const Value& e) { return e.is_text(); });
  return v.is_text() && isBracketed(v.text()) && jsonListKinds(v.text()).string;
}

}  // namespace

// Ids follow the trial order of DefaultTypes.
constinit const Type Integer(matchInteger, schemafield::kTypeInteger, false, "integer", 0);
constinit const Type Float(matchFloat, schemafield::kTypeFloat, false, "float", 1);
constinit const Type Double(matchDouble, schemafield::kTypeDouble, false, "double", 2);
constinit const Type Boolean(matchBoolean, schemafield::kTypeBoolean, false, "boolean", 3);
constinit const Type Time(matchTime, schemafield::kTypeTimestamp, false, "timestamp", 4);
constinit const Type BooleanRepeated(matchBooleanRepeated, schemafield::kTypeBoolean, true,
                                     "[]boolean", 5);
constinit const Type TimeRepeated(matchTimeRepeated, schemafield::kTypeTimestamp, true,
                                  "[]timestamp", 6);
constinit const Type IntegerRepeated(matchIntegerRepeated, schemafield::kTypeInteger, true,
                                     "[]int", 7);
constinit const Type FloatRepeated(matchFloatRepeated, schemafield::kTypeFloat, true, "[]float",
                                   8);
constinit const Type DoubleRepeated(matchDoubleRepeated, schemafield::kTypeDouble, true,
                                    "[]double", 9);
constinit const Type StringRepeated(matchStringRepeated, schemafield::kTypeString, true,
                                    "[]string", 10);
constinit const Type String(matchString, schemafield::kTypeString, false, "string", 11);

constinit const std::array<const Type*, kTypeCount> DefaultTypes = {
    &Integer,         &Float,         &Double,          &Boolean,
    &Time,            &BooleanRepeated, &TimeRepeated,  &IntegerRepeated,
    &FloatRepeated,   &DoubleRepeated,  &StringRepeated, &String,
};

const Type* Classify(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return &Boolean;
    case Kind::kList: {
      bool all_bool = true, all_int = true, all_text = true;
      for (const Value& e : v.list()) {
        if (e.kind() == Kind::kBool) {
          all_int = all_text = false;
        } else if (e.is_text()) {
          all_bool = false;
          if (all_int) all_int = IsIntegerText(e.text());
        } else {
          return nullptr;
        }
      }
      if (all_bool) return &BooleanRepeated;
      if (all_int) return &IntegerRepeated;
      if (all_text) return &StringRepeated;
      return nullptr;
    }
    case Kind::kText:
      return ClassifyText(v.text());
    default:
      return nullptr;
  }
}

const Type* ClassifyText(std::string_view s) {
  // Words are most of the text of any file. A first letter that begins no
  // number word (inf, nan), no boolean (t, f, true, false, ...) and no
  // weekday (every named timestamp form starts with one) leaves only
  // string: a comma list it begins fails every list kind with its first
  // piece, and a JSON list would begin with '['.
  switch (s[0] | 0x20) {  // ASCII letters in lower case; nothing else maps to one
    case 'a': case 'b': case 'c': case 'd': case 'e': case 'g': case 'h': case 'j': case 'k':
    case 'l': case 'o': case 'p': case 'q': case 'r': case 'u': case 'v': case 'x': case 'y':
    case 'z':
      return &String;
    default:
      break;
  }
  if (IsIntegerText(s)) return &Integer;
  switch (FloatTextWidth(s)) {
    case FloatWidth::k32:
      return &Float;
    case FloatWidth::k64:
      return &Double;
    case FloatWidth::kNone:
      break;
  }
  if (IsBooleanText(s)) return &Boolean;
  if (IsTimestampText(s)) return &Time;
  ElementKinds k = repeatedTextKinds(s);
  if (k.boolean) return &BooleanRepeated;
  if (k.time) return &TimeRepeated;
  if (k.integer) return &IntegerRepeated;
  if (k.float32) return &FloatRepeated;
  if (k.float64) return &DoubleRepeated;
  if (k.string) return &StringRepeated;
  return &String;
}

const Type* GroupedType::Resolve(TypeSet observed) const {
  if (observed.empty()) return nullptr;
  uint16_t members = 0;
  const Type* widest = nullptr;
  for (const Type* m : members_) {
    members |= static_cast<uint16_t>(1u << m->Id());
    if (observed.Contains(m)) widest = m;
  }
  if ((observed.bits() & ~members) != 0) return nullptr;
  return widest;
}

const Type* GroupedTypes::Resolve(TypeSet observed) const {
  for (const GroupedType& g : groups_) {
    if (const Type* t = g.Resolve(observed)) return t;
  }
  return nullptr;
}

const GroupedTypes& PromoteTypes() {
  static const GroupedTypes* kGroups = new GroupedTypes{
      {&Integer, &Float, &Double, &String},
      {&IntegerRepeated, &FloatRepeated, &DoubleRepeated, &StringRepeated},
      {&Integer, &IntegerRepeated, &String},
      {&Float, &FloatRepeated, &String},
      {&String, &StringRepeated},
      {&Time, &TimeRepeated, &String},
      {&Boolean, &BooleanRepeated, &String},
  };
  return *kGroups;
}

}  // namespace ostcli::detect
