// CSV, TSV and pipe input through the reader factory, as record import and
// schema detect read them. The first byte picks the format (low two bits)
// and the largest chunk the source hands out (the rest), so that every
// buffer boundary of the readers gets crossed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "readers/byte_source.h"
#include "readers/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostcli::readers;
  if (size < 1) return 0;
  static const Type kTypes[] = {Type::kCsv, Type::kTsv, Type::kPipe, Type::kCsv};
  Type type = kTypes[data[0] & 3];
  size_t chunk = data[0] >> 2;
  if (chunk == 0) chunk = SIZE_MAX;
  StringSource source(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  auto reader = NewRowReader(&source, type);
  if (!reader.ok()) return 0;
  ostcli::fuzz::Drain(reader->get(), (data[0] & 0x80) != 0);
  return 0;
}
