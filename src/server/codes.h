#pragma once
// gRPC status codes that the server's layers attach to their errors
// (Error::WithCode), so that the data layer needs no gRPC headers.
//
// Thread rule: constants.

#include <string>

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

}  // namespace ostcli::server
