#pragma once
// Helpers of the record steps that other code and tests share.
//
// Thread rule: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace ostcli::server {

// The conversion of convert-field for one text: false when the text is not
// a value of the type.
bool ConvertText(std::string_view type_name, const std::string& in, std::string* out);

// Lower-case words: runs of letters and digits (bytes of multi-byte UTF-8
// characters count as letters). The unit of spelling, indexing and query
// text.
std::vector<std::string> Words(std::string_view text);

}  // namespace ostcli::server
