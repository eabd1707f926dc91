#include "commands/schema/http_source.h"

// The calls below go through function pointers (see curlApi), which the
// type-checking macros of curl.h would get in the way of.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/shared_library.h"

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

// libcurl is opened on the first download rather than linked: linked, it
// and the thirty-odd libraries it needs would be loaded at every start of
// the program, also by commands that never fetch anything.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

CurlApi g_curl;

// Opens libcurl and initialises it, once per process.
const Status& loadCurl() {
  static const Status loaded = [] {
    using util::Bind;
    Status st = util::LoadSymbols(
        "libcurl.so.4",
        {Bind("curl_global_init", g_curl.global_init), Bind("curl_easy_init", g_curl.easy_init),
         Bind("curl_easy_setopt", g_curl.easy_setopt), Bind("curl_easy_getinfo", g_curl.easy_getinfo),
         Bind("curl_easy_strerror", g_curl.easy_strerror), Bind("curl_easy_cleanup", g_curl.easy_cleanup),
         Bind("curl_multi_init", g_curl.multi_init), Bind("curl_multi_add_handle", g_curl.multi_add_handle),
         Bind("curl_multi_remove_handle", g_curl.multi_remove_handle),
         Bind("curl_multi_perform", g_curl.multi_perform), Bind("curl_multi_poll", g_curl.multi_poll),
         Bind("curl_multi_info_read", g_curl.multi_info_read), Bind("curl_multi_cleanup", g_curl.multi_cleanup)});
    if (st.ok()) g_curl.global_init(CURL_GLOBAL_DEFAULT);
    return st;
  }();
  return loaded;
}

}  // namespace

struct HttpSource::State {
  using Clock = std::chrono::steady_clock;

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
  Options options;
  Clock::time_point last_byte = Clock::now();
  bool stalled = false;
  // Progress: bytes of body received, when the line was last written.
  uint64_t received = 0;
  Clock::time_point last_report{};
  bool reported = false;

  ~State() {
    endProgress();
    if (multi != nullptr && easy != nullptr) g_curl.multi_remove_handle(multi, easy);
    if (easy != nullptr) g_curl.easy_cleanup(easy);
    if (multi != nullptr) g_curl.multi_cleanup(multi);
  }

  static size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* s = static_cast<State*>(user);
    if (s->pos == s->buf.size()) {
      s->buf.clear();
      s->pos = 0;
    }
    s->buf.append(data, size * nmemb);
    s->last_byte = Clock::now();
    s->received += size * nmemb;
    s->report(false);
    return size * nmemb;
  }

  // The progress line of a large download: "<url>: 12.5 of 300.0 MB", or
  // without the total when the server gives none; at most twice a second.
  void report(bool last) {
    constexpr uint64_t kLarge = uint64_t{8} << 20;
    if (options.progress == nullptr) return;
    curl_off_t total = -1;
    g_curl.easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    if (!reported && received < kLarge && total < static_cast<curl_off_t>(kLarge)) return;
    Clock::time_point now = Clock::now();
    if (!last && reported && now - last_report < std::chrono::milliseconds(500)) return;
    char line[64];
    if (total > 0) {
      std::snprintf(line, sizeof line, ": %.1f of %.1f MB", static_cast<double>(received) / 1e6,
                    static_cast<double>(total) / 1e6);
    } else {
      std::snprintf(line, sizeof line, ": %.1f MB", static_cast<double>(received) / 1e6);
    }
    *options.progress << '\r' << url << line << std::flush;
    reported = true;
    last_report = now;
  }
  void endProgress() {
    if (!reported) return;
    report(true);
    *options.progress << '\n' << std::flush;
    reported = false;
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
    s->last_byte = Clock::now();
    return size * nmemb;
  }

  // Lets the transfer run until it delivers more data or ends, or until no
  // byte has come for the stall timeout.
  void pump() {
    int running = 0;
    g_curl.multi_perform(multi, &running);
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = g_curl.multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      done = true;
      endProgress();
      return;
    }
    if (Clock::now() - last_byte >= options.stall_timeout) {
      stalled = true;
      done = true;
      endProgress();
      return;
    }
    if (pos == buf.size()) {
      auto wait = std::min<std::chrono::milliseconds>(options.stall_timeout, std::chrono::milliseconds(1000));
      g_curl.multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  bool failed() const { return stalled || result != CURLE_OK; }

  Error transportError() const {
    if (stalled) {
      auto ms = options.stall_timeout.count();
      std::string wait = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
      return Error::New("Get \"" + url + "\": no data received for " + wait);
    }
    std::string why = error[0] != '\0' ? std::string(error) : g_curl.easy_strerror(result);
    return Error::New("Get \"" + url + "\": " + why);
  }
};

HttpSource::HttpSource(std::unique_ptr<State> state) : s_(std::move(state)) {}
HttpSource::~HttpSource() = default;

Result<std::unique_ptr<HttpSource>> HttpSource::Get(const std::string& url, const Options& options) {
  if (const Status& loaded = loadCurl(); !loaded.ok()) {
    return Error::Wrap("Get \"" + url + "\"", loaded.error());
  }
  auto s = std::make_unique<State>();
  s->url = url;
  s->options = options;
  s->easy = g_curl.easy_init();
  s->multi = g_curl.multi_init();
  if (s->easy == nullptr || s->multi == nullptr) {
    return Error::New("Get \"" + url + "\": could not start an HTTP transfer");
  }
  CURL* e = s->easy;
  g_curl.easy_setopt(e, CURLOPT_URL, url.c_str());
  g_curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  g_curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  g_curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  g_curl.easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Only web URLs, also after a redirect: a download must not turn into a
  // read of a local file or another protocol.
  g_curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  g_curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  g_curl.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // A host that does not answer is given up on; a slow download is not
  // (the stall timeout in pump() watches for bytes instead).
  g_curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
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
  g_curl.easy_setopt(e, CURLOPT_NOPROXY, s->no_proxy.c_str());
  g_curl.easy_setopt(e, CURLOPT_ERRORBUFFER, s->error);
  g_curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::onBody);
  g_curl.easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  g_curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::onHeader);
  g_curl.easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  g_curl.multi_add_handle(s->multi, e);

  s->last_byte = State::Clock::now();
  while (!s->done && s->pos == s->buf.size()) s->pump();
  if (s->done && s->failed()) return s->transportError();
  long code = 0;
  g_curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    std::string status = s->status_line;
    if (status.empty() || status.find(' ') == std::string::npos) {
      status = std::to_string(code);
      std::string_view text = statusText(code);
      if (!text.empty()) status.append(" ").append(text);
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
  if (s_->failed()) return s_->transportError();
  return size_t{0};
}

}  // namespace ostcli::commands::schema
