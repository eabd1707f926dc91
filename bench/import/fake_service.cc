// fake_service: a stand-in for the search service that stores nothing, so
// that the client's own cost of import and export can be measured apart
// from the service's: every ReplaceRecord is accepted, the collection holds
// -records synthetic records (keys sku s0000000...), and every call is
// answered after -latency without a thread waiting for it. TLS as
// ostrel-local has it (a fresh CA; clients trust it through
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH); credentials are not checked.
//
//   fake_service [-latency 20ms] [-records 10000]
//
// Prints "listening on ADDRESS" and "export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=PATH",
// then serves until SIGINT or SIGTERM, and prints "max calls in flight: N"
// (the most calls it held at once) and "calls: N" before it exits.

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "ostrel/engine/v2/record.grpc.pb.h"
#include "ostrel/engine/v2/schema.grpc.pb.h"
#include "ostrel/pipeline/v2/record.grpc.pb.h"
#include "server/tls_material.h"

namespace {

namespace enginepb = ::ostrel::engine::v2;
namespace pipelinepb = ::ostrel::pipeline::v2;

// Finishes calls after the delay, in the order they came (the delay is the
// same for all), on one thread.
class Delayer {
 public:
  explicit Delayer(std::chrono::nanoseconds delay) : delay_(delay), thread_([this] { run(); }) {}

  void Finish(grpc::ServerUnaryReactor* reactor, grpc::Status status = grpc::Status::OK) {
    size_t now = ++in_flight_;
    size_t max = max_.load();
    while (now > max && !max_.compare_exchange_weak(max, now)) {
    }
    ++calls_;
    if (delay_.count() == 0) {
      --in_flight_;
      reactor->Finish(status);
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      due_.push_back({std::chrono::steady_clock::now() + delay_, reactor, std::move(status)});
    }
    cv_.notify_one();
  }
  size_t max_in_flight() const { return max_.load(); }
  size_t calls() const { return calls_.load(); }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    grpc::ServerUnaryReactor* reactor;
    grpc::Status status;
  };
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !due_.empty(); });
      Due d = due_.front();
      if (std::chrono::steady_clock::now() < d.at) {
        l.unlock();
        std::this_thread::sleep_until(d.at);
        l.lock();
      }
      // Everything due by now goes at once.
      auto now = std::chrono::steady_clock::now();
      std::deque<Due> ready;
      while (!due_.empty() && due_.front().at <= now) {
        ready.push_back(std::move(due_.front()));
        due_.pop_front();
      }
      l.unlock();
      for (Due& r : ready) {
        --in_flight_;
        r.reactor->Finish(r.status);
      }
      l.lock();
    }
  }

  const std::chrono::nanoseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Due> due_;
  std::atomic<size_t> in_flight_{0}, max_{0}, calls_{0};
  std::thread thread_;
};

std::string sku(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "s%07lld", static_cast<long long>(i));
  return buf;
}

class Schema final : public enginepb::Schema::CallbackService {
 public:
  explicit Schema(Delayer* d) : d_(d) {}
  grpc::ServerUnaryReactor* ListFields(grpc::CallbackServerContext* ctx, const enginepb::ListFieldsRequest*,
                                       enginepb::ListFieldsResponse* resp) override {
    for (const char* name : {"_id", "sku"}) {
      enginepb::Field* f = resp->add_fields();
      f->set_name(name);
      f->set_mode(enginepb::Field::UNIQUE);
    }
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    d_->Finish(r);
    return r;
  }

 private:
  Delayer* d_;
};

