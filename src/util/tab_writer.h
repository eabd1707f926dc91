#pragma once
// Elastic tab stops, as Go's text/tabwriter lays them out: text is cut into
// cells at tabs ('\t', or '\v' for a cell that does not end a column) and
// lines at '\n' or '\f'; the cells of a column block (adjacent lines that
// have a cell in that column) are padded to the widest cell plus padding,
// and at least minwidth. The last cell of a line is not part of a column.
// Output is held until Flush, except that a line of a single cell lets the
// lines before it out (it cannot change their layout), and '\f' flushes.
//
//   util::TabWriter w(&std::cout, 10, 4, 3, ' ', 0);
//   w.Write("NAME\tVERSION\n");
//   w.Printf("%s\t%s\n", name, version);
//   OSTCLI_RETURN_IF_ERROR(w.Flush());
//
// Thread rule: a writer belongs to one thread.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <absl/strings/str_format.h>

#include "util/result.h"

namespace ostcli::util {

class TabWriter {
 public:
  // Flags, as in text/tabwriter.
  static constexpr unsigned kFilterHTML = 1 << 0;   // HTML tags have width 0, entities 1
  static constexpr unsigned kStripEscape = 1 << 1;  // drop the 0xff escape bytes
  static constexpr unsigned kAlignRight = 1 << 2;   // pad cells on the left
  static constexpr unsigned kDiscardEmptyColumns = 1 << 3;
  static constexpr unsigned kTabIndent = 1 << 4;  // leading empty cells padded with tabs
  static constexpr unsigned kDebug = 1 << 5;      // '|' between columns
  // Text between two of these bytes is one cell fragment, tabs included.
  static constexpr char kEscape = '\xff';

  // REQUIRES: minwidth, tabwidth, padding >= 0; out outlives the writer.
  TabWriter(std::ostream* out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags);

  // Adds text. A write failure of an early flushed part is kept and
  // reported by Flush.
  void Write(std::string_view text);
  template <typename... Args>
  void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
    Write(absl::StrFormat(format, args...));
  }

  // Lays out and writes everything held, then flushes the stream. Returns
  // the error when the stream failed to take the text.
  Status Flush();

 private:
  struct Cell {
    int size = 0;   // bytes
    int width = 0;  // runes
    bool htab = false;
  };

  void reset();
  void addLine(bool flushed);
  void updateWidth();
  void startEscape(char ch);
  void endEscape();
  int terminateCell(bool htab);
  void flushLines();
  int format(int pos, int line0, int line1);
  int writeLines(int pos, int line0, int line1);
  void writePadding(int textw, int cellw, bool use_tabs);
  void emit(std::string_view s) { out_buf_.append(s); }

  std::ostream* out_;
  int minwidth_, tabwidth_, padding_;
  char padchar_;
  unsigned flags_;

  std::string buf_;  // cell text without tabs and line breaks
  int pos_ = 0;      // position in buf_ up to which cell_.width is counted
  Cell cell_;        // the cell being filled
  char end_char_ = 0;  // end of the escaped section being read, or 0
  std::vector<std::vector<Cell>> lines_;
  std::vector<int> widths_;
  std::string out_buf_;  // laid-out text not yet handed to out_
  bool failed_ = false;
};

}  // namespace ostcli::util
