#pragma once
// Access keys of ostrel-local: the keys given with -key ID:SECRET, or one
// random key generated on first start and kept in the data folder. There is
// no built-in key, and secrets are never logged.
//
// Thread rule: a KeyRing is filled before serving starts and only read
// afterwards, from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ostcli::server {

struct AccessKey {
  std::string id;
  std::string secret;
};

// "ID:SECRET", split at the first colon. The id must be non-empty and hold
// no blank, colon or control character (it travels between blanks in the
// "authorization" metadata); the secret must be non-empty.
Result<AccessKey> ParseKeyOption(std::string_view text);

// A fresh key: id "local-" and 8 random hex digits, secret 43 random
// URL-safe characters (256 bits).
Result<AccessKey> GenerateKey();

// The generated key of a data folder: read from dir/key when it is there,
// else generated and written (mode 0600, atomically). A key file that is
// there but unreadable or damaged is an error, never replaced.
Result<AccessKey> LoadOrCreateKey(const std::string& dir);

class KeyRing {
 public:
  void Add(AccessKey key) { keys_.push_back(std::move(key)); }
  // True when authorization is "keysecret ID SECRET" of an accepted key.
  // Secrets are compared in constant time.
  bool Accepts(std::string_view authorization) const;
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<AccessKey> keys_;
};

}  // namespace ostcli::server
