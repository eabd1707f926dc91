/*
 * Builds one profile from options and answers, stores it, makes it active and saves the store.
 * Options are parsed first, and only values still empty are asked for, in a fixed order that
 * scripted input depends on. Credentials are checked before the name is asked for. The store stays
 * unchanged until the overwrite loop has settled on a name, so the earlier returns leave it as it
 * was.
 */
#include <string>
#include <vector>

#include <absl/strings/str_split.h>

#include "commands/config/config_commands.h"
#include "profile/console.h"
#include "profile/profile_store.h"
#include "util/flag_set.h"
#include "util/go_format.h"

namespace ostcli::commands::config {

using profile::CmdInput;
using profile::ConfirmInput;
using profile::Echo;

namespace {

Error notSaved(const std::string& name) {
  return Error::New("profile " + util::Quote(name) + " not saved: end of input");
}

}  // namespace

Status RunInit(CommandEnv& env, const Args& args) {
  profile::Store* store = env.store;
  profile::Console console = env.Console();
  util::FlagSet fs("init");
  std::string* endpoint = fs.String("endpoint", "", "endpoint `address`");
  std::string* project = fs.String("project", "", "project `id`");
  std::string* collection = fs.String("collection", "", "collection `name`");
  std::string* creds = fs.String("creds", "", "calling credentials `key-id,key-secret`");
  std::string* name = fs.String("profile", "", "profile `name`");
  bool* force = fs.Bool("force", false, "if true don't confirm profile overwrite");
  (void)fs.Parse(args);

  // `init NAME` names the profile. A lone option (`init -force`) is taken
  // as the option only: an option is never a sensible profile name.
  if (args.size() == 1 && !fs.Args().empty()) *name = args[0];

  std::ostream& out = *console.out;
  out << "ostcli init\n";

  // An option given with an empty value counts as not given and is asked for.
  if (project->empty()) *project = CmdInput(console, "enter a project id:");
  if (collection->empty()) *collection = CmdInput(console, "enter a collection id (optional):");
  if (endpoint->empty()) *endpoint = CmdInput(console, "specify endpoint (optional):");

  std::string key, secret;
  if (!creds->empty()) {
    // StrSplit keeps empty parts: "," gives two empty strings and passes, "a,b,c" gives three and
    // is refused, so a secret given this way cannot hold a comma.
    std::vector<std::string> parts = absl::StrSplit(*creds, ',');
    if (parts.size() != 2) return Error::New("creds: expected 'id,secret', got '" + *creds + "'");
    key = parts[0];
    secret = parts[1];
  } else {
    key = CmdInput(console, "enter your key id:");
    secret = CmdInput(console, "enter your secret:", Echo::kOff);
  }

  if (name->empty()) *name = CmdInput(console, "name this profile (optional):");

  profile::Profile p;
  p.endpoint = *endpoint;
  p.project = *project;
  p.collection = *collection;
  p.key = key;
  p.secret = secret;

  // An existing profile is replaced only when the user says so, whichever
  // name it was reached by; input that ends before an answer saves nothing.
  std::string stored_as = *name;
  // Each pass tests the name now in stored_as; a free name, the empty one included, ends the loop.
  while (!*force && store->Get(stored_as) != nullptr) {
    std::string answer = CmdInput(console, "overwrite existing " + util::Quote(stored_as) + " profile? y/n:");
    // Tested before the end of input, so a yes that is the last thing in the input still counts.
    if (ConfirmInput(answer)) break;
    if (profile::AtEndOfInput(console)) return notSaved(stored_as);
    // Kept for the error, which names the profile that was declined; the next answer overwrites
    // stored_as.
    std::string declined = stored_as;
    stored_as = CmdInput(console, "name this profile (optional):");
    // Without this check the end of input would pass for the empty name and the profile would be
    // saved under it.
    if (profile::AtEndOfInput(console)) return notSaved(declined);
  }
  store->profiles[stored_as] = std::move(p);
  store->active = stored_as;
  if (Status st = store->Save(); !st.ok()) return Error::WrapWithText("could not save config: " + st.error().Text(), st.error());

  out << "profile [" << stored_as << "] saved to ~/.config/ostrel/config (and set to default)\n";
  return Ok();
}

}  // namespace ostcli::commands::config
