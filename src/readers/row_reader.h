#pragma once
// RowReader: the one interface through which record import and schema
// detection read data files (CSV, TSV, pipe, JSON, JSON Lines, Atom/RSS
// feeds), one row at a time, plus Opt, the wrapper form of the transforms.
//
// Use:
//
//   readers::Row row;                    // reused: keeps its storage
//   while (reader->Row(&row)) { ... }    // until the first false
//   Status st = reader->Err();           // once: ok = the input ended
//
// Contract, binding on every reader and wrapper:
//  1. Call Row (or Skip) until it returns false, then Err once. An ok
//     status means the input ended normally; an error means reading stopped
//     there. Rows returned before stay valid (they are the caller's).
//  2. After false, call neither Row nor Skip again.
//  3. The Row filled by Row() belongs to the caller: the reader never keeps
//     a pointer to it and never touches it again after returning. The caller
//     may change it, move it out to another thread, or pass it back for the
//     next row (its old content is replaced, its storage reused). Values are
//     copies, never views into the reader's buffers.
//  4. Err reports the first error met (the pipe reader: that of its most
//     recent failing call; callers that stop at the first false see the
//     same). Reaching the end of the input is not an error.
//  5. A reader belongs to one thread at a time; it is not safe for
//     concurrent use.
//
// Thread rule: one thread at a time per reader.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readers/row.h"
#include "util/result.h"

namespace ostcli::readers {

class RowReader {
 public:
  virtual ~RowReader() = default;

  // The error that ended reading, or ok.
  virtual Status Err() const = 0;

  // The header names for CSV, TSV and pipe input, in column order (repeats
  // included); empty for JSON, JSON Lines and feeds. Wrappers return the
  // names as they change them.
  virtual std::vector<std::string> Fields() const = 0;

  // Fills *row with the next row and returns true; returns false (and
  // leaves *row empty) at the end of the input or on an error.
  // REQUIRES: row != nullptr; no earlier call returned false.
  virtual bool Row(readers::Row* row) = 0;

  // The field names that belong to the row last returned by Row(): the
  // header for CSV/TSV/pipe (also naming fields absent from the row), the
  // entry's element names in document order for feeds (repeats included),
  // empty for JSON and JSON Lines. Valid until the next Row or Skip call.
  // Kept apart from Row() so that callers that don't need it pay nothing.
  virtual const std::vector<std::string>& RowFields() const = 0;

  // Passes over one row without building it: true if a row was passed, false
  // exactly where Row would have returned false.
  virtual bool Skip() = 0;
};

// An option of the reader factory: takes a reader, returns a reader (usually
// a wrapper owning the one it receives). See transforms.h.
using Opt = std::function<std::unique_ptr<RowReader>(std::unique_ptr<RowReader>)>;

}  // namespace ostcli::readers
