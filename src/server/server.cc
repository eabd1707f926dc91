#include "server/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/support/server_interceptor.h>

#include "absl/strings/str_cat.h"
#include "server/services/services.h"
#include "util/os_error.h"
#include "util/std_log.h"

namespace ostcli::server {

// The listening sockets and the thread that accepts on them, handing each
// connection to gRPC.
//
// We accept ourselves rather than let gRPC listen: gRPC binds with
// SO_REUSEPORT (a second server on the same address would quietly share
// the port), and its accept loop gives up for good on the first EMFILE, so
// a burst of idle connections would leave a live process that refuses
// everyone. Here the socket is bound exclusively, and when descriptors run
// out the loop waits for some to be freed and accepts again; connections
// wait in the kernel's backlog meanwhile.
class Listener {
 public:
  // Binds every address `address` names (a host name may name several) and
  // listens. *port receives the port bound.
  static Result<std::unique_ptr<Listener>> Open(const std::string& address, int* port);
  ~Listener();

  // Starts the accept thread. REQUIRES: the acceptor's server is started.
  Status Serve(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor);
  // Stops accepting and closes the listening sockets. Idempotent.
  void Stop();

 private:
  Listener() = default;
  void run();
  // Accepts what is pending on fd. False when descriptors ran out.
  bool drain(int fd);

  std::vector<int> fds_;
  int wake_[2] = {-1, -1};  // written to stop the accept thread
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::thread thread_;
};

// The -latency delay of every call. Waits end early when the server stops,
// so that a long delay never holds up shutdown.
class LatencyGate {
 public:
  // A century stands for any longer delay: the clock arithmetic of a wait
  // must not overflow.
  explicit LatencyGate(std::chrono::nanoseconds d) : delay_(std::min<std::chrono::nanoseconds>(d, kCentury)) {}

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, delay_, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Calls between their interception and their end (delayed or running),
  // and the most there were at once.
  std::atomic<int> calls{0};
  std::atomic<int> most_calls{0};
  void Enter() {
    int now = ++calls;
    for (int most = most_calls.load(); now > most && !most_calls.compare_exchange_weak(most, now);) {
    }
  }

 private:
  static constexpr std::chrono::hours kCentury{24 * 36525};
  const std::chrono::nanoseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

namespace {

class LatencyInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit LatencyInterceptor(LatencyGate* gate) : gate_(gate) { gate_->Enter(); }
  ~LatencyInterceptor() override { leave(); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The sync server runs this on the thread that handles the call: the
    // delay is that of a slow answer, and other calls go on meanwhile.
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      gate_->Wait();
    }
    // Once its status is on the way the caller may start its next call: it
    // no longer counts as one under way.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) leave();
    methods->Proceed();
  }

 private:
  void leave() {
    if (!left_) --gate_->calls;
    left_ = true;
  }
  LatencyGate* gate_;
  bool left_ = false;
};

class LatencyInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit LatencyInterceptorFactory(LatencyGate* gate) : gate_(gate) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new LatencyInterceptor(gate_);
  }

 private:
  LatencyGate* gate_;
};

struct HostPort {
  std::string host, port;
};

// Go's net.SplitHostPort and port check, with its error texts.
Result<HostPort> splitHostPort(std::string_view address) {
  auto fail = [&](const std::string& why) {
    return Error::New(absl::StrCat("address ", std::string(address), ": ", why));
  };
  HostPort hp;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    hp.host = std::string(address.substr(1, end - 1));
  } else {
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' or ']' in address");
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  hp.port = std::string(address.substr(colon + 1));
  int port = -1;
  auto [p, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (hp.port.empty() || ec != std::errc() || p != hp.port.data() + hp.port.size() || port < 0 || port > 65535 ||
      hp.port[0] == '-' || hp.port[0] == '+') {
    return fail("invalid port");
  }
  return hp;
}

void setPort(sockaddr_storage* sa, int port) {
  if (sa->ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(static_cast<uint16_t>(port));
  if (sa->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(static_cast<uint16_t>(port));
}

int portOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return 0;
}

// "host:port" with the port replaced.
std::string withPort(const std::string& listen, int port) {
  size_t colon = listen.rfind(':');
  std::string host = colon == std::string::npos ? listen : listen.substr(0, colon);
  return absl::StrCat(host, ":", port);
}

Status makeFolder(const std::string& dir) {
  // Only a folder made here gets mode 0700: an existing folder may be
  // shared with other things and keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::New(absl::StrCat("could not create data folder ", dir, ": ", std::strerror(errno)));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::New(absl::StrCat("data folder ", dir, " is not a folder"));
  }
  return Ok();
}

