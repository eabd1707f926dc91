// JSON (one array of objects) and JSON Lines input, including nesting deep
// enough to reach the readers' depth limit. The first byte picks the format
// (low bit) and the largest chunk the source hands out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "readers/byte_source.h"
#include "readers/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostcli::readers;
  if (size < 1) return 0;
  Type type = (data[0] & 1) ? Type::kJsonl : Type::kJson;
  size_t chunk = (data[0] >> 1) & 0x3f;
  if (chunk == 0) chunk = SIZE_MAX;
  StringSource source(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  auto reader = NewRowReader(&source, type);
  if (!reader.ok()) return 0;
  ostcli::fuzz::Drain(reader->get(), (data[0] & 0x80) != 0);
  return 0;
}
