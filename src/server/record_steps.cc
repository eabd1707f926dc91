/*
 * Runs the pre-steps or post-steps of a record pipeline on one record: a step may set a variable,
 * rewrite or drop fields, or add text fields and vocabulary through the transaction. Steps run in
 * stored order and share the variables and the record, so each sees what the ones before it did.
 * The first error ends the run and leaves the earlier changes in place, so undoing them is up to
 * the caller. Text conversion works on plain strings, apart from the record.
 */
#include "server/record_steps.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "server/catalogue.h"
#include "server/codes.h"
#include "server/condition.h"
#include "server/field_values.h"
#include "server/pipeline_def.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

namespace engine = ::ostrel::engine::v2;

// Splitting an empty text would give one empty item, so it is handled first. Other empty items
// stay and blanks are not trimmed: "a,, b" gives "a", "" and " b".
std::vector<std::string> commaList(const std::string& s) {
  if (s.empty()) return {};
  return absl::StrSplit(s, ',');
}

// "field" or "field:label" (label defaults to the field's name).
std::pair<std::string, std::string> fieldLabel(const std::string& item) {
  size_t colon = item.find(':');
  if (colon == std::string::npos) return {item, item};
  return {item.substr(0, colon), item.substr(colon + 1)};
}

std::vector<std::string> textsOf(const engine::Value& v) {
  if (v.value_case() == engine::Value::kSingle) return {v.single()};
  if (v.value_case() == engine::Value::kRepeated) return {v.repeated().values().begin(), v.repeated().values().end()};
  return {};
}

// Lower-case words: runs of letters and digits (bytes of multi-byte UTF-8
// characters count as letters).
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The unsigned type matters: isalnum and tolower are undefined for most negative values. "Don't
  // stop" gives "don", "t" and "stop".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) {
      cur += static_cast<char>(std::tolower(c));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

Status convertField(const StepParams& params, engine::Record* record) {
  const std::string field = params.Get("field");
  const std::string type = params.Get("typeName");
  const std::string repeated_text = params.Get("repeated");
  auto repeated = ParseBooleanText(repeated_text);
  if (!repeated) {
    return InvalidArgument(absl::StrCat("convert-field: repeated ", util::Quote(repeated_text), " is not a boolean"));
  }
  auto it = record->mutable_values()->find(field);
  if (it == record->mutable_values()->end()) return Ok();
  engine::Value& v = it->second;
  auto convert = [&](std::string* s) -> Status {
    std::string out;
    if (!ConvertText(type, *s, &out)) {
      return InvalidArgument(absl::StrCat("convert-field: field ", util::Quote(field), ": value ", util::Quote(*s),
                                          " is not a valid ", type));
    }
    *s = std::move(out);
    return Ok();
  };
  // ConvertText copies the text for a type it does not know, so unknown names must be stopped
  // here, before convert runs.
  if (type != "STRING" && type != "INTEGER" && type != "FLOAT" && type != "DOUBLE" && type != "BOOLEAN" &&
      type != "TIMESTAMP" && type != "BYTES") {
    return InvalidArgument(absl::StrCat("convert-field: unknown typeName ", util::Quote(type)));
  }
  if (v.value_case() == engine::Value::kSingle) {
    OSTCLI_RETURN_IF_ERROR(convert(v.mutable_single()));
    if (*repeated) {
      // The two forms share a oneof: mutable_repeated clears the single text, so it is moved out
      // first.
      std::string s = std::move(*v.mutable_single());
      v.mutable_repeated()->add_values(std::move(s));
    }
  } else if (v.value_case() == engine::Value::kRepeated) {
    // A list stays a list even when repeated is false. Values are converted in place, so a bad one
    // leaves those before it already converted.
    for (std::string& s : *v.mutable_repeated()->mutable_values()) OSTCLI_RETURN_IF_ERROR(convert(&s));
  }
  return Ok();
}

void allowFields(const StepParams& params, engine::Record* record) {
  std::vector<std::string> list = commaList(params.Get("fields"));
  std::set<std::string, std::less<>> allowed(list.begin(), list.end());
  allowed.insert("_id");
  auto& values = *record->mutable_values();
  for (auto it = values.begin(); it != values.end();) {
    if (!allowed.contains(it->first)) {
      // The iterator moves on before the erase, which makes the erased position invalid.
      values.erase(it++);
    } else {
      ++it;
    }
  }
}

