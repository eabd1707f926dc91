/*
 * Runs servers for tests, inside the test process or as a forked child, and connects clients to
 * them. By default both kinds use one TLS folder, made on first use, whose CA is handed to gRPC
 * through the environment. A child writes its output to files in its own temporary folder, and
 * polling those files yields its address. The other helpers extend pipeline messages and read
 * single values from SQLite.
 */
#include "server/tests/harness.h"

#include <sqlite3.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/tls_material.h"

#ifndef OSTREL_LOCAL_BINARY
#error "OSTREL_LOCAL_BINARY names the built ostrel-local"
#endif

namespace ostcli::server::testing {

const std::string& SharedTlsDir() {
  // Initialized once and never deleted, so the returned reference stays valid until the process
  // ends.
  static TempDir* dir = [] {
    auto* d = new TempDir();
    auto m = LoadOrCreateTlsMaterial(d->path());
    if (!m.ok()) std::abort();
    ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (d->path() + "/ca.pem").c_str(), 1);
    return d;
  }();
  return dir->path();
}

std::unique_ptr<LocalServer> StartServer(ServerOptions options) {
  // Port 0 lets the system pick a free port; the caller's listen and tls_dir are always
  // overwritten, its keys only when empty.
  options.listen = "127.0.0.1:0";
  options.tls_dir = SharedTlsDir();
  if (options.keys.empty()) options.keys.push_back({kKeyId, kSecret});
  auto s = LocalServer::Start(std::move(options));
  if (!s.ok()) {
    std::fprintf(stderr, "could not start server: %s\n", s.error().Text().c_str());
    std::abort();
  }
  return std::move(*s);
}

std::unique_ptr<client::Client> Connect(const std::string& address, const std::string& project,
                                        const std::string& collection, const std::string& id,
                                        const std::string& secret) {
  // Called for its side effect: the roots variable must be set before gRPC first reads it, even if
  // no server was started here.
  SharedTlsDir();
  std::vector<client::Opt> opts = {client::WithEndpoint(address)};
  if (!id.empty() || !secret.empty()) opts.push_back(client::WithCredentials(client::KeyCredentials(id, secret)));
  auto c = client::Client::New(project, collection, std::move(opts));
  if (!c.ok()) std::abort();
  return std::move(*c);
}

std::unique_ptr<ServerProcess> ServerProcess::Start(std::vector<std::string> args) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  bool has_listen = false, has_tls = false;
  for (const auto& a : args) {
    has_listen |= a == "-listen";
    has_tls |= a == "-tls-dir";
  }
  if (!has_listen) args.insert(args.end(), {"-listen", "127.0.0.1:0"});
  if (!has_tls) args.insert(args.end(), {"-tls-dir", SharedTlsDir()});
  p->out_path_ = p->dir_.path() + "/stdout";
  p->err_path_ = p->dir_.path() + "/stderr";
  // These pointers reach into bin and args, so neither may change from here until execv.
  std::vector<char*> argv;
  std::string bin = OSTREL_LOCAL_BINARY;
  argv.push_back(bin.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  p->pid_ = ::fork();
  if (p->pid_ == 0) {
    FILE* out = std::freopen(p->out_path_.c_str(), "w", stdout);
    FILE* err = std::freopen(p->err_path_.c_str(), "w", stderr);
    (void)out;
    (void)err;
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  // The start-up lines come before serving; wait for them (or for exit).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends on the start-up lines, the child's exit or the deadline. All three return an object:
  // after an early exit pid() is -1, after a timeout the child still runs and address() is empty.
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = p->Stdout();
    // The final newline shows that the last line was not read half written.
    if (text.find("export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=") != std::string::npos &&
        text.back() == '\n') {
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        p->lines_.push_back(line);
        if (line.rfind("listening on ", 0) == 0) p->address_ = line.substr(13);
      }
      // A generated key is printed right after; give it a moment.
      if (text.find("key: ") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string again = p->Stdout();
        if (again != text) {
          p->lines_.clear();
          std::istringstream in2(again);
          while (std::getline(in2, line)) p->lines_.push_back(line);
        }
      }
      return p;
    }
    int status;
    if (::waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
      // The child is reaped, so its id may be reused; -1 keeps Stop from signalling another
      // process.
      p->pid_ = -1;
      return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p;
}

ServerProcess::~ServerProcess() {
  // Runs before dir_ is destroyed, so the child is gone when its output folder is removed.
  if (pid_ > 0) Stop(SIGKILL);
}

int ServerProcess::Stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // An exit with 3 returns 3; death by SIGKILL (9) returns 137.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

static std::string readAll(const std::string& path) {
  // A file that does not exist yet reads as empty, which lets Start poll before the child has
  // created it.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ServerProcess::Stdout() const { return readAll(out_path_); }
std::string ServerProcess::Stderr() const { return readAll(err_path_); }

namespace pl = ::ostrel::pipeline::v2;

pl::StepConfig* addStep(pl::Pipeline* p, pl::StepType group, const std::string& id) {
  pl::StepConfigs* g = nullptr;
  for (auto& existing : *p->mutable_steps()) {
    if (existing.step_type() == group) g = &existing;
  }
  if (!g) {
    g = p->add_steps();
    g->set_step_type(group);
  }
  auto* s = g->add_steps();
  s->set_identifier(id);
  return s;
}
// Appends, so a second call for the same param adds another variable.
void bind(pl::StepConfig* s, const std::string& param, const std::string& var) {
  (*s->mutable_parameter_configs())[param].add_configs()->set_set_name(var);
}
void constant(pl::StepConfig* s, const std::string& param, const std::string& value) {
  (*s->mutable_constant_configs())[param].add_configs()->set_set_value(value);
}

std::string FirstValue(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return std::string("<error: ") + sqlite3_errmsg(db) + ">";
  std::string out;
  // A NULL column gives "" just like a missing row.
  if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
    // Copied before finalize, which frees the statement's text.
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  return out;
}

}  // namespace ostcli::server::testing
