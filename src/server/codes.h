#pragma once
// gRPC status codes that the server's layers attach to their errors
// (Error::WithCode), so that the data layer needs no gRPC headers.
//
// Thread rule: constants.

#include <string>
#include <string_view>

#include "util/go_format.h"
#include "util/result.h"

namespace ostcli::server {

inline constexpr int kCancelled = 1;
inline constexpr int kInvalidArgument = 3;
inline constexpr int kDeadlineExceeded = 4;
inline constexpr int kNotFound = 5;
inline constexpr int kAlreadyExists = 6;
inline constexpr int kFailedPrecondition = 9;
inline constexpr int kInternal = 13;
inline constexpr int kUnauthenticated = 16;

inline Error InvalidArgument(std::string text) { return Error::WithCode(kInvalidArgument, std::move(text)); }
inline Error NotFound(std::string text) { return Error::WithCode(kNotFound, std::move(text)); }
inline Error AlreadyExists(std::string text) { return Error::WithCode(kAlreadyExists, std::move(text)); }

// Bounds of the work one search may ask for. The text of each variable of
// a search (the query text among them) is at most kMaxVariableBytes; a
// full-text match has at most kMaxQueryWords words; spelling corrects only
// words of at most kMaxCorrectedWordBytes bytes (longer ones are searched
// as they are).
inline constexpr size_t kMaxVariableBytes = 16 * 1024;
inline constexpr size_t kMaxQueryWords = 64;
inline constexpr size_t kMaxCorrectedWordBytes = 32;

// Texts from calls are echoed in error messages by at most this many bytes,
// so that a huge key or value never makes the message itself too large.
inline constexpr size_t kEchoBytes = 64;

// %q of s, cut after kEchoBytes (at a character boundary) with "..." after
// the closing quote when it was longer.
inline std::string ShortQuote(std::string_view s) {
  if (s.size() <= kEchoBytes) return util::Quote(s);
  size_t n = kEchoBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return util::Quote(s.substr(0, n)) + "...";
}

}  // namespace ostcli::server
