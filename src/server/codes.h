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

inline constexpr int kInvalidArgument = 3;
inline constexpr int kNotFound = 5;
inline constexpr int kAlreadyExists = 6;
inline constexpr int kFailedPrecondition = 9;
inline constexpr int kInternal = 13;
inline constexpr int kUnauthenticated = 16;

inline Error InvalidArgument(std::string text) { return Error::WithCode(kInvalidArgument, std::move(text)); }
inline Error NotFound(std::string text) { return Error::WithCode(kNotFound, std::move(text)); }
inline Error AlreadyExists(std::string text) { return Error::WithCode(kAlreadyExists, std::move(text)); }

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
