#pragma once
// Reading pipeline documents from YAML. Only the first document of a
// stream is read; keys the model does not know are ignored; a null value
// leaves a member empty. A parameter binding is read in its mapping form
// or, failing that, in the legacy list form [{name, description,
// defaultValue}, ...].
//
// Errors carry the YAML reader's message with the line number a user
// counts (from 1):
//   "yaml: line 3: illegal map value"                   (malformed YAML)
//   "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"
//                                                       (wrong kinds)
// A text holding no document at all fails with ErrNoDocument() ("EOF"),
// which callers that accept an empty file turn into an empty Pipeline.
//
// Thread rule: pure functions.

#include <string_view>

#include "pipelinedoc/document.h"
#include "util/result.h"

namespace ostcli::pipelinedoc {

// The end-of-input error of a text without any document; its text is
// "EOF". Compare with Error::Is.
const Error& ErrNoDocument();

Result<Pipeline> ReadPipeline(std::string_view yaml);

}  // namespace ostcli::pipelinedoc
