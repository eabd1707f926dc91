#pragma once
// A block-style YAML emitter for the pipeline documents: the layout of a
// classic YAML 1.1 emitter with two-space indentation and line width 80.
// Lists under a mapping key start their "- " items at the key's column,
// a mapping inside a list item continues after "- ", empty collections are
// written "{}" / "[]", long plain and double-quoted texts fold at blanks
// past column 80, and every document after the first starts with "---".
//
// The caller sends events in document order: a mapping's entries are a key
// (Text) followed by its value. Only scalars may be keys.
//
// Thread rule: one emitter belongs to one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostcli::pipelinedoc {

class YamlEmitter {
 public:
  // Appends to *out, which must outlive the emitter.
  explicit YamlEmitter(std::string* out);

  void BeginDocument();
  void EndDocument();
  void BeginMapping();
  void EndMapping();
  void BeginSequence();
  void EndSequence();
  // A text scalar, in the style ChooseScalarStyle gives; a byte string that
  // is not UTF-8 is written as !!binary (base64).
  void Text(std::string_view s);
  // A scalar written plain exactly as given (booleans, time stamps).
  // REQUIRES: s is non-empty and reads back as intended when plain.
  void Plain(std::string_view s);

 private:
  struct Frame {
    bool mapping;
    bool in_mapping_context;  // the collection is the value of a mapping key
    bool first = true;
    bool value_next = false;  // mapping: the next node is a value
    bool simple_key = true;   // mapping: the key just written was simple
  };
  enum class Style { kText, kPlain };

  // Writes what comes before a node (the parent's "- ", ":" or "? ") and
  // says whether the node is a simple key and whether it is a mapping value.
  void beginNode(bool is_scalar, std::string_view key_text, bool* simple_key,
                 bool* mapping_context);
  void endNode();
  void scalar(std::string_view s, Style style);

  void increaseIndent(bool flow, bool indentless);
  void popIndent();
  void put(char c);
  void putBreak();
  void writeRaw(std::string_view s, size_t* i);  // one character at *i
  void writeBreak(std::string_view s, size_t* i);
  void writeIndent();
  void writeIndicator(std::string_view indicator, bool need_whitespace, bool is_whitespace,
                      bool is_indention);
  void writePlain(std::string_view s, bool allow_breaks);
  void writeSingleQuoted(std::string_view s, bool allow_breaks);
  void writeDoubleQuoted(std::string_view s, bool allow_breaks);
  void writeLiteral(std::string_view s);

  std::string* out_;
  int64_t column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
  int indent_ = -1;
  std::vector<int> indents_;
  std::vector<Frame> frames_;
  int documents_ = 0;
};

}  // namespace ostcli::pipelinedoc
