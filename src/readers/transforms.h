#pragma once
// Row transforms: RowReaders that wrap another reader (and own it) to drop
// fields, rename fields, or stop after a number of rows, plus the one way
// the commands turn their option texts into them.
//
// The wrappers never change the inner reader's field lists (a header format
// shares its header between rows); they compute their own.
//
// Thread rule: a wrapper belongs to the thread that uses the reader it wraps.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "readers/row_reader.h"
#include "util/result.h"

namespace ostcli::readers {

// Old name → new name pairs, each old name once, applied in this order.
using RenameMap = std::vector<std::pair<std::string, std::string>>;

// Removes the named fields from every row (names a row lacks are ignored)
// and from Fields()/RowFields(). An empty list returns inner itself.
std::unique_ptr<RowReader> DropFields(std::unique_ptr<RowReader> inner, std::vector<std::string> names);

// For each pair in order: sets the new name to the old name's value, or to
// null when the row lacks the old name, then removes the old name. Field
// lists show new names in place of old ones. An empty map returns inner.
std::unique_ptr<RowReader> RenameFields(std::unique_ptr<RowReader> inner, RenameMap renames);

// Hands out at most n rows, then reports the end of the input (Err is the
// inner reader's). 0 returns inner itself; a negative n limits nothing.
std::unique_ptr<RowReader> LimitRows(std::unique_ptr<RowReader> inner, int64_t n);

// The same three as factory options.
Opt DropFieldsOpt(std::vector<std::string> names);
Opt RenameFieldsOpt(RenameMap renames);
Opt LimitRowsOpt(int64_t n);

// -drop-fields: every comma-separated piece, empty ones included, is a
// name; nothing is trimmed. REQUIRES: text is not empty.
std::vector<std::string> ParseDropList(std::string_view text);

// -rename-fields: comma-separated from:to pieces, nothing trimmed; a later
// piece with the same old name replaces the earlier. A piece without
// exactly one colon is the error "-rename-fields: invalid from:to pairing %q".
// REQUIRES: text is not empty.
Result<RenameMap> ParseRenameList(std::string_view text);

// The options of the commands, in their fixed order: drop (if drop_text is
// not empty), rename (if rename_text is not empty), limit (if limit > 0).
Result<std::vector<Opt>> TransformOpts(std::string_view drop_text, std::string_view rename_text,
                                       int64_t limit = 0);

}  // namespace ostcli::readers