class Store final : public enginepb::Store::CallbackService {
 public:
  Store(Delayer* d, int64_t records) : d_(d), records_(records) {}
  grpc::ServerUnaryReactor* ListKeys(grpc::CallbackServerContext* ctx, const enginepb::ListKeysRequest* req,
                                     enginepb::ListKeysResponse* resp) override {
    int64_t start = req->page_token().empty() ? 0 : std::atoll(req->page_token().c_str());
    int64_t size = req->page_size() > 0 ? std::min(req->page_size(), 1000) : 100;
    for (int64_t i = start; i < records_ && i < start + size; ++i) {
      enginepb::Key* k = resp->add_keys();
      k->set_field(req->field());
      k->mutable_value()->set_single(sku(i));
    }
    if (start + size < records_) resp->set_next_page_token(std::to_string(start + size));
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    d_->Finish(r);
    return r;
  }
  grpc::ServerUnaryReactor* GetRecord(grpc::CallbackServerContext* ctx, const enginepb::GetRecordRequest* req,
                                      enginepb::GetRecordResponse* resp) override {
    // A record shaped like the generated catalogue's.
    auto& v = *resp->mutable_record()->mutable_values();
    const std::string& key = req->key().value().single();
    v["_id"].set_single("id-" + key);
    v["sku"].set_single(key);
    v["title"].set_single("Stainless steel water bottle, 750 ml, " + key);
    v["brand"].set_single("Acme Outdoor");
    v["price"].set_single("19.99");
    v["qty"].set_single("42");
    v["in_stock"].set_single("true");
    v["rating"].set_single("4.5");
    v["created"].set_single("2020-03-05T14:07:09Z");
    for (const char* t : {"outdoor", "kitchen", "travel"}) v["tags"].mutable_repeated()->add_values(t);
    v["ean"].set_single("4006381333931");
    v["description"].set_single("Keeps drinks cold for 24 hours and hot for 12, with a leak-proof lid, "
                                "a powder-coated finish and a handle that folds away.");
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    d_->Finish(r);
    return r;
  }

 private:
  Delayer* d_;
  int64_t records_;
};

class Pipeline final : public pipelinepb::Store::CallbackService {
 public:
  explicit Pipeline(Delayer* d) : d_(d) {}
  grpc::ServerUnaryReactor* ReplaceRecord(grpc::CallbackServerContext* ctx, const pipelinepb::ReplaceRecordRequest*,
                                          pipelinepb::ReplaceRecordResponse*) override {
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    d_->Finish(r);
    return r;
  }

 private:
  Delayer* d_;
};

// "20ms", "1s", "500us", "0".
bool parseDuration(const char* s, std::chrono::nanoseconds* out) {
  char* end;
  double v = std::strtod(s, &end);
  std::string unit = end;
  double scale = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : unit.empty() && v == 0 ? 0 : -1;
  if (scale < 0 || v < 0) return false;
  *out = std::chrono::nanoseconds(static_cast<int64_t>(v * scale));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::nanoseconds latency{0};
  int64_t records = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-latency") == 0 && parseDuration(argv[i + 1], &latency)) continue;
    if (std::strcmp(argv[i], "-records") == 0) {
      records = std::atoll(argv[i + 1]);
      continue;
    }
    std::fprintf(stderr, "usage: fake_service [-latency 20ms] [-records N]\n");
    return 2;
  }
  auto tls = ostcli::server::GenerateTlsMaterial(ostcli::server::DefaultServerNames());
  if (!tls.ok()) {
    std::fprintf(stderr, "%s\n", tls.error().Text().c_str());
    return 1;
  }
  char dir[] = "/tmp/fake-service-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::string ca = std::string(dir) + "/ca.pem";
  if (FILE* f = std::fopen(ca.c_str(), "w")) {
    std::fputs(tls->ca_pem.c_str(), f);
    std::fclose(f);
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before gRPC starts its threads

  Delayer delayer(latency);
  Schema schema(&delayer);
  Store store(&delayer, records);
  Pipeline pipeline(&delayer);
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({tls->server_key_pem, tls->server_cert_pem});
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port);
  b.RegisterService(&schema);
  b.RegisterService(&store);
  b.RegisterService(&pipeline);
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  if (!server) return 1;
  std::printf("listening on 127.0.0.1:%d\nexport GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=%s\n", port, ca.c_str());
  std::fflush(stdout);

  int sig;
  sigwait(&stop, &sig);
  std::printf("max calls in flight: %zu\ncalls: %zu\n", delayer.max_in_flight(), delayer.calls());
  std::fflush(stdout);
  ::unlink(ca.c_str());
  ::rmdir(dir);
  std::_Exit(0);  // calls still waiting are abandoned with the process
}
