#pragma once
// HttpSource: the body of an HTTP or HTTPS GET as a byte stream, so that
// `schema detect` reads a download the way it reads a local file: streamed,
// never held whole. Redirects are followed (at most 10), to http and https
// URLs only; there is no time limit.
//
// Thread rule: one thread at a time per source.

#include <memory>
#include <string>

#include "readers/byte_source.h"
#include "util/result.h"

namespace ostcli::commands::schema {

class HttpSource : public readers::ByteSource {
 public:
  // Sends the request and waits for the final response. Errors:
  //   Get "<url>": <transport failure>
  //   <code> <reason>            (any status other than 200, e.g.
  //                               "404 Not Found")
  static Result<std::unique_ptr<HttpSource>> Get(const std::string& url);
  ~HttpSource() override;

  Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct State;
  explicit HttpSource(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace ostcli::commands::schema
