// Training steps: they add words and phrases to the collection's spelling
// and completion vocabularies, from stored records (record post-steps) or
// from the queries users make (the query post-step).
#include "absl/strings/ascii.h"
#include "server/steps/record_steps.h"
#include "server/steps/registry.h"

namespace ostcli::server {
namespace {

namespace engine = ::ostrel::engine::v2;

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

// A completion entry: the text in lower case with blanks around it
// removed.
std::string phrase(const std::string& text) { return absl::AsciiStrToLower(absl::StripAsciiWhitespace(text)); }

Status train(StepRun& r, bool spelling) {
  const std::string model = r.params.Get("model");
  for (const std::string& item : CommaList(r.params.Get("fields"))) {
    auto [field, label] = fieldLabel(item);
    auto it = r.record->values().find(field);
    if (it == r.record->values().end()) continue;
    for (const std::string& text : textsOf(it->second)) {
      if (spelling) {
        for (const std::string& w : Words(text)) {
          OSTCLI_RETURN_IF_ERROR(r.tx.AddVocabulary(r.coll, "spelling", model, label, w));
        }
      } else {
        std::string p = phrase(text);
        if (!p.empty()) OSTCLI_RETURN_IF_ERROR(r.tx.AddVocabulary(r.coll, "completion", model, label, p));
      }
    }
  }
  return Ok();
}

Status trainSpelling(StepRun& r) { return train(r, true); }
Status trainCompletion(StepRun& r) { return train(r, false); }

// Runs inside a search, which only reads: the entry is written with the
// next write of the store (at most a moment later), never in the search's
// way.
Status trainFromQuery(StepRun& r) {
  std::string p = phrase(r.params.Get("text"));
  if (p.empty() || r.store == nullptr) return Ok();
  int64_t coll = r.coll;
  std::string model = r.params.Get("model"), label = r.params.Get("label");
  r.store->Defer([coll, model, label, p](store::Tx& tx) {
    return tx.AddVocabulary(coll, "completion", model, label, p);
  });
  return Ok();
}

}  // namespace

std::vector<StepTemplate> TrainingFamily() {
  std::vector<StepTemplate> c;
  c.push_back({
      .id = "train-spelling",
      .record = true,
      .post = true,
      .title = "Train spelling",
      .description = "Adds the words of the stored record's `fields` to the collection's spelling vocabulary, from "
                     "which index-spelling corrects query text.",
      .inputs = {{"model", "model", "string", "Name of the vocabulary to train.", "default"},
                 {"fields", "fields", "string",
                  "Comma-separated fields whose words are added, as `field` or `field:label`.", ""}},
      .run = trainSpelling,
  });
  c.push_back({
      .id = "train-autocomplete-v2",
      .record = true,
      .post = true,
      .title = "Train query completion",
      .description = "Adds the values of the stored record's `fields` to the collection's completion vocabulary, "
                     "from which autocomplete completes partial queries.",
      .inputs = {{"model", "model", "string", "Name of the vocabulary to train.", "default"},
                 {"fields", "fields", "string",
                  "Comma-separated fields whose values are added, as `field` or `field:label`.", ""}},
      .run = trainCompletion,
  });
  c.push_back({
      .id = "train-autocomplete",
      .query = true,
      .post = true,
      .title = "Learn from queries",
      .description = "Adds the query `text` to the completion vocabulary under `label`, so that completion follows "
                     "what users search for.",
      .inputs = {{"text", "q", "string", "The query text.", ""},
                 {"model", "model", "string", "Name of the vocabulary.", "default"},
                 {"label", "label", "string", "Label of the added entries.", "query"}},
      .run = trainFromQuery,
  });
  return c;
}

}  // namespace ostcli::server
