/*
 * Turns a TokenClaim into a signed text and back. IssueToken joins the fields with newlines and
 * writes the payload and its HMAC as two base64 halves around a dot. ReadToken recomputes the HMAC
 * and parses the fields only when it matches. The key comes from TokenKey, which keeps it in the
 * store's settings, so tokens outlast a restart on the same data.
 */
#include "server/services/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "server/codes.h"

namespace ostcli::server {
namespace {

constexpr char kKeySetting[] = "interaction-token-key";

}  // namespace

Result<std::string> TokenKey(ServerState& state) {
  std::lock_guard<std::mutex> lock(state.token_mu);
  // An empty cached key means not loaded yet.
  if (!state.token_key.empty()) return state.token_key;
  std::string key;
  OSTCLI_RETURN_IF_ERROR(state.store->Run([&](store::Tx& tx) -> Status {
    OSTCLI_TRY(key, tx.Setting(kKeySetting));
    if (!key.empty()) return Ok();
    key.resize(32);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
      return Error::WithCode(kInternal, "no random bytes for the token key");
    }
    return tx.SetSetting(kKeySetting, key);
  }));
  // Cached only after the transaction has succeeded; otherwise tokens could be signed with a key
  // the store never kept.
  state.token_key = key;
  return key;
}

namespace {

std::string mac(const std::string& key, const std::string& payload) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

Error unknownToken(const std::string& token) {
  return NotFound(absl::StrCat("token ", ShortQuote(token), " not found"));
}

}  // namespace

std::string IssueToken(const std::string& key, const TokenClaim& c) {
  // The query text goes last: it is the only part that may hold the
  // separator.
  std::string payload =
      absl::StrCat("1\n", c.coll, "\n", c.rid, "\n", c.kind, "\n", c.query_id, "\n", c.sequence, "\n", c.query);
  return absl::StrCat(absl::WebSafeBase64Escape(payload), ".", absl::WebSafeBase64Escape(mac(key, payload)));
}

Result<TokenClaim> ReadToken(ServerState& state, const std::string& token) {
  // The web-safe base64 alphabet has no dot, so the first one is the boundary between payload and
  // signature.
  size_t dot = token.find('.');
  std::string payload, sig;
  if (dot == std::string::npos || !absl::WebSafeBase64Unescape(token.substr(0, dot), &payload) ||
      !absl::WebSafeBase64Unescape(token.substr(dot + 1), &sig)) {
    return unknownToken(token);
  }
  OSTCLI_TRY(std::string key, TokenKey(state));
  const std::string want = mac(key, payload);
  // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) {
    return unknownToken(token);
  }
  // Six splits give at most seven parts, so line breaks in the query text stay together in the
  // last one.
  std::vector<std::string> parts = absl::StrSplit(payload, absl::MaxSplits('\n', 6));
  TokenClaim c;
  if (parts.size() != 7 || parts[0] != "1" || !absl::SimpleAtoi(parts[1], &c.coll) ||
      !absl::SimpleAtoi(parts[2], &c.rid) || !absl::SimpleAtoi(parts[5], &c.sequence)) {
    return unknownToken(token);
  }
  c.kind = parts[3];
  c.query_id = parts[4];
  c.query = parts[6];
  return c;
}

}  // namespace ostcli::server
