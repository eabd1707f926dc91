#pragma once
// Interaction tokens: what a search hands out with each result under CLICK
// or POS_NEG tracking, and what ConsumeToken accepts back. A token carries
// the collection, the record, its kind (click, pos or neg) and the query
// text, signed with the server's key (HMAC-SHA256): a token the server did
// not issue, or one altered, is refused, and issuing one writes nothing, so
// searches stay reads.
//
// Thread rule: functions of one call; the key is loaded once under
// ServerState::token_mu.

#include <cstdint>
#include <string>

#include "server/services/call.h"
#include "util/result.h"

namespace ostcli::server {

struct TokenClaim {
  int64_t coll = 0;
  int64_t rid = 0;
  std::string kind;   // "click", "pos" or "neg"
  std::string query;  // the query text the result was found by
  std::string query_id;
  int32_t sequence = 0;
};

// The signing key, created on first use. It may write, so a search gets it
// before its read transaction starts.
Result<std::string> TokenKey(ServerState& state);
std::string IssueToken(const std::string& key, const TokenClaim& claim);
// NotFound for a token this server (with its data) never issued.
Result<TokenClaim> ReadToken(ServerState& state, const std::string& token);

}  // namespace ostcli::server
