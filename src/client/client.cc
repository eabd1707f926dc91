#include "client/client.h"

#include <cstdlib>
#include <mutex>

#include "absl/synchronization/mutex.h"
#include "client/dial.h"
#include "client/settings.h"
#include "client/status.h"
#include "google/protobuf/stubs/logging.h"
#include "grpc/grpc.h"
#include "grpc/support/log.h"
#include "grpcpp/create_channel.h"

namespace ostcli::client {

namespace {

// gRPC's and protobuf's own log lines (handshake failures, a message that
// cannot be encoded and the like) never reach the user's terminal: what
// matters comes back in each call's status or conversion error.
void DiscardGrpcLog(gpr_log_func_args*) {}

void PrepareRuntime() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(&DiscardGrpcLog);
    google::protobuf::SetLogHandler(nullptr);
#ifdef NDEBUG
    // abseil's lock-order bookkeeping (on in a library built without
    // NDEBUG) costs gRPC's many locks more than the calls themselves: a
    // release build does without it.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  });
}

class KeyCreds final : public Credentials {
 public:
  KeyCreds(std::string key_id, std::string key_secret)
      : key_id_(std::move(key_id)), key_secret_(std::move(key_secret)) {}
  std::string creds() const override { return "keysecret " + key_id_ + " " + key_secret_; }

 private:
  std::string key_id_;
  std::string key_secret_;
};

// Asked by gRPC before each call for the call's metadata. Credentials do
// not change, so their value is made once.
//
// gRPC makes, calls and destroys the plugin on threads of its own and orders
// those steps itself, inside a library built without ThreadSanitizer; the
// lock (never contended) states that order where the race detector sees it.
class CredsPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit CredsPlugin(const std::shared_ptr<const Credentials>& credentials) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = credentials->creds();
  }
  ~CredsPlugin() override {
    std::lock_guard<std::mutex> lock(mu_);
    value_.clear();
  }

  // Nothing here waits, so gRPC need not hand the call to another thread.
  bool IsBlocking() const override { return false; }
  const char* GetType() const override { return "keysecret"; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<std::string, std::string>* metadata) override {
    std::lock_guard<std::mutex> lock(mu_);
    metadata->emplace("authorization", value_);
    return grpc::Status::OK;
  }
  // Never shows the secret.
  std::string DebugString() override { return "keysecret credentials"; }

 private:
  std::mutex mu_;
  std::string value_;
};

// gRPC's library state and threads (timers, executors) start with the first
// channel and are otherwise torn down by a detached thread of their own,
// which may still run when the process ends, with those threads' TLS state
// (OpenSSL's error queues) half freed. Holding one reference from the first
// channel until exit makes the last release happen on the exiting thread:
// once every channel is gone, the library joins its threads before the
// process ends. A channel still alive at exit keeps the library up, as
// before.
void HoldGrpcUntilExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    grpc_init();
    std::atexit([] { grpc_shutdown_blocking(); });
  });
}

Error ClosedError() {
  return StatusError(static_cast<int>(Code::kCanceled), "grpc: the client connection is closing");
}

}  // namespace

std::shared_ptr<const Credentials> KeyCredentials(std::string key_id, std::string key_secret) {
  return std::make_shared<KeyCreds>(std::move(key_id), std::move(key_secret));
}

std::shared_ptr<grpc::CallCredentials> PerRPCCredentials(
    std::shared_ptr<const Credentials> credentials) {
  // Privacy and integrity: the plugin's metadata is only ever attached to
  // calls on a TLS transport.
  return grpc::experimental::MetadataCredentialsFromPlugin(
      std::make_unique<CredsPlugin>(credentials), GRPC_PRIVACY_AND_INTEGRITY);
}

DialOption UserAgent(std::string token) {
  return [token = std::move(token)](DialSettings* s) { s->args.SetUserAgentPrefix(token); };
}

