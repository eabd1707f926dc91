// The one adapter to yaml-cpp: every yaml-cpp exception stops here.
#include "pipelinedoc/yaml_reader.h"

#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "pipelinedoc/timestamp.h"
#include "pipelinedoc/yaml_scalar.h"
#include "util/rfc3339.h"
#include "yaml-cpp/yaml.h"

namespace ostcli::pipelinedoc {
namespace {

// yaml-cpp reports an explicit tag such as !!bool in its expanded form, so tags are compared in
// the long form and tagOf turns this prefix back into "!!" for messages.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
const std::string kBinaryTag = "tag:yaml.org,2002:binary";
const std::string kBoolTag = "tag:yaml.org,2002:bool";
const std::string kTimestampTag = "tag:yaml.org,2002:timestamp";

// yaml-cpp counts lines from 0, while messages count from 1.
int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// yaml-cpp gives an untagged plain scalar the tag "?" and an untagged quoted one "!". That
// difference is what lets flag and time treat true and "true" differently.
bool isPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// The short tag of a node for messages: "!!str", "!!seq", "!!map", ...
std::string tagOf(const YAML::Node& n) {
  // The node's kind decides before its tag does, so a list or mapping with a tag of its own is
  // still named by its kind.
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Null: return "!!null";
    default: break;
  }
  const std::string& tag = n.Tag();
  if (tag == "!" || tag.empty()) return "!!str";
  // A plain scalar has no tag of its own, so its text is resolved: 42 is reported as !!int, step
  // as !!str.
  if (tag == "?") return std::string(KindTag(ResolvePlain(n.Scalar())));
  if (std::string_view(tag).substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
    return absl::StrCat("!!", tag.substr(kCoreTagPrefix.size()));
  }
  return tag;
}

// How many scalars, bindings and steps one reading may decode. Without
// aliases a document cannot reach it; with aliases a small file could
// otherwise expand into billions of values.
struct Budget {
  int64_t left;
  // With left at 1, the first call brings it to 0 and succeeds, and the next brings it to -1 and
  // fails. A negative value stays behind as the mark of an overrun, which ReadPipeline tests at
  // the end.
  bool spend() { return --left >= 0; }
};

// Collects the kind mismatches of one decoding, as lines of the message.
class Decoder {
 public:
  // The nested decoders made in binding and legacyBinding get the same budget, so trying a second
  // form does not start the count afresh.
  explicit Decoder(Budget* budget) : budget_(budget) {}

  bool failed() const { return !errors_.empty(); }
  Error error() const {
    return Error::New(absl::StrCat("yaml: unmarshal errors:\n  ", absl::StrJoin(errors_, "\n  ")));
  }
  const std::optional<Error>& fatal() const { return fatal_; }

  // Records the error and lets decoding go on, so that one reading can report several mismatches.
  // A scalar longer than 10 bytes is cut to its first 7: "sometimes maybe" is shown as
  // `sometim...`.
  void mismatch(const YAML::Node& n, std::string_view into) {
    std::string value;
    if (n.IsScalar()) {
      const std::string& s = n.Scalar();
      value = s.size() > 10 ? absl::StrCat(" `", s.substr(0, 7), "...`") : absl::StrCat(" `", s, "`");
    }
    errors_.push_back(absl::StrCat("line ", lineOf(n), ": cannot unmarshal ", tagOf(n), value,
                                   " into ", std::string(into)));
  }

  // Takes any scalar by its source text, whatever kind it would resolve to, so an unquoted version
  // 1.10 stays "1.10". Once the budget is spent, *out is left as it was, which does no harm
  // because ReadPipeline then refuses the whole document.
  void text(const YAML::Node& n, std::string* out) {
    if (!budget_->spend()) return;
    if (n.IsNull()) {
      out->clear();
      return;
    }
    if (!n.IsScalar()) {
      mismatch(n, "string");
      return;
    }
    if (n.Tag() == kBinaryTag) {
      std::string compact;
      // Base64 in a block scalar is usually wrapped over several lines, so breaks and spaces are
      // dropped before decoding.
      for (char c : n.Scalar()) {
        if (c != '\n' && c != '\r' && c != ' ') compact += c;
      }
      if (!absl::Base64Unescape(compact, out)) mismatch(n, "string");
      return;
    }
    *out = n.Scalar();
  }

