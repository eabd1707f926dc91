// The option parser, with options of each kind as the commands define
// them. The input is the argument list, arguments split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "util/flag_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostcli::util::FlagSet;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::ostringstream out;
  FlagSet fs("fuzz", FlagSet::OnError::kContinue);
  fs.SetOutput(&out);
  std::string* file = fs.String("file", "", "path to input `file`");
  std::string* format = fs.String("format", "csv", "input format");
  bool* force = fs.Bool("force", false, "don't ask");
  int64_t* workers = fs.Int("workers", 8, "`N` workers");
  int64_t* limit = fs.Int("limit-rows", 0, "read `N` rows");
  auto st = fs.Parse(args);
  if (st.ok()) {
    (void)fs.Args();
    (void)fs.IsSet("file");
    (void)(file->size() + format->size() + *force + *workers + *limit);
  } else {
    (void)st.error().Text();
  }
  fs.PrintDefaults();
  return 0;
}
