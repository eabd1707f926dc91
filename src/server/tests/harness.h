#pragma once
// Test harness for ostrel-local: servers in-process or as a child process,
// all serving the same TLS material so that one trusted CA
// (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, read once per process by gRPC) fits
// every server of the test binary; and clients of the project's own client
// library connected to them.
//
// Thread rule: used from the test's thread.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "schemafield/field.h"
#include "ostrel/pipeline/v2/admin.pb.h"
#include "server/server.h"
#include "testutil/temp_dir.h"

struct sqlite3;

namespace ostcli::server::testing {

inline constexpr char kKeyId[] = "test";
inline constexpr char kSecret[] = "t0p-s3cret-value";

// The TLS folder shared by the test binary's servers.
const std::string& SharedTlsDir();

// An in-memory server on a free port accepting kKeyId:kSecret.
std::unique_ptr<LocalServer> StartServer(ServerOptions options = {});

// A client of (project, collection) on address with the given key.
std::unique_ptr<client::Client> Connect(const std::string& address, const std::string& project,
                                        const std::string& collection, const std::string& id = kKeyId,
                                        const std::string& secret = kSecret);

// A fresh temporary folder, removed with the object.
using TempDir = testutil::TempDir;

// The ostrel-local binary run as a child process.
class ServerProcess {
 public:
  // Starts the binary with args (plus -listen 127.0.0.1:0 and the shared
  // -tls-dir unless given) and reads its start-up lines.
  static std::unique_ptr<ServerProcess> Start(std::vector<std::string> args);
  ~ServerProcess();

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  // The start-up lines printed on standard output.
  const std::vector<std::string>& lines() const { return lines_; }
  // Sends sig and waits; the exit status (or 128+signal).
  int Stop(int sig);
  // Everything the process wrote (after Stop).
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::vector<std::string> lines_;
  std::string out_path_, err_path_;
  TempDir dir_;
};

// The first column of the first row of sql on an open database, as text
// ("" when there is no row, "<error: ...>" when the statement fails).
std::string FirstValue(sqlite3* db, const char* sql);

// The gRPC code of a failed call, 0 for success, -1 for an error without one.
inline int code(const Status& s) { return s.ok() ? 0 : s.error().Code().value_or(-1); }
template <class T>
int code(const Result<T>& r) {
  return r.ok() ? 0 : r.error().Code().value_or(-1);
}

// A schema field.
inline schemafield::Field field(std::string name, std::string type,
                                schemafield::Mode mode = schemafield::Mode::kNullable, bool repeated = false) {
  schemafield::Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.mode = mode;
  f.repeated = repeated;
  return f;
}

// Building pipeline messages: the step of template id in group (the group
// is created on first use), a parameter bound to a variable, a constant.
::ostrel::pipeline::v2::StepConfig* addStep(::ostrel::pipeline::v2::Pipeline* p,
                                            ::ostrel::pipeline::v2::StepType group, const std::string& id);
void bind(::ostrel::pipeline::v2::StepConfig* s, const std::string& param, const std::string& var);
void constant(::ostrel::pipeline::v2::StepConfig* s, const std::string& param, const std::string& value);

}  // namespace ostcli::server::testing
