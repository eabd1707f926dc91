#pragma once
// Connection profiles and the profile store: the file
// <home>/.config/ostrel/config that keeps named profiles (project,
// collection, key id and secret, endpoint) and the name of the active one.
//
// The file is JSON: {"active":NAME,"profiles":{NAME:{"endpoint":..,
// "project":..,"collection":..,"key":..,"secret":..,"token":..}}}, written
// compact with profiles in byte order of their names. It holds key secrets,
// so it is written 0600 in a 0700 folder, and replaced atomically (a
// temporary file in the same folder, synced, then renamed over it) so that
// a failed or interrupted save never leaves a truncated store.
//
// Thread rule: a store belongs to one thread.

#include <map>
#include <string>

#include "profile/console.h"
#include "util/result.h"

namespace ostcli::profile {

struct Profile {
  std::string endpoint;    // host:port; empty means the client's default
  std::string project;     // required to build a client
  std::string collection;  // required to build a client
  std::string key;         // key id of the calling credentials
  std::string secret;      // key secret of the calling credentials
  std::string token;       // when set, no key credentials are attached

  // "project = P\ncollection = C\nendpoint = E\n". Never the key, secret or
  // token.
  std::string String() const;

  // What a client needs: "project not set", else "collection not set",
  // else no error.
  Status CheckClientSettings() const;

  bool operator==(const Profile&) const = default;
};

// The folder and file name under the home directory.
inline constexpr char kConfigPath[] = ".config/ostrel";
inline constexpr char kConfigName[] = "config";

class Store {
 public:
  std::string active;                      // empty when none is set
  std::map<std::string, Profile> profiles;  // byte order of names

  // An empty store: no active profile, no profiles.
  Store() = default;

  // Reads the store of the user's home directory ($HOME). A missing file
  // is an empty store.
  static Result<Store> Load();
  // The same for a given file path.
  static Result<Store> LoadFile(const std::string& path);
  // The store from its JSON text: the first JSON value counts, member names
  // match without regard to case, unknown members are ignored, null leaves
  // a value empty.
  static Result<Store> Parse(std::string_view json);

  // Writes the whole store to the file of the home directory.
  Status Save() const;
  // The same for a given file path (its folder is created 0700).
  Status SaveFile(const std::string& path) const;
  // The file's content.
  std::string Encode() const;

  // The profile of that name, or null.
  const Profile* Get(const std::string& name) const;

  // Makes an existing profile the active one and saves.
  // Error "no profile named [NAME]" when there is none.
  Status SetDefault(const std::string& name);

  // Asks "Delete profile. Are you sure? y/n"; on yes removes the
  // profile (clearing the active name if it was active) and saves, on
  // anything else prints "config deletion aborted" and leaves the file
  // alone. Returns whether it was deleted.
  Result<bool> Delete(const std::string& name, Console& console);
};

// <home>/.config/ostrel/config, or the error of finding the home directory.
Result<std::string> ConfigFilePath();

}  // namespace ostcli::profile
