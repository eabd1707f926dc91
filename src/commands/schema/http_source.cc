#include "commands/schema/http_source.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace ostcli::commands::schema {
namespace {

// Reason phrases for responses that carry none (HTTP/2 and later).
std::string_view statusText(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpSource::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string url;
  std::string no_proxy;  // kept alive for the transfer
  std::string buf;  // received, not yet read
  size_t pos = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string status_line;  // of the latest response, e.g. "404 Not Found"
  char error[CURL_ERROR_SIZE] = {0};

  ~State() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  static size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* s = static_cast<State*>(user);
    if (s->pos == s->buf.size()) {
      s->buf.clear();
      s->pos = 0;
    }
    s->buf.append(data, size * nmemb);
    return size * nmemb;
  }

  static size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
    auto* s = static_cast<State*>(user);
    std::string_view line(data, size * nmemb);
    if (line.substr(0, 5) == "HTTP/") {
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
        rest.remove_suffix(1);
      }
      s->status_line.assign(rest);
    }
    return size * nmemb;
  }

  // Lets the transfer run until it delivers more data or ends.
  void pump() {
    int running = 0;
    curl_multi_perform(multi, &running);
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      done = true;
      return;
    }
    if (pos == buf.size()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  Error transportError() const {
    std::string why = error[0] != '\0' ? std::string(error) : curl_easy_strerror(result);
    return Error::New("Get \"" + url + "\": " + why);
  }
};

HttpSource::HttpSource(std::unique_ptr<State> state) : s_(std::move(state)) {}
HttpSource::~HttpSource() = default;

Result<std::unique_ptr<HttpSource>> HttpSource::Get(const std::string& url) {
  globalInit();
  auto s = std::make_unique<State>();
  s->url = url;
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (s->easy == nullptr || s->multi == nullptr) {
    return Error::New("Get \"" + url + "\": could not start an HTTP transfer");
  }
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Only web URLs, also after a redirect: a download must not turn into a
  // read of a local file or another protocol.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Proxies from the environment apply as usual, except to this machine:
  // loopback addresses are always reached directly.
  s->no_proxy = "localhost,127.0.0.1,::1";
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      s->no_proxy += ",";
      s->no_proxy += v;
      break;
    }
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, s->no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_multi_add_handle(s->multi, e);

  while (!s->done && s->pos == s->buf.size()) s->pump();
  if (s->done && s->result != CURLE_OK) return s->transportError();
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    std::string status = s->status_line;
    if (status.empty() || status.find(' ') == std::string::npos) {
      status = std::to_string(code);
      std::string_view text = statusText(code);
      if (!text.empty()) status += " " + std::string(text);
    }
    return Error::New(status);
  }
  return std::unique_ptr<HttpSource>(new HttpSource(std::move(s)));
}

Result<size_t> HttpSource::Read(char* out, size_t n) {
  while (s_->pos == s_->buf.size() && !s_->done) s_->pump();
  if (s_->pos < s_->buf.size()) {
    size_t k = std::min(n, s_->buf.size() - s_->pos);
    std::memcpy(out, s_->buf.data() + s_->pos, k);
    s_->pos += k;
    return k;
  }
  if (s_->result != CURLE_OK) return s_->transportError();
  return size_t{0};
}

}  // namespace ostcli::commands::schema