DialOption TransportTLS(std::string root_pem, std::string server_name) {
  return [root_pem = std::move(root_pem), server_name = std::move(server_name)](DialSettings* s) {
    s->transport = [root_pem] {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = root_pem;
      return grpc::SslCredentials(ssl);
    };
    s->transport_secure = true;
    s->args.SetSslTargetNameOverride(server_name);
  };
}

DialOption InsecureTransport() {
  return [](DialSettings* s) {
    s->transport = [] { return grpc::InsecureChannelCredentials(); };
    s->transport_secure = false;
  };
}

Opt WithEndpoint(std::string endpoint) {
  return [endpoint = std::move(endpoint)](ClientOptions* o) { o->endpoint = endpoint; };
}

Opt WithDialOption(DialOption option) {
  return [option = std::move(option)](ClientOptions* o) { o->dial_options.push_back(option); };
}

Opt WithCredentials(std::shared_ptr<const Credentials> credentials) {
  return WithDialOption([credentials = std::move(credentials)](DialSettings* s) {
    s->call_credentials.push_back([credentials] { return PerRPCCredentials(credentials); });
  });
}

struct Client::Dial {
  DialSettings settings;

  // The channel's credentials: the transport, with the per-call
  // credentials composed onto it.
  std::shared_ptr<grpc::ChannelCredentials> Credentials() const {
    std::shared_ptr<grpc::ChannelCredentials> creds = settings.transport();
    if (settings.call_credentials.empty()) return creds;
    std::shared_ptr<grpc::CallCredentials> call = settings.call_credentials.front()();
    for (size_t i = 1; i < settings.call_credentials.size(); ++i) {
      call = grpc::CompositeCallCredentials(call, settings.call_credentials[i]());
    }
    return grpc::CompositeChannelCredentials(creds, call);
  }
};

Client::Client(std::string project, std::string collection)
    : project_(std::move(project)), collection_(std::move(collection)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(std::string project, std::string collection,
                                             std::vector<Opt> options) {
  PrepareRuntime();
  std::unique_ptr<Client> c(new Client(std::move(project), std::move(collection)));

  ClientOptions o;
  std::vector<Opt> all = {
      WithEndpoint(std::string(DefaultEndpoint())),
      WithDialOption(UserAgent(std::string(UserAgentToken()))),
      WithDialOption(TransportTLS("", std::string(DefaultHostName()))),
  };
  for (Opt& opt : options) all.push_back(std::move(opt));
  for (const Opt& opt : all) opt(&o);
  c->endpoint_ = o.endpoint;

  DialSettings s;
  for (const DialOption& d : o.dial_options) d(&s);
  if (s.transport == nullptr) {
    return Error::New("grpc: no transport security set");
  }
  if (!s.call_credentials.empty() && !s.transport_secure) {
    return Error::New(
        "grpc: the credentials require transport level security (use a TLS transport)");
  }
  // Nothing connects here; even the channel object waits for its first
  // use, so commands that never call the service stay light.
  c->dial_ = std::make_unique<const Dial>(Dial{std::move(s)});
  return c;
}

std::shared_ptr<grpc::Channel> Client::ClientConn() const {
  Result<std::shared_ptr<grpc::Channel>> ch = Conn();
  return ch.ok() ? *ch : nullptr;
}

Result<std::shared_ptr<grpc::Channel>> Client::Conn() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ClosedError();
  if (channel_ == nullptr) {
    HoldGrpcUntilExit();
    // No call of this client is ever retried (no retry policy is set), and
    // gRPC's retry machinery costs every call a good share of its CPU.
    grpc::ChannelArguments args = dial_->settings.args;
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    channel_ = grpc::CreateCustomChannel(endpoint_, dial_->Credentials(), args);
    if (channel_ == nullptr) return Error::New("grpc: could not open a channel");
  }
  return channel_;
}

Status Client::Close() {
  std::shared_ptr<grpc::Channel> ch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    ch.swap(channel_);
  }
  // The channel ends when its last call lets go of it.
  return Ok();
}

CallContext Client::NewContext(const CallContext& ctx) const {
  return client::NewContext(ctx, project_, collection_);
}

}  // namespace ostcli::client