  void flag(const YAML::Node& n, bool* out) {
    if (n.IsNull()) {
      *out = false;
      return;
    }
    const std::string& s = n.IsScalar() ? n.Scalar() : std::string();
    // A quoted scalar has the tag "!" and falls through to the mismatch, even when its text is one
    // of the words below.
    if (n.IsScalar() && (isPlain(n) || n.Tag() == kBoolTag)) {
      static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true",
                                                   "True", "TRUE", "on", "On", "ON"};
      static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "false",
                                                    "False", "FALSE", "off", "Off", "OFF"};
      for (std::string_view t : kTrue) {
        if (s == t) {
          *out = true;
          return;
        }
      }
      for (std::string_view f : kFalse) {
        if (s == f) {
          *out = false;
          return;
        }
      }
    }
    mismatch(n, "bool");
  }

  void time(const YAML::Node& n, std::optional<Timestamp>* out) {
    if (n.IsNull()) {
      out->reset();
      return;
    }
    if (!n.IsScalar()) {
      mismatch(n, "time.Time");
      return;
    }
    // An unquoted or !!timestamp value may use the looser YAML 1.1 forms, such as "2024-03-05
    // 14:07:09". Any other scalar, a quoted one included, must be RFC 3339.
    std::optional<Timestamp> t = isPlain(n) || n.Tag() == kTimestampTag
                                     ? ParseYamlTimestamp(n.Scalar(), TimestampForms::kYaml11)
                                     : util::ParseRfc3339(n.Scalar());
    if (!t) {
      mismatch(n, "time.Time");
      return;
    }
    *out = t;
  }

  void strings(const YAML::Node& n, std::vector<std::string>* out) {
    // Clearing first makes a repeated key replace the earlier list instead of adding to it.
    out->clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      mismatch(n, "[]string");
      return;
    }
    for (const YAML::Node& item : n) {
      std::string s;
      text(item, &s);
      out->push_back(std::move(s));
    }
  }

  void constValues(const YAML::Node& n, std::vector<ConstValue>* out) {
    out->clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      mismatch(n, "[]ConstValue");
      return;
    }
    // A null item or a mapping without "value" still adds an empty ConstValue, so the later items
    // keep their positions.
    for (const YAML::Node& item : n) {
      ConstValue v;
      if (item.IsMap()) {
        for (const auto& kv : item) {
          if (keyText(kv.first) == "value") text(kv.second, &v.value);
        }
      } else if (!item.IsNull()) {
        mismatch(item, "ConstValue");
      }
      out->push_back(std::move(v));
    }
  }

  void consts(const YAML::Node& n, ConstMap* out) {
    out->clear();
    if (n.IsNull()) return;
    if (!n.IsMap()) {
      mismatch(n, "map[string][]ConstValue");
      return;
    }
    for (const auto& kv : n) {
      std::string key;
      text(kv.first, &key);
      constValues(kv.second, &(*out)[key]);
    }
  }

  // The two forms of a binding. A binding that fits neither stops the
  // whole reading with the error of the mapping form.
  void binding(const YAML::Node& n, ParamBinding* out) {
    *out = ParamBinding{};
    if (!budget_->spend()) return;
    if (n.IsNull()) return;
    // The mapping form is tried with a decoder of its own, so its errors stay apart from errors_
    // until it is known whether the list form fits.
    Decoder as_map(budget_);
    if (n.IsMap()) {
      std::string const_value, constant;
      for (const auto& kv : n) {
        std::string key = keyText(kv.first);
        if (key == "bind") as_map.text(kv.second, &out->bind);
        else if (key == "description") as_map.text(kv.second, &out->description);
        else if (key == "defaultValue") as_map.text(kv.second, &out->default_value);
        else if (key == "const") as_map.text(kv.second, &const_value);
        else if (key == "constant") as_map.text(kv.second, &constant);
      }
      // The two names are settled after the loop, so the order of the keys does not matter: a
      // non-empty "constant" wins over "const", and an empty one leaves the value of "const" in
      // place.
      if (!const_value.empty()) out->constant = const_value;
      if (!constant.empty()) out->constant = constant;
      if (!as_map.failed()) return;
    } else {
      // This message is used only if the list form fails as well.
      as_map.mismatch(n, "ParamBinding");
    }
    *out = ParamBinding{};
    // A mapping that got this far has already failed and goes straight to the error. The resets
    // before and after this line drop members that a failed attempt had filled in.
    if (n.IsSequence() && legacyBinding(n, out)) return;
    *out = ParamBinding{};
    // Only the first failing binding is kept. ReadPipeline reports it in preference to the
    // mismatches collected in errors_.
    if (!fatal_) fatal_ = as_map.error();
  }

  void params(const YAML::Node& n, ParamMap* out) {
    out->clear();
    if (n.IsNull()) return;
    if (!n.IsMap()) {
      mismatch(n, "map[string]ParamBinding");
      return;
    }
    // A repeated parameter name reaches the same map entry, which binding resets before filling,
    // so nothing of the earlier binding remains.
    for (const auto& kv : n) {
      std::string key;
      text(kv.first, &key);
      binding(kv.second, &(*out)[key]);
    }
  }

  void step(const YAML::Node& n, Step* out) {
    *out = Step{};
    if (!budget_->spend()) return;
    // A null list item stays in the list as an empty step, because steps has already appended it.
    if (n.IsNull()) return;
    if (!n.IsMap()) {
      mismatch(n, "Step");
      return;
    }
    for (const auto& kv : n) {
      std::string key = keyText(kv.first);
      const YAML::Node& v = kv.second;
      if (key == "id") text(v, &out->id);
      else if (key == "title") text(v, &out->title);
      else if (key == "description") text(v, &out->description);
      else if (key == "params") params(v, &out->params);
      else if (key == "consts") consts(v, &out->consts);
      else if (key == "condition") text(v, &out->condition);
      else if (key == "annotations") strings(v, &out->annotations);
    }
  }

  void steps(const YAML::Node& n, std::vector<Step>* out) {
    out->clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      mismatch(n, "[]Step");
      return;
    }
    for (const YAML::Node& item : n) {
      out->emplace_back();
      step(item, &out->back());
    }
  }

  void pipeline(const YAML::Node& n, Pipeline* out) {
    // A null root, as in "---" or "~", leaves *out untouched, which gives an empty Pipeline for
    // the fresh one ReadPipeline passes in.
    if (n.IsNull()) return;
    if (!n.IsMap()) {
      mismatch(n, "Pipeline");
      return;
    }
    for (const auto& kv : n) {
      std::string key = keyText(kv.first);
      const YAML::Node& v = kv.second;
      if (key == "type") text(v, &out->type);
      else if (key == "name") text(v, &out->name);
      else if (key == "version") text(v, &out->version);
      else if (key == "title") text(v, &out->title);
      else if (key == "description") text(v, &out->description);
      else if (key == "createTime") time(v, &out->create_time);
      else if (key == "collectionDefault") flag(v, &out->collection_default);
      else if (key == "defaultVersion") flag(v, &out->default_version);
      else if (key == "preSteps") steps(v, &out->pre_steps);
      else if (key == "postSteps") steps(v, &out->post_steps);
      else if (key == "pre-steps") steps(v, &out->kebab_case_pre_steps);
      else if (key == "post-steps") steps(v, &out->kebab_case_post_steps);
    }
  }

 private:
  // The text of a key of a record mapping; keys that are not scalars match
  // no member.
  static std::string keyText(const YAML::Node& k) { return k.IsScalar() ? k.Scalar() : std::string(); }

  // The legacy list form: entries fill, in order, what is still empty.
  bool legacyBinding(const YAML::Node& n, ParamBinding* out) {
    // Errors collected here only decide the result. Their text is dropped, since binding reports
    // the error of the mapping form.
    Decoder as_list(budget_);
    for (const YAML::Node& item : n) {
      if (item.IsNull()) continue;
      if (!item.IsMap()) {
        as_list.mismatch(item, "LegacyParam");
        continue;
      }
      LegacyParam p;
      for (const auto& kv : item) {
        std::string key = keyText(kv.first);
        if (key == "name") as_list.text(kv.second, &p.name);
        else if (key == "description") as_list.text(kv.second, &p.description);
        else if (key == "defaultValue") as_list.text(kv.second, &p.default_value);
      }
      // The first non-empty value wins for each member. The entries {name: q}, {name: r,
      // description: d}, {defaultValue: x} give bind "q", description "d" and default value "x".
      if (out->bind.empty()) out->bind = p.name;
      if (out->description.empty()) out->description = p.description;
      if (out->default_value.empty()) out->default_value = p.default_value;
    }
    return !as_list.failed();
  }

  std::vector<std::string> errors_;
  Budget* budget_;
  std::optional<Error> fatal_;
};

