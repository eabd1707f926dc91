/*
 * Turns option text, random bytes or a saved file into an id and secret pair, and checks a call's
 * authorization text against the pairs in a ring. Given and saved ids pass the same test, since a
 * blank ends the id both in the key file and in the authorization text. A generated key is written
 * to disk before it is returned, so that the next start finds the same one.
 */
#include "server/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "absl/strings/str_cat.h"
#include "util/go_format.h"
#include "util/os_error.h"

namespace ostcli::server {
namespace {

// Seen as a string_view, the terminating zero is left out, which gives the 64 characters that
// randomText needs.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Result<std::string> randomText(size_t n, std::string_view alphabet) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Error::New("could not draw random bytes");
  }
  std::string out;
  out.reserve(n);
  // Alphabets of 16 and 64 characters divide 256: no bias.
  for (unsigned char b : bytes) out += alphabet[b % alphabet.size()];
  return out;
}

// Bytes from 0x80 up pass. The loop variable is unsigned because, as negative chars, they would
// compare below the blank and be refused.
bool validId(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<AccessKey> ParseKeyOption(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Error::New("invalid -key value: want ID:SECRET");
  }
  // "a:b:c" gives id "a" and secret "b:c"; ":b" gives an empty id, which validId refuses.
  AccessKey key{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (!validId(key.id)) {
    return Error::New(absl::StrCat("invalid -key id ", util::Quote(key.id),
                                   ": want a non-empty id without blanks or colons"));
  }
  if (key.secret.empty()) return Error::New(absl::StrCat("invalid -key value for id ", key.id, ": empty secret"));
  return key;
}

Result<AccessKey> GenerateKey() {
  OSTCLI_TRY(std::string id, randomText(8, "0123456789abcdef"));
  OSTCLI_TRY(std::string secret, randomText(43, kUrlAlphabet));
  return AccessKey{absl::StrCat("local-", id), std::move(secret)};
}

Result<AccessKey> LoadOrCreateKey(const std::string& dir) {
  const std::string path = absl::StrCat(dir, "/key");
  {
    std::ifstream in(path);
    if (in) {
      // Saved profiles hold this key: a file that does not read back is
      // reported, never replaced by a new key that would lock them out.
      // Its content stays out of the message, since it holds the secret.
      std::string id, secret, extra;
      // The file must hold exactly two words: a missing secret or a third word counts as damage.
      if ((in >> id >> secret) && validId(id) && !(in >> extra)) {
        ::chmod(path.c_str(), 0600);
        return AccessKey{id, secret};
      }
      if (in.bad()) return util::PathError("read", path, errno);
      return Error::New(absl::StrCat("key file ", path,
                                     " is damaged (want \"ID SECRET\"): restore it, or remove it to generate a new "
                                     "key (saved profiles must then use the new one)"));
    }
    // Only a file that does not exist leads to a new key. After a permission error, for one, there
    // may be a key to keep.
    if (errno != ENOENT) return util::PathError("open", path, errno);
  }
  OSTCLI_TRY(AccessKey key, GenerateKey());
  const std::string tmp = absl::StrCat(path, ".tmp");
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New(absl::StrCat("could not write key file ", tmp, ": ", std::strerror(errno)));
  std::string text = absl::StrCat(key.id, " ", key.secret, "\n");
  // fchmod sets the mode whatever the umask is, and fsync puts the content on disk before the
  // rename makes it the key file.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  int saved = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // ok still being true means that the rename failed, so its errno is the one to report.
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    return Error::New(absl::StrCat("could not write key file ", path, ": ", std::strerror(saved)));
  }
  return key;
}

bool KeyRing::Accepts(std::string_view authorization) const {
  constexpr std::string_view kPrefix = "keysecret ";
  if (authorization.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = authorization.substr(kPrefix.size());
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view id = rest.substr(0, space);
  std::string_view secret = rest.substr(space + 1);
  bool accepted = false;
  // Keys with the same id are all tried, so several secrets can be valid for one id.
  for (const AccessKey& k : keys_) {
    if (k.id != id) continue;
    // Constant time in the secret's content; the length is not secret.
    if (k.secret.size() == secret.size() && CRYPTO_memcmp(k.secret.data(), secret.data(), secret.size()) == 0) {
      accepted = true;
    }
  }
  return accepted;
}

}  // namespace ostcli::server
