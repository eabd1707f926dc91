/*
 * Checks how an HTTP GET source behaves when the peer falls silent and when a download is large
 * enough to show progress. Each test starts a loopback server on its own thread that reads one
 * request, sends a canned reply and then holds the connection without closing it. The client side
 * fetches that server's URL with a 300 ms stall timeout, so silence turns into an error quickly.
 * Progress goes to a string stream, where the text can be compared.
 */
#include "commands/schema/http_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ostcli::commands::schema {
namespace {

// A one-connection HTTP server on loopback that answers with reply and then
// keeps the connection open, silent, until it is destroyed.
class SilentServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back for Url(). Listening begins before the thread starts, so a client can connect before
  // accept runs.
  explicit SilentServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      for (size_t off = 0; off < reply_.size();) {
        ssize_t n = ::write(c, reply_.data() + off, reply_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      while (!stop_) ::usleep(10000);
      ::close(c);
    });
  }
  // The flag ends the 10 ms sleep loop and the shutdown wakes a thread still blocked in accept, so
  // the join can return.
  ~SilentServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/data.csv"; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// 300 ms is not a whole number of seconds, so the error text gives it in ms.
HttpSource::Options quick() {
  HttpSource::Options o;
  o.stall_timeout = std::chrono::milliseconds(300);
  return o;
}

// A server that accepts and then sends nothing used to be waited on
// forever: now the wait for the next byte is bounded, before the response
// and in the middle of the body, and the error names the URL.
TEST(HttpSource, GivesUpWhenNoByteComes) {
  SilentServer silent("");
  Result<std::unique_ptr<HttpSource>> got = HttpSource::Get(silent.Url(), quick());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "Get \"" + silent.Url() + "\": no data received for 300 ms");

  // Four of the promised 100 bytes arrive, so the transfer stays open: the first Read returns them
  // and the second runs into the timeout.
  SilentServer half("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\na,b\n");
  Result<std::unique_ptr<HttpSource>> body = HttpSource::Get(half.Url(), quick());
  ASSERT_TRUE(body.ok()) << body.error().Text();
  char buf[100];
  Result<size_t> n = (*body)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "a,b\n");
  Result<size_t> stalled = (*body)->Read(buf, sizeof buf);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().Text(), "Get \"" + half.Url() + "\": no data received for 300 ms");
}

TEST(HttpSource, LargeDownloadsReportProgress) {
  // 9 << 20 is 9437184 bytes, over the 8 MiB mark, and is shown as 9.4 MB.
  const std::string body(9 << 20, 'x');
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: ";
  reply.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  SilentServer server(reply);
  std::ostringstream progress;
  HttpSource::Options options = quick();
  options.progress = &progress;
  {
    // The inner scope destroys the source, which ends the progress line if the transfer has not
    // done so already.
    Result<std::unique_ptr<HttpSource>> got = HttpSource::Get(server.Url(), options);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::string all;
    char buf[65536];
    while (all.size() < body.size()) {
      Result<size_t> n = (*got)->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().Text();
      ASSERT_GT(*n, 0u);
      all.append(buf, *n);
    }
    EXPECT_EQ(all, body);
  }
  const std::string text = progress.str();
  std::string head = "\r";
  head.append(server.Url()).append(": ");
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find("9.4 of 9.4 MB"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  // A small download says nothing.
  SilentServer small("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\na,b\n");
  std::ostringstream quiet;
  options.progress = &quiet;
  { ASSERT_TRUE(HttpSource::Get(small.Url(), options).ok()); }
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace ostcli::commands::schema
