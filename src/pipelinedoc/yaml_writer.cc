/*
 * Turns a pipeline document into a sequence of emitter calls, whose order is the order of members
 * in the output. DocumentEmitter walks the document from the top-level members down to steps,
 * parameters and constants, and its small helpers write a key together with its value or nothing
 * at all. It lives for one Write call, while the emitter it refers to stays in the YamlWriter and
 * carries the stream state from one document to the next.
 */
#include "pipelinedoc/yaml_writer.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "pipelinedoc/yaml_scalar.h"
#include "util/rfc3339.h"

namespace ostcli::pipelinedoc {
namespace {

// Map keys in the order they are written.
template <class Map>
std::vector<typename Map::const_pointer> naturalOrder(const Map& m) {
  // Holds pointers into the map, so no entry is copied; they are valid only while the map lives
  // and the entries stay in it.
  std::vector<typename Map::const_pointer> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  // A merge sort: it stays within bounds whatever the comparator does with
  // unusual keys.
  std::stable_sort(entries.begin(), entries.end(),
                   [](auto* a, auto* b) { return NaturalKeyLess(a->first, b->first); });
  return entries;
}

class DocumentEmitter {
 public:
  explicit DocumentEmitter(YamlEmitter* e) : e_(*e) {}

  void pipeline(const Pipeline& p) {
    e_.BeginDocument();
    e_.BeginMapping();
    text("type", p.type);
    text("name", p.name);
    text("version", p.version);
    text("title", p.title);
    text("description", p.description);
    if (p.create_time) {
      e_.Text("createTime");
      // Plain keeps the time stamp unquoted. Text would put it in double quotes, because it would
      // otherwise read back as another kind than text.
      e_.Plain(util::FormatRfc3339(*p.create_time));
    }
    flag("collectionDefault", p.collection_default);
    flag("defaultVersion", p.default_version);
    steps("preSteps", p.pre_steps);
    steps("postSteps", p.post_steps);
    steps("pre-steps", p.kebab_case_pre_steps);
    steps("post-steps", p.kebab_case_post_steps);
    e_.EndMapping();
    e_.EndDocument();
  }

  void legacy(const LegacyPipeline& p) {
    e_.BeginDocument();
    e_.BeginMapping();
    text("type", p.type);
    text("name", p.name);
    text("version", p.version);
    text("title", p.title);
    text("description", p.description);
    steps("pre-steps", p.pre_steps);
    steps("post-steps", p.post_steps);
    e_.EndMapping();
    e_.EndDocument();
  }

 private:
  void text(std::string_view key, const std::string& value) {
    // The check comes before the key is written: a key without its value would make the next key
    // take the value's place in the mapping.
    if (value.empty()) return;
    e_.Text(key);
    e_.Text(value);
  }

  void flag(std::string_view key, bool value) {
    if (!value) return;
    e_.Text(key);
    // Text("true") would come out as "true" in quotes, a string instead of a boolean.
    e_.Plain("true");
  }

  void strings(std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    e_.Text(key);
    e_.BeginSequence();
    for (const std::string& v : values) e_.Text(v);
    e_.EndSequence();
  }

  template <class S>
  void steps(std::string_view key, const std::vector<S>& list) {
    if (list.empty()) return;
    e_.Text(key);
    e_.BeginSequence();
    // The element type picks the step overload, so both document models share this list code.
    for (const S& s : list) step(s);
    e_.EndSequence();
  }

  template <class S>
  void stepCommon(const S& s) {
    // Written without the empty check of text(), so a step with nothing set still gives "id" with
    // an empty string, not an empty mapping.
    e_.Text("id");
    e_.Text(s.id);
    text("title", s.title);
    text("description", s.description);
  }

  void stepTail(const ConstMap& consts, const std::string& condition,
                const std::vector<std::string>& annotations) {
    if (!consts.empty()) {
      e_.Text("consts");
      e_.BeginMapping();
      for (const auto* entry : naturalOrder(consts)) {
        // A name with no values is still written, as "[]", and an empty value inside a list as "",
        // so neither is lost when the document is read back.
        e_.Text(entry->first);
        e_.BeginSequence();
        for (const ConstValue& v : entry->second) {
          e_.BeginMapping();
          e_.Text("value");
          e_.Text(v.value);
          e_.EndMapping();
        }
        e_.EndSequence();
      }
      e_.EndMapping();
    }
    text("condition", condition);
    strings("annotations", annotations);
  }

  void step(const Step& s) {
    e_.BeginMapping();
    stepCommon(s);
    if (!s.params.empty()) {
      e_.Text("params");
      e_.BeginMapping();
      for (const auto* entry : naturalOrder(s.params)) {
        const ParamBinding& b = entry->second;
        // The name goes out before the binding is looked at, so the mapping must be opened even
        // when no member follows; it then becomes "{}".
        e_.Text(entry->first);
        e_.BeginMapping();
        text("bind", b.bind);
        text("description", b.description);
        text("defaultValue", b.default_value);
        text("const", b.const_value);
        text("constant", b.constant);
        text("evaluate", b.evaluate);
        e_.EndMapping();
      }
      e_.EndMapping();
    }
    stepTail(s.consts, s.condition, s.annotations);
    e_.EndMapping();
  }

  void step(const LegacyStep& s) {
    e_.BeginMapping();
    stepCommon(s);
    if (!s.params.empty()) {
      e_.Text("params");
      e_.BeginMapping();
      for (const auto* entry : naturalOrder(s.params)) {
        e_.Text(entry->first);
        // Here a parameter name leads to a list of entries, where the other step model has a
        // single binding.
        e_.BeginSequence();
        for (const LegacyParam& p : entry->second) {
          e_.BeginMapping();
          text("name", p.name);
          text("description", p.description);
          text("defaultValue", p.default_value);
          e_.EndMapping();
        }
        e_.EndSequence();
      }
      e_.EndMapping();
    }
    stepTail(s.consts, s.condition, s.annotations);
    e_.EndMapping();
  }

  YamlEmitter& e_;
};

}  // namespace

YamlWriter::YamlWriter() : emitter_(&out_) {}

void YamlWriter::Write(const Pipeline& p) { DocumentEmitter(&emitter_).pipeline(p); }

void YamlWriter::Write(const LegacyPipeline& p) { DocumentEmitter(&emitter_).legacy(p); }

std::string YamlWriter::Take() {
  // The state of a moved-from string is unspecified, hence the clear. The emitter keeps its
  // pointer to this same buffer and is not reset, so it still knows that a document went before:
  // the next Write starts with "---" even though the buffer is empty.
  std::string text = std::move(out_);
  out_.clear();
  return text;
}

std::string ToYaml(const Pipeline& p) {
  // A fresh writer makes this the first document of its stream, so no "---" precedes it.
  YamlWriter w;
  w.Write(p);
  return w.Take();
}

std::string ToYaml(const LegacyPipeline& p) {
  YamlWriter w;
  w.Write(p);
  return w.Take();
}

}  // namespace ostcli::pipelinedoc
