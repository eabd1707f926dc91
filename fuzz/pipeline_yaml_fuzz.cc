// Pipeline YAML (pipeline create/update -file): read, write, read again;
// the second reading must give the same document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "pipelinedoc/yaml_reader.h"
#include "pipelinedoc/yaml_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostcli::pipelinedoc;
  auto p = ReadPipeline(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p.ok()) return 0;
  std::string yaml = ToYaml(*p);
  auto again = ReadPipeline(yaml);
  if (!again.ok()) ostcli::fuzz::Fail("written pipeline does not read back", again.error().Text() + "\n" + yaml);
  if (!(*again == *p)) ostcli::fuzz::Fail("pipeline changes when written and read back", yaml + "\n---\n" + ToYaml(*again));
  return 0;
}