// SQLite never leaves a database it has opened empty (its header is written
// on first open), so an empty ostrel.db beside the key or TLS material of
// earlier starts is a lost database (a bad restore, a careless truncation),
// not a new one: serving it would pass the loss off as an empty service.
Status checkNotEmptied(const std::string& data_dir, const std::string& db_path) {
  struct stat st{};
  if (::stat(db_path.c_str(), &st) != 0 || st.st_size != 0) return Ok();
  for (const char* witness : {"key", "tls/ca.pem"}) {
    std::string path = absl::StrCat(data_dir, "/", witness);
    if (::access(path.c_str(), F_OK) == 0) {
      return Error::New(absl::StrCat("database ", db_path, " is empty, but ", path,
                                     " shows that the folder held data: restore the database, or remove it to "
                                     "start with an empty service"));
    }
  }
  return Ok();
}

}  // namespace

Status CheckListenAddress(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp.ok()) return hp.error();
  return Ok();
}

Result<std::unique_ptr<Listener>> Listener::Open(const std::string& address, int* port) {
  OSTCLI_TRY(HostPort hp, splitHostPort(address));
  auto fail = [&](const std::string& op, int err) {
    return Error::New(absl::StrCat("listen tcp ", address, ": ", op, ": ", util::OsErrorText(err)));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &found); rc != 0) {
    return Error::New(absl::StrCat("listen tcp ", address, ": lookup ", hp.host, ": ",
                                   rc == EAI_SYSTEM ? util::OsErrorText(errno) : gai_strerror(rc)));
  }
  std::vector<sockaddr_storage> addrs;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage sa{};
    std::memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
    bool seen = false;
    for (const auto& a : addrs) seen |= std::memcmp(&a, &sa, sizeof sa) == 0;
    if (!seen) addrs.push_back(sa);
  }
  ::freeaddrinfo(found);

  std::unique_ptr<Listener> l(new Listener());
  *port = 0;
  int skipped_err = 0;
  for (sockaddr_storage& sa : addrs) {
    // A name with several addresses gets the same port on each.
    if (*port != 0) setPort(&sa, *port);
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      skipped_err = errno;
      continue;
    }
    int one = 1;
    // SO_REUSEADDR allows a restart while old connections linger in
    // TIME_WAIT; it never lets two sockets listen on one address (that is
    // SO_REUSEPORT, left off).
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sa.ss_family == AF_INET6) {
      // "[::]" alone serves IPv4 too; beside an IPv4 address of the same
      // name it must not claim that address as well.
      int v6only = addrs.size() > 1 ? 1 : 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    socklen_t len = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      int err = errno;
      ::close(fd);
      // An address family this machine lacks (a name's IPv6 address in a
      // container without IPv6) is skipped; anything else, notably an
      // address in use, is an error.
      if ((err == EADDRNOTAVAIL || err == EAFNOSUPPORT) && addrs.size() > 1) {
        skipped_err = err;
        continue;
      }
      return fail("bind", err);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return fail("listen", err);
    }
    l->fds_.push_back(fd);
    if (*port == 0) *port = portOf(fd);
  }
  if (l->fds_.empty()) return fail("socket", skipped_err != 0 ? skipped_err : EADDRNOTAVAIL);
  if (::pipe2(l->wake_, O_CLOEXEC) != 0) return fail("pipe", errno);
  return l;
}

Listener::~Listener() {
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

Status Listener::Serve(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor) {
  acceptor_ = std::move(acceptor);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error::New(absl::StrCat("could not start accepting connections: ", e.what()));
  }
  return Ok();
}

void Listener::Stop() {
  if (thread_.joinable()) {
    char c = 0;
    while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

bool Listener::drain(int fd) {
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) {
      int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
      p.listener_fd = fd;
      p.fd = conn;
      acceptor_->HandleNewConnection(&p);
      continue;
    }
    switch (errno) {
      case EINTR:
      case ECONNABORTED:  // the client gave up while waiting: next one
      case EPROTO:
      case EPERM:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        return false;
      default:  // EAGAIN: nothing more pending
        return true;
    }
  }
}

