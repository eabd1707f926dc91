#pragma once
// Shared helpers of the libFuzzer targets: they read the whole input, give a
// found fault a loud stop (so the fuzzer keeps the input), and reach every
// field of a row so that a bad value is touched under the sanitizers.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "readers/row.h"
#include "readers/row_reader.h"

namespace ostcli::fuzz {

// Ends the run with the message: libFuzzer saves the input as a crash.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz check failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

inline size_t Touch(const readers::Value& v) {
  size_t n = 0;
  switch (v.kind()) {
    case readers::Kind::kText:
    case readers::Kind::kNumber:
      n += v.text().size();
      break;
    case readers::Kind::kList:
      for (const readers::Value& e : v.list()) n += Touch(e);
      break;
    case readers::Kind::kObject:
      for (const readers::Member& m : v.object()) n += m.name.size() + Touch(m.value);
      break;
    default:
      break;
  }
  return n;
}

// Reads rows to the end, as import does; a reader must stop by itself.
inline void Drain(readers::RowReader* reader, bool skip_some) {
  readers::Row row;
  size_t total = 0;
  for (size_t i = 0;; ++i) {
    if (skip_some && i % 3 == 2) {
      if (!reader->Skip()) break;
      continue;
    }
    if (!reader->Row(&row)) break;
    for (const readers::Member& m : row) total += m.name.size() + Touch(m.value);
    total += reader->RowFields().size();
    (void)readers::DebugString(row);
  }
  if (Status st = reader->Err(); !st.ok()) (void)st.error().Text();
  (void)reader->Fields();
  (void)total;
}

}  // namespace ostcli::fuzz
