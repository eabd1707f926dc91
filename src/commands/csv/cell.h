#pragma once
// One cell of the CSV that `csv export` writes: comma-separated, a line feed
// after each record, quoting only where a reader needs it.
//
// Thread rule: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace ostcli::commands::csv {

// Whether cell must be quoted: it is not empty and holds a comma, a double
// quote, a carriage return or a line feed, or begins with Unicode white
// space, or is exactly `\.` (which some loaders read as the end of data).
bool CellNeedsQuotes(std::string_view cell);

// Appends the cells joined by commas and a line feed; a cell that needs
// quotes is enclosed in double quotes with inner ones doubled, line breaks
// kept as they are.
void AppendCsvRecord(std::string* out, const std::vector<std::string>& cells);

}  // namespace ostcli::commands::csv