Error syntaxError(const YAML::Exception& e) {
  // Without a position there is no line to name. The bare msg is used because what() would add
  // yaml-cpp's own position text.
  if (e.mark.is_null()) return Error::New(absl::StrCat("yaml: ", e.msg));
  return Error::New(absl::StrCat("yaml: line ", e.mark.line + 1, ": ", e.msg));
}

}  // namespace

const Error& ErrNoDocument() {
  // Allocated once and never destroyed, so the reference stays valid even while other statics are
  // torn down at exit.
  static const Error* const kErr = new Error(Error::New("EOF"));
  return *kErr;
}

Result<Pipeline> ReadPipeline(std::string_view yaml) {
  try {
    std::string text(yaml);
    {
      // YAML::Load returns a null node both for an empty stream and for a document holding "~".
      // Only the parser can tell them apart, and it gets its own stream because it consumes what
      // it reads.
      std::istringstream probe(text);
      YAML::Parser parser(probe);
      if (!parser) return ErrNoDocument();
    }
    std::istringstream in(text);
    YAML::Node root = YAML::Load(in);
    Pipeline p;
    // The allowance grows with the text: 1,000 bytes may decode 10 * 1,000 + 10,000 = 20,000
    // counted values.
    Budget budget{10 * static_cast<int64_t>(text.size()) + 10000};
    Decoder d(&budget);
    d.pipeline(root, &p);
    // The overrun is checked first, because text, binding and step stop filling values in after it
    // and the result may be incomplete. The error of a failed binding comes next, then the
    // collected mismatches.
    if (budget.left < 0) return Error::New("yaml: document contains excessive aliasing");
    if (d.fatal()) return *d.fatal();
    if (d.failed()) return d.error();
    return p;
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::exception, so this handler has to come first or the line
    // number would be lost.
    return syntaxError(e);
  } catch (const std::exception& e) {
    return Error::New(absl::StrCat("yaml: ", e.what()));
  }
}

}  // namespace ostcli::pipelinedoc
