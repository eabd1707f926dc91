#pragma once
// Writing pipeline documents as YAML, in the form users see in pipeline
// files: block style, the members in the order of the document model, empty
// members left out (a step's `id` always written), `params` and `consts`
// keys in natural order, `{}` for a binding with nothing set, and `---`
// before every document but the first of a stream. No end marker.
//
// Thread rule: a YamlWriter belongs to one thread; the functions are pure.

#include <string>

#include "pipelinedoc/document.h"
#include "pipelinedoc/yaml_emitter.h"

namespace ostcli::pipelinedoc {

// A stream of documents being written. Text() is the stream so far; Take()
// hands it over and empties the buffer, so that a caller can write each
// document to a file as it is made while the "---" separators stay right.
class YamlWriter {
 public:
  YamlWriter();
  void Write(const Pipeline& p);
  void Write(const LegacyPipeline& p);
  const std::string& Text() const { return out_; }
  std::string Take();

 private:
  std::string out_;
  YamlEmitter emitter_;
};

// One document on its own.
std::string ToYaml(const Pipeline& p);
std::string ToYaml(const LegacyPipeline& p);

}  // namespace ostcli::pipelinedoc
