#pragma once
// HttpSource: the body of an HTTP or HTTPS GET as a byte stream, so that
// `schema detect` reads a download the way it reads a local file: streamed,
// never held whole. Redirects are followed (at most 10), to http and https
// URLs only. A download may take as long as it needs while bytes keep
// coming, but gives up when the connection is not made in 30 s or no byte
// arrives for 60 s, with an error naming the URL.
//
// Thread rule: one thread at a time per source.

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "readers/byte_source.h"
#include "util/result.h"

namespace ostcli::commands::schema {

class HttpSource : public readers::ByteSource {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{30000};
    // Longest wait for the next byte (of the response head or body).
    std::chrono::milliseconds stall_timeout{60000};
    // Where a large download (over 8 MiB) reports its progress, a line
    // rewritten in place; null for none (the caller passes standard error
    // only when it is a terminal).
    std::ostream* progress = nullptr;
  };

  // Sends the request and waits for the final response. Errors:
  //   Get "<url>": <transport failure>
  //   Get "<url>": no data received for 60 s
  //   <code> <reason>            (any status other than 200, e.g.
  //                               "404 Not Found")
  static Result<std::unique_ptr<HttpSource>> Get(const std::string& url) { return Get(url, Options()); }
  static Result<std::unique_ptr<HttpSource>> Get(const std::string& url, const Options& options);
  ~HttpSource() override;

  Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct State;
  explicit HttpSource(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace ostcli::commands::schema
