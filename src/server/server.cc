#include "server/server.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "absl/strings/str_cat.h"
#include "server/services/services.h"

namespace ostcli::server {
namespace {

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

}  // namespace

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
  if (options.page_size < 1 || options.page_size > kMaxPageSize) {
    return Error::New(absl::StrCat("-page-size must be between 1 and ", kMaxPageSize));
  }

  std::string db_path;
  if (!options.data_dir.empty()) {
    OSTCLI_RETURN_IF_ERROR(makeFolder(options.data_dir));
    db_path = absl::StrCat(options.data_dir, "/ostrel.db");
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
  int port = 0;
  builder.AddListeningPort(options.listen, grpc::SslServerCredentials(ssl), &port);
  for (auto make : {NewEngineStoreService, NewEngineSchemaService, NewPipelineAdminService,
                    NewDocumentationService, NewPipelineStoreService, NewQueryService, NewExperimentService,
                    NewInteractionService, NewEngineQueryService, NewScoreService}) {
    s->services_.push_back(make(s->state_.get()));
    builder.RegisterService(s->services_.back().get());
  }
  s->server_ = builder.BuildAndStart();
  if (!s->server_ || port == 0) {
    return Error::New(absl::StrCat("could not listen on ", options.listen));
  }
  s->address_ = withPort(options.listen, port);
  return s;
}

void LocalServer::Shutdown(int grace_seconds) {
  if (stopped_ || !server_) return;
  stopped_ = true;
  // gRPC's own grace period also waits for idle client connections to go
  // away; wait for the calls being handled instead, then stop at once.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(grace_seconds);
  while (state_->active_calls.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  // The store closes last: no call can reach it any more.
  state_->store.reset();
}

}  // namespace ostcli::server
