// The schema document (schema put -file, pipeline generation): decode, and
// what is written from a decoded document must decode to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "schemafield/schema_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostcli::schemafield;
  auto doc = DecodeSchemaDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  std::string text = EncodeSchemaDocument(*doc);
  auto again = DecodeSchemaDocument(text);
  if (!again.ok()) ostcli::fuzz::Fail("written schema document does not decode", again.error().Text() + "\n" + text);
  std::string text2 = EncodeSchemaDocument(*again);
  if (text2 != text) ostcli::fuzz::Fail("schema document changes on a second round", text + "\n---\n" + text2);
  return 0;
}
