// Atom and RSS product feeds (format gpf): the whole input is the document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "readers/byte_source.h"
#include "readers/feed_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostcli::readers;
  StringSource source(std::string(reinterpret_cast<const char*>(data), size), 4096);
  auto reader = NewFeedReader(&source);
  if (!reader.ok()) return 0;
  (void)(*reader)->Title();
  (void)(*reader)->Updated();
  ostcli::fuzz::Drain(reader->get(), false);
  return 0;
}
