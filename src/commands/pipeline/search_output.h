#pragma once
// The printing of search results shared by `pipeline query` and
// `pipeline experiment`: a table (the default) or JSON.
//
// Thread rule: called on the main thread.

#include <cstdint>
#include <ostream>
#include <string>

#include "client/pipeline.h"
#include "util/result.h"

namespace ostcli::commands::pipeline {

// Go's text of a duration: "1.5s", "2m3s", "12.345ms", "150µs", "0s".
std::string DurationText(int64_t nanos);

// The results and output variables in format "json" or "table"; any other
// format is refused ("invalid -format value: %q, expecting json or table")
// before anything is written. Writing failures are returned.
Status PrintSearchResults(std::ostream& out, const std::string& format,
                          const client::SearchOutcome& outcome);

// Checks a -format value as PrintSearchResults does, so that a command can
// refuse it before calling the service.
Status CheckFormat(const std::string& format);

// The JSON form alone: {"Outputs": {...}, "Results": {...}} with two-space
// indentation and a final newline. Percentile aggregates are keyed by their
// points in Go's shortest number text, in ascending order of the points.
// NaN and infinite numbers fail ("json: unsupported value: NaN").
Result<std::string> SearchResultsJSON(const client::SearchOutcome& outcome);

// The table form alone.
std::string SearchResultsTable(const client::SearchOutcome& outcome);

}  // namespace ostcli::commands::pipeline