// " Red Shoes " adds "red" and "shoes" for spelling, but the one phrase "red shoes" for
// completion. The label, not the field's name, goes into the vocabulary: with "title:name", the
// texts of title are stored under name.
Status train(store::Tx& tx, int64_t coll, const StepParams& params, const engine::Record& record, bool spelling) {
  const std::string model = params.Get("model");
  for (const std::string& item : commaList(params.Get("fields"))) {
    auto [field, label] = fieldLabel(item);
    auto it = record.values().find(field);
    if (it == record.values().end()) continue;
    for (const std::string& text : textsOf(it->second)) {
      if (spelling) {
        for (const std::string& w : words(text)) {
          OSTCLI_RETURN_IF_ERROR(tx.AddVocabulary(coll, "spelling", model, label, w));
        }
      } else {
        std::string phrase = absl::AsciiStrToLower(absl::StripAsciiWhitespace(text));
        if (!phrase.empty()) OSTCLI_RETURN_IF_ERROR(tx.AddVocabulary(coll, "completion", model, label, phrase));
      }
    }
  }
  return Ok();
}

}  // namespace

// When the result is false, out is left as it was.
bool ConvertText(std::string_view type, const std::string& in, std::string* out) {
  if (type == "TIMESTAMP") {
    auto t = ParseTimestampText(in);
    if (!t) return false;
    *out = FormatRfc3339(*t);
    return true;
  }
  if (type == "INTEGER") {
    // Integer texts take this path to stay exact: through a double, digits of values beyond 2^53
    // could be lost.
    if (IsIntegerText(in)) {
      *out = std::to_string(std::strtoll(in.c_str(), nullptr, 10));
      return true;
    }
    if (!IsFloatText(in, 64)) return false;
    double d = std::strtod(in.c_str(), nullptr);
    // "1e3" becomes "1000" and "2.5" is refused. The limit of 9.2e18 lies just below 2^63, about
    // 9.22e18, so the cast cannot overflow; "9223372036854775808" fails here.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return false;
    *out = std::to_string(static_cast<long long>(d));
    return true;
  }
  if (type == "FLOAT" || type == "DOUBLE") {
    int bits = type == "FLOAT" ? 32 : 64;
    if (!IsFloatText(in, bits)) return false;
    *out = util::FormatFloat(std::strtod(in.c_str(), nullptr), bits);
    return true;
  }
  if (type == "BOOLEAN") {
    auto b = ParseBooleanText(in);
    if (!b) return false;
    *out = *b ? "true" : "false";
    return true;
  }
  *out = in;
  return true;
}

Status RunRecordSteps(store::Tx& tx, int64_t coll, const ::ostrel::pipeline::v2::Pipeline& p,
                      ::ostrel::pipeline::v2::StepType group, Variables* vars, engine::Record* record) {
  for (const auto& g : p.steps()) {
    if (g.step_type() != group) continue;
    for (const auto& step : g.steps()) {
      const StepTemplate* t = FindTemplate(PipelineKind::kRecord, step.identifier());
      if (t == nullptr) {
        // Checked when the pipeline was created; a catalogue that lost a
        // template must not run a pipeline half-way.
        return InvalidArgument(absl::StrCat("unknown step template ", util::Quote(step.identifier())));
      }
      OSTCLI_TRY(Condition cond, Condition::Parse(step.condition()));
      // Tested when the step's turn comes, so a set-param-value step can switch later steps on or
      // off.
      if (!cond.Holds(*vars)) continue;
      StepParams params(*t, step, *vars);
      const std::string& id = step.identifier();
      // A template without a branch in this chain does nothing and gives no error, so a new one
      // needs its branch here.
      if (id == "set-param-value") {
        const std::string* fixed = params.Constant("param");
        std::string target = fixed ? *fixed : params.VariableName("param");
        std::string value = params.Get("value");
        (*vars)[target] = std::move(value);
      } else if (id == "convert-field") {
        OSTCLI_RETURN_IF_ERROR(convertField(params, record));
      } else if (id == "allow-fields") {
        allowFields(params, record);
      } else if (id == "create-indexes") {
        for (const std::string& f : commaList(params.Get("fields"))) {
          if (!f.empty()) OSTCLI_RETURN_IF_ERROR(tx.AddTextField(coll, f));
        }
      } else if (id == "train-spelling") {
        OSTCLI_RETURN_IF_ERROR(train(tx, coll, params, *record, true));
      } else if (id == "train-autocomplete-v2") {
        OSTCLI_RETURN_IF_ERROR(train(tx, coll, params, *record, false));
      }
    }
  }
  return Ok();
}

}  // namespace ostcli::server
