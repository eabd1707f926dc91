// The local service's filter expressions (set-filter, filter-boost query
// steps), which come from stored pipelines and query variables: parse, then
// match against a small record and bind variables, as a search does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "server/steps/filter_expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostcli::server;
  auto expr = FilterExpr::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!expr.ok()) return 0;
  Variables vars = {{"q", "shoe"}, {"min", "10"}, {"when", "2024-01-02T03:04:05Z"}};
  FilterExpr::FieldValues record = [](std::string_view field) -> std::vector<std::string> {
    if (field == "price") return {"12.5", "-3", "1e400"};
    if (field == "title") return {"Red Shoe", ""};
    if (field == "in_stock") return {"true"};
    if (field == "updated") return {"2024-01-02T03:04:05Z"};
    return {};
  };
  (void)expr->Matches(record, vars);
  (void)expr->Bind(vars);
  return 0;
}
