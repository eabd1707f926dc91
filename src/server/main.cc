// ostrel-local: the local stand-in of the search service.
//
//   ostrel-local [-listen 127.0.0.1:7443] [-data DIR] [-key ID:SECRET]...
//                [-tls-dir DIR] [-page-size 100] [-latency 0s]
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "absl/strings/numbers.h"
#include "server/server.h"
#include "server/store/sqlite.h"
#include "util/flag_set.h"
#include "util/go_format.h"
#include "util/std_log.h"

namespace {

using ostcli::server::AccessKey;

// -key may be given several times, which the flag set does not do: its
// occurrences are taken out of the option words first (every option of
// ostrel-local takes a value, so the word after any other option is that
// option's value).
std::vector<std::string> takeKeys(const std::vector<std::string>& args, std::vector<std::string>* keys) {
  std::vector<std::string> rest;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    size_t eq = name.find('=');
    std::string bare = name.substr(0, eq);
    if (bare == "key") {
      if (eq != std::string::npos) {
        keys->push_back(name.substr(eq + 1));
        continue;
      }
      if (i + 1 < args.size()) {
        keys->push_back(args[++i]);
        continue;
      }
    }
    rest.push_back(a);
    if (eq == std::string::npos && bare != "h" && bare != "help" && i + 1 < args.size()) rest.push_back(args[++i]);
  }
  rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return rest;
}

// A Go duration ("20ms", "1.5s", "1m30s"). absl parses the same grammar
// but for the micro sign, which Go also accepts, and its "inf".
bool parseDuration(std::string text, absl::Duration* d) {
  for (const char* micro : {"\u00b5s", "\u03bcs"}) {
    for (size_t at; (at = text.find(micro)) != std::string::npos;) text.replace(at, std::strlen(micro), "us");
  }
  // Go's durations are int64 nanoseconds (about 292 years at most).
  return text.find("inf") == std::string::npos && absl::ParseDuration(text, d) &&
         absl::AbsDuration(*d) <= absl::Nanoseconds(std::numeric_limits<int64_t>::max());
}

