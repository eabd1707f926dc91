/*
 * Writes records as CSV lines, quoting a cell only when CellNeedsQuotes finds a reason in its
 * text. AppendCsvRecord adds to the caller's buffer, so several records can be gathered before a
 * write. Bytes are copied unchanged, invalid UTF-8 included.
 */
#include "commands/csv/cell.h"

#include "util/utf8.h"

namespace ostcli::commands::csv {
namespace {

// Unicode's White_Space property, as unicode.IsSpace has it.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The zero width space, U+200B, lies just past this range and is not White_Space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool CellNeedsQuotes(std::string_view cell) {
  // Returns early so that DecodeRune below has a first character to read.
  if (cell.empty()) return false;
  if (cell == "\\.") return true;
  for (char c : cell) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return isSpace(util::DecodeRune(cell, 0).rune);
}

void AppendCsvRecord(std::string* out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out->push_back(',');
    const std::string& cell = cells[i];
    if (!CellNeedsQuotes(cell)) {
      out->append(cell);
      continue;
    }
    out->push_back('"');
    for (char c : cell) {
      // Doubles an inner quote: a"b is written as "a""b".
      if (c == '"') out->push_back('"');
      out->push_back(c);
    }
    out->push_back('"');
  }
  out->push_back('\n');
}

}  // namespace ostcli::commands::csv
