// The profile store file (~/.config/ostrel/config), which a user may edit
// or a crash may have damaged: parse, and what is saved from a parsed store
// must parse to the same store.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "profile/profile_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostcli::profile;
  auto store = Store::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!store.ok()) return 0;
  std::string text = store->Encode();
  auto again = Store::Parse(text);
  if (!again.ok()) ostcli::fuzz::Fail("saved store does not parse", again.error().Text() + "\n" + text);
  if (again->active != store->active || again->profiles != store->profiles)
    ostcli::fuzz::Fail("store changes when saved and read back", text + "\n---\n" + again->Encode());
  for (const auto& [name, profile] : store->profiles) {
    (void)profile.String();
    (void)profile.CheckClientSettings();
  }
  return 0;
}
