/*
 * Counts the collection's records by walking the whole listing of their "_id" keys and prints the
 * total.
 */
#include <cstdint>
#include <string>

#include "client/call_context.h"
#include "client/client.h"
#include "commands/common/output.h"
#include "commands/record/subcommands.h"

namespace ostcli::commands::record {

// Takes no options: whatever follows the word is ignored.
Status RunCount(CommandEnv& env, const Args&) {
  OSTCLI_TRY(client::Client * c, env.NeedClient());
  client::KeyIterator it = c->Keys(client::CallContext(), "_id");
  uint64_t n = 0;
  for (;;) {
    Result<std::optional<client::Key>> key = it.Next();
    if (!key.ok()) {
      // ErrDone marks the normal end of the listing; any other error returns without printing a
      // partial total. An empty collection gives "Total: 0".
      if (key.error().Is(client::ErrDone())) break;
      return Error::WrapWithText("Could not get key: " + key.error().Text(), key.error());
    }
    ++n;
  }
  return WriteAll(*env.out, "Total: " + std::to_string(n) + "\n", "/dev/stdout");
}

}  // namespace ostcli::commands::record