// Every client connection holds a descriptor: the soft limit (often 1024)
// would be reached long before the hard one, so take all that is allowed.
void raiseDescriptorLimit() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rlim_t want = rl.rlim_max;
  rl.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0 && want == RLIM_INFINITY) {
    // An unlimited hard limit is refused above the kernel's own cap.
    rl.rlim_cur = 1 << 20;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The address a client on this machine dials: a wildcard host ("",
// 0.0.0.0, [::]) is no address to connect to.
std::string dialable(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1:" + port;
  if (host == "[::]") return "[::1]:" + port;
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> key_texts;
  args = takeKeys(args, &key_texts);

  ostcli::util::FlagSet fs("ostrel-local");
  ostcli::server::ServerOptions opts;
  std::string* listen = fs.String("listen", opts.listen, "`address` to listen on; port 0 picks a free port");
  std::string* data = fs.String("data", "", "`folder` of the database; without it data is kept in memory");
  fs.String("key", "", "accepted key `ID:SECRET`; may be repeated (default: one generated key)");
  std::string* tls_dir = fs.String("tls-dir", "", "`folder` of the TLS material (default DIR/tls of -data, or a temporary folder)");
  int64_t* page_size = fs.Int("page-size", opts.page_size, "page `size` of listings that ask for none (at most 1000)");
  std::string* latency = fs.String("latency", "", "`duration` every call waits before it is answered, such as 20ms");
  (void)fs.Parse(args);
  if (!fs.Args().empty()) {
    std::cerr << "unexpected argument: " << fs.Args().front() << "\n";
    fs.Usage();
    return 2;
  }
  // Option errors in the flag package's words, checked before anything
  // starts.
  auto badValue = [&](const std::string& name, const std::string& value, const std::string& why) {
    std::cerr << "invalid value " << ostcli::util::Quote(value) << " for flag -" << name << ": " << why << "\n";
    fs.Usage();
    return 2;
  };
  if (auto st = ostcli::server::CheckListenAddress(*listen); !st.ok()) {
    return badValue("listen", *listen, st.error().Text());
  }
  if (!latency->empty()) {
    absl::Duration d;
    if (!parseDuration(*latency, &d)) return badValue("latency", *latency, "parse error");
    if (d < absl::ZeroDuration()) return badValue("latency", *latency, "negative duration");
    opts.latency = absl::ToChronoNanoseconds(d);
  }

  opts.listen = *listen;
  opts.data_dir = *data;
  opts.tls_dir = *tls_dir;
  if (*page_size < 1 || *page_size > 1000) {
    std::cerr << "invalid value for -page-size: want 1 to 1000\n";
    return 2;
  }
  opts.page_size = static_cast<int>(*page_size);
  for (const std::string& t : key_texts) {
    auto k = ostcli::server::ParseKeyOption(t);
    if (!k.ok()) {
      std::cerr << k.error().Text() << "\n";
      return 2;
    }
    opts.keys.push_back(std::move(*k));
  }

  // The signals are taken by sigwait on this thread; every thread started
  // from here on (gRPC's) inherits the blocked mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  // The first connection should be a copy and paste; a given key's secret
  // is the user's own and is never printed.
  std::string try_id = opts.keys.empty() ? "" : opts.keys.front().id;

  // Tests of recovery make memory run out for a while:
  // OSTREL_LOCAL_SQLITE_FAULTS=AFTER:COUNT fails the AFTER-th database
  // allocation after start and the COUNT that follow;
  // OSTREL_LOCAL_SEARCH_FAULT=N makes the N-th step check of a search after
  // start fail as an allocation of the engine's own would;
  // OSTREL_LOCAL_SEARCH_HOLD=1 makes every search wait until its call is
  // stopped (deadline, cancellation, shutdown), as an endless one would.
  int64_t search_fault = 0;
  if (const char* f = std::getenv("OSTREL_LOCAL_SEARCH_FAULT"); f != nullptr && *f != '\0') {
    if (!absl::SimpleAtoi(std::string(f), &search_fault) || search_fault < 1) {
      std::cerr << "OSTREL_LOCAL_SEARCH_FAULT: want a count from 1\n";
      return 2;
    }
  }
  bool faults = false;
  if (const char* f = std::getenv("OSTREL_LOCAL_SQLITE_FAULTS"); f != nullptr && *f != '\0') {
    std::string text(f);
    size_t colon = text.find(':');
    int64_t after = -1, count = 0;
    if (colon == std::string_view::npos || !absl::SimpleAtoi(text.substr(0, colon), &after) ||
        !absl::SimpleAtoi(text.substr(colon + 1), &count)) {
      std::cerr << "OSTREL_LOCAL_SQLITE_FAULTS: want AFTER:COUNT\n";
      return 2;
    }
    if (auto st = ostcli::server::store::InjectAllocationFailures(after, count); !st.ok()) {
      std::cerr << "OSTREL_LOCAL_SQLITE_FAULTS: " << st.error().Text() << "\n";
      return 2;
    }
    faults = true;
  }

  auto server = ostcli::server::LocalServer::Start(std::move(opts));
  if (!server.ok()) {
    ostcli::util::LogPrint("ostrel-local: " + server.error().Text());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->address().c_str());
  std::printf("export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=%s\n", (*server)->ca_path().c_str());
  std::string try_secret = "<secret>";
  if (const AccessKey* k = (*server)->generated_key()) {
    std::printf("key: %s %s\n", k->id.c_str(), k->secret.c_str());
    try_id = k->id;
    try_secret = k->secret;
  }
  std::printf("try: ostcli init -endpoint %s -creds %s,%s -project demo -collection products -profile local -force\n",
              dialable((*server)->address()).c_str(), try_id.c_str(), try_secret.c_str());
  std::fflush(stdout);
  if (faults) ostcli::server::store::ArmAllocationFailures();
  if (search_fault > 0) ostcli::server::store::InjectThrowAtStopCheck(search_fault);
  if (const char* h = std::getenv("OSTREL_LOCAL_SEARCH_HOLD"); h != nullptr && std::string(h) == "1") {
    ostcli::server::store::HoldSearchesUntilStopped();
  }

  int sig = 0;
  sigwait(&stop, &sig);
  ostcli::util::LogPrint(sig == SIGINT ? "interrupted: finishing calls under way" : "terminated: finishing calls under way");
  // A call that ignores its cancellation must not keep the server from
  // exiting: some seconds after the grace period it exits regardless.
  // What was answered OK is already committed.
  std::atomic<bool> done{false};
  std::thread watchdog([&done] {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::seconds(ostcli::server::LocalServer::kShutdownGraceSeconds + 5);
    while (!done.load()) {
      if (std::chrono::steady_clock::now() >= until) {
        ostcli::util::LogPrint("calls under way did not end: exiting without them");
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  (*server)->Shutdown();
  // What a client's concurrency looked like from here, for benchmarks and
  // tests of how many calls it keeps in flight.
  if (int most = (*server)->most_calls_in_flight(); most >= 0) {
    ostcli::util::LogPrint("max calls in flight: " + std::to_string(most));
  }
  server->reset();
  done.store(true);
  watchdog.join();
  return 0;
}
