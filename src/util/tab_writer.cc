#include "util/tab_writer.h"

#include <cerrno>
#include <cstring>

namespace ostcli::util {
namespace {

int runeCount(std::string_view s) {
  // Every byte that does not continue a sequence starts a rune; bad bytes
  // count one each, as utf8.RuneCount does for the text we lay out.
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

TabWriter::TabWriter(std::ostream* out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : out_(out), minwidth_(minwidth), tabwidth_(tabwidth), padding_(padding), padchar_(padchar), flags_(flags) {
  if (padchar == '\t') flags_ &= ~kAlignRight;  // tab padding enforces left alignment
  reset();
}

void TabWriter::reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  end_char_ = 0;
  lines_.clear();
  widths_.clear();
  addLine(true);
}

void TabWriter::addLine(bool) { lines_.emplace_back(); }

void TabWriter::updateWidth() {
  cell_.width += runeCount(std::string_view(buf_).substr(pos_));
  pos_ = static_cast<int>(buf_.size());
}

void TabWriter::startEscape(char ch) {
  switch (ch) {
    case kEscape: end_char_ = kEscape; break;
    case '<': end_char_ = '>'; break;
    case '&': end_char_ = ';'; break;
  }
}

void TabWriter::endEscape() {
  switch (end_char_) {
    case kEscape:
      updateWidth();
      if ((flags_ & kStripEscape) == 0) cell_.width -= 2;  // the escape bytes take no room
      break;
    case '>':  // a tag takes no room
      break;
    case ';':  // an entity is one character
      cell_.width++;
      break;
  }
  pos_ = static_cast<int>(buf_.size());
  end_char_ = 0;
}

int TabWriter::terminateCell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell{};
  return static_cast<int>(lines_.back().size());
}

void TabWriter::writePadding(int textw, int cellw, bool use_tabs) {
  if (padchar_ == '\t' || use_tabs) {
    if (tabwidth_ == 0) return;  // tabs have no width: no padding possible
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    int n = cellw - textw;
    out_buf_.append((n + tabwidth_ - 1) / tabwidth_, '\t');
    return;
  }
  if (cellw > textw) out_buf_.append(cellw - textw, padchar_);
}

int TabWriter::writeLines(int pos, int line0, int line1) {
  for (int i = line0; i < line1; ++i) {
    const std::vector<Cell>& line = lines_[i];
    bool use_tabs = (flags_ & kTabIndent) != 0;
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (j > 0 && (flags_ & kDebug)) emit("|");
      bool has_width = j < widths_.size();
      if (c.size == 0) {
        if (has_width) writePadding(c.width, widths_[j], use_tabs);
      } else {
        use_tabs = false;
        if ((flags_ & kAlignRight) == 0) {
          emit(std::string_view(buf_).substr(pos, c.size));
          pos += c.size;
          if (has_width) writePadding(c.width, widths_[j], false);
        } else {
          if (has_width) writePadding(c.width, widths_[j], false);
          emit(std::string_view(buf_).substr(pos, c.size));
          pos += c.size;
        }
      }
    }
    if (i + 1 == static_cast<int>(lines_.size())) {
      // The last line has no line break yet: write what it holds so far.
      emit(std::string_view(buf_).substr(pos, cell_.size));
      pos += cell_.size;
    } else {
      emit("\n");
    }
  }
  return pos;
}

int TabWriter::format(int pos, int line0, int line1) {
  const size_t column = widths_.size();
  for (int row = line0; row < line1; ++row) {
    if (column + 1 >= lines_[row].size()) continue;
    // This line has a cell in this column: print the lines above, then
    // find the block of lines that share the column and its width.
    pos = writeLines(pos, line0, row);
    line0 = row;
    int width = minwidth_;
    bool discardable = true;
    for (; row < line1; ++row) {
      const std::vector<Cell>& line = lines_[row];
      if (column + 1 >= line.size()) break;
      const Cell& c = line[column];
      width = std::max(width, c.width + padding_);
      if (c.width > 0 || c.htab) discardable = false;
    }
    if (discardable && (flags_ & kDiscardEmptyColumns)) width = 0;
    widths_.push_back(width);
    pos = format(pos, line0, row);
    widths_.pop_back();
    line0 = row;
  }
  return writeLines(pos, line0, line1);
}

void TabWriter::flushLines() {
  if (cell_.size > 0) {
    if (end_char_ != 0) endEscape();  // an unfinished escape ends here
    terminateCell(false);
  }
  format(0, 0, static_cast<int>(lines_.size()));
  reset();
  if (!out_buf_.empty()) {
    out_->write(out_buf_.data(), static_cast<std::streamsize>(out_buf_.size()));
    if (!*out_) failed_ = true;
    out_buf_.clear();
  }
}

void TabWriter::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (end_char_ == 0) {
      switch (ch) {
        case '\t': case '\v': case '\n': case '\f': {
          buf_.append(text.substr(n, i - n));
          cell_.size += static_cast<int>(i - n);
          updateWidth();
          n = i + 1;
          int ncells = terminateCell(ch == '\t');
          if (ch == '\n' || ch == '\f') {
            addLine(ch == '\f');
            // A line of one cell cannot change the layout of what follows
            // (the last cell is never part of a column): let it out.
            if (ch == '\f' || ncells == 1) {
              flushLines();
              if (ch == '\f' && (flags_ & kDebug)) {
                out_->write("---\n", 4);
                if (!*out_) failed_ = true;
              }
            }
          }
          break;
        }
        case kEscape:
          buf_.append(text.substr(n, i - n));
          cell_.size += static_cast<int>(i - n);
          updateWidth();
          n = i;
          if (flags_ & kStripEscape) ++n;
          startEscape(kEscape);
          break;
        case '<': case '&':
          if (flags_ & kFilterHTML) {
            buf_.append(text.substr(n, i - n));
            cell_.size += static_cast<int>(i - n);
            updateWidth();
            n = i;
            startEscape(ch);
          }
          break;
      }
    } else if (ch == end_char_) {
      size_t j = i + 1;
      if (ch == kEscape && (flags_ & kStripEscape)) j = i;
      buf_.append(text.substr(n, j - n));
      cell_.size += static_cast<int>(j - n);
      n = i + 1;
      endEscape();
    }
  }
  buf_.append(text.substr(n));
  cell_.size += static_cast<int>(text.size() - n);
}

Status TabWriter::Flush() {
  flushLines();
  out_->flush();
  if (failed_ || !*out_) {
    int e = errno;
    failed_ = false;
    out_->clear();
    return Error::New(std::string("could not write output: ") + (e ? std::strerror(e) : "write failed"));
  }
  return Ok();
}

}  // namespace ostcli::util