void Listener::run() {
  std::vector<pollfd> pfds;
  for (int fd : fds_) pfds.push_back({fd, POLLIN, 0});
  pfds.push_back({wake_[0], POLLIN, 0});
  bool starved = false;
  for (;;) {
    // While descriptors are short the pending connections stay readable:
    // look again every tenth of a second instead of spinning.
    int n = starved ? ::poll(&pfds.back(), 1, 100) : ::poll(pfds.data(), pfds.size(), -1);
    if (n < 0 && errno != EINTR) {
      util::LogPrint(absl::StrCat("ostrel-local: poll: ", util::OsErrorText(errno)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (pfds.back().revents != 0) return;
    bool ok = true;
    for (size_t i = 0; i + 1 < pfds.size() && ok; ++i) {
      if (starved || pfds[i].revents != 0) ok = drain(pfds[i].fd);
    }
    if (!ok && !starved) {
      int err = errno;
      util::LogPrint(absl::StrCat("ostrel-local: accept: ", util::OsErrorText(err),
                                  ": new connections wait until descriptors are freed"));
    } else if (ok && starved) {
      util::LogPrint("ostrel-local: accepting connections again");
    }
    starved = !ok;
  }
}

LocalServer::LocalServer() = default;

LocalServer::~LocalServer() {
  Shutdown(0);
  if (!temp_tls_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_tls_dir_, ec);
  }
}

Result<std::unique_ptr<LocalServer>> LocalServer::Start(ServerOptions options) {
  std::unique_ptr<LocalServer> s(new LocalServer());
  s->state_ = std::make_unique<ServerState>();
  s->state_->default_page_size = options.page_size;
  // -latency holds each call on the thread that handles it (see
  // LatencyInterceptor): record writes then keep a thread per call too.
  s->state_->async_writes = options.latency.count() == 0;
  if (options.page_size < 1 || options.page_size > kMaxPageSize) {
    return Error::New(absl::StrCat("-page-size must be between 1 and ", kMaxPageSize));
  }

  // The address first: a second server for a folder in use stops here,
  // before it touches the database.
  int port = 0;
  OSTCLI_TRY(s->listener_, Listener::Open(options.listen, &port));
  s->address_ = withPort(options.listen, port);

  std::string db_path;
  if (!options.data_dir.empty()) {
    OSTCLI_RETURN_IF_ERROR(makeFolder(options.data_dir));
    db_path = absl::StrCat(options.data_dir, "/ostrel.db");
    OSTCLI_RETURN_IF_ERROR(checkNotEmptied(options.data_dir, db_path));
  }
  OSTCLI_TRY(s->state_->store, store::Store::Open(db_path));

  if (options.keys.empty()) {
    if (options.data_dir.empty()) {
      OSTCLI_TRY(s->generated_key_, GenerateKey());
    } else {
      OSTCLI_TRY(s->generated_key_, LoadOrCreateKey(options.data_dir));
    }
    s->generated_ = true;
    s->state_->keys.Add(s->generated_key_);
  }
  for (AccessKey& k : options.keys) s->state_->keys.Add(std::move(k));

  std::string tls_dir = options.tls_dir;
  if (tls_dir.empty() && !options.data_dir.empty()) tls_dir = absl::StrCat(options.data_dir, "/tls");
  if (tls_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-local-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Error::New(absl::StrCat("could not create TLS folder: ", std::strerror(errno)));
    }
    tls_dir = s->temp_tls_dir_ = tmpl;
  }
  OSTCLI_TRY(s->tls_, LoadOrCreateTlsMaterial(tls_dir));
  std::error_code ec;
  s->ca_path_ = std::filesystem::absolute(std::filesystem::path(tls_dir) / kCaFile, ec).string();

  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({s->tls_.server_key_pem, s->tls_.server_cert_pem});
  grpc::ServerBuilder builder;
  // Keep enough polling threads for a batch of concurrent clients: by
  // default the sync server starts and ends a thread for nearly every call
  // under load.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 4);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 32);
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::SslServerCredentials(ssl));
  if (options.latency.count() > 0) {
    s->latency_ = std::make_unique<LatencyGate>(options.latency);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(std::make_unique<LatencyInterceptorFactory>(s->latency_.get()));
    builder.experimental().SetInterceptorCreators(std::move(interceptors));
  }
  for (auto make : {NewEngineStoreService, NewEngineSchemaService, NewPipelineAdminService,
                    NewDocumentationService, NewQueryService, NewExperimentService, NewInteractionService,
                    NewEngineQueryService, NewScoreService}) {
    s->services_.push_back(make(s->state_.get()));
    builder.RegisterService(s->services_.back().get());
  }
  if (s->state_->async_writes) {
    s->async_services_.push_back(NewAsyncPipelineStore(s->state_.get()));
  } else {
    s->services_.push_back(NewPipelineStoreService(s->state_.get()));
    builder.RegisterService(s->services_.back().get());
  }
  for (auto& a : s->async_services_) a->Register(builder);
  s->server_ = builder.BuildAndStart();
  if (!s->server_) return Error::New(absl::StrCat("could not start serving on ", s->address_));
  for (auto& a : s->async_services_) a->Start();
  OSTCLI_RETURN_IF_ERROR(s->listener_->Serve(std::move(acceptor)));
  return s;
}

int LocalServer::most_calls_in_flight() const { return latency_ ? latency_->most_calls.load() : -1; }

void LocalServer::Shutdown(int grace_seconds) {
  if (stopped_ || !server_) return;
  stopped_ = true;
  listener_->Stop();
  // Calls waiting out -latency go on at once: they are under way.
  if (latency_) latency_->Open();
  auto busy = [this] { return state_->active_calls.load() > 0 || (latency_ && latency_->calls.load() > 0); };
  // gRPC's own grace period also waits for idle client connections to go
  // away; wait for the calls being handled instead, then stop at once.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(grace_seconds);
  while (busy() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Searches still running stop now; gRPC cancels the rest.
  state_->cancel_all.store(true);
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  for (auto& a : async_services_) a->Stop();
  // The store closes last: no call can reach it any more.
  state_->store.reset();
}

}  // namespace ostcli::server
