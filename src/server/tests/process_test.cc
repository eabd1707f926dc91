// The ostrel-local binary: start-up lines, options, keys, signals and
// durability of its data folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/time/clock.h"
#include "client/call_context.h"
#include "client/field.h"
#include "client/pipeline.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "server/tests/harness.h"
#include "server/tls_material.h"

namespace ostcli::server {
namespace {

using client::LocalValue;
using testing::Connect;
using testing::ServerProcess;
using testing::TempDir;
namespace pl = ::ostrel::pipeline::v2;

const std::string kKeyArg = std::string(testing::kKeyId) + ":" + testing::kSecret;

grpc::Status createRecordPipeline(const client::Client& c, const std::string& name) {
  pl::CreatePipelineRequest req;
  req.mutable_pipeline()->mutable_pipeline()->set_type(pl::RECORD_PIPELINE);
  req.mutable_pipeline()->mutable_pipeline()->mutable_identifier()->set_name(name);
  req.mutable_pipeline()->mutable_pipeline()->mutable_identifier()->set_version("v1");
  pl::CreatePipelineResponse resp;
  grpc::ClientContext call;
  if (Status st = c.NewContext({}).ApplyTo(&call); !st.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Text());
  return pl::PipelineAdmin::NewStub(c.ClientConn())->CreatePipeline(&call, req, &resp);
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The binary run with exactly `args`, optionally under a descriptor limit
// set in the child before exec: for starts that must fail, and for what
// the shared harness does not do.
class Child {
 public:
  explicit Child(std::vector<std::string> args, std::optional<rlimit> nofile = std::nullopt) {
    out_ = dir_.path() + "/stdout";
    err_ = dir_.path() + "/stderr";
    std::string bin = OSTREL_LOCAL_BINARY;
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (nofile && ::setrlimit(RLIMIT_NOFILE, &*nofile) != 0) ::_exit(126);
      if (!std::freopen(out_.c_str(), "w", stdout) || !std::freopen(err_.c_str(), "w", stderr)) ::_exit(126);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) Stop(SIGKILL);
  }

  // Waits for the start-up lines; false when the process ended first.
  bool Started() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = Stdout();
      size_t at = text.find("listening on ");
      if (at != std::string::npos && text.find("export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=") != std::string::npos &&
          text.back() == '\n') {
        address_ = text.substr(at + 13, text.find('\n', at) - at - 13);
        return true;
      }
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The exit status once the process ends by itself; -1 when it is still
  // running after `limit` (it is then killed).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > deadline) {
        Stop(SIGKILL);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  int Stop(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }
  // Open descriptors of the running process.
  int Descriptors() const {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
    return ec ? -1 : static_cast<int>(std::distance(it, std::filesystem::directory_iterator()));
  }
  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }
  std::string Stdout() const { return readFile(out_); }
  std::string Stderr() const { return readFile(err_); }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  TempDir dir_;
  std::string out_, err_, address_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// ListFields, given up after `within`.
Status listFields(const client::Client& c, absl::Duration within) {
  auto got = c.Schema().Fields(client::CallContext().WithDeadline(absl::Now() + within));
  if (!got.ok()) return got.error();
  return Ok();
}

std::string tryLine(const std::string& address, const std::string& id, const std::string& secret) {
  return "try: ostcli init -endpoint " + address + " -creds " + id + "," + secret +
         " -project demo -collection products -profile local -force";
}

TEST(Process, StartUpLinesAndGeneratedKey) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  std::string key_line;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto p = ServerProcess::Start({"-data", data});
    ASSERT_FALSE(p->address().empty()) << p->Stderr();
    ASSERT_EQ(p->lines().size(), 4u) << p->Stdout();
    EXPECT_EQ(p->lines()[0], "listening on " + p->address());
    EXPECT_EQ(p->lines()[1], "export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=" + testing::SharedTlsDir() + "/ca.pem");
    ASSERT_EQ(p->lines()[2].rfind("key: local-", 0), 0u);
    if (run == 0) key_line = p->lines()[2];
    EXPECT_EQ(p->lines()[2], key_line);  // kept in the data folder, not made anew

    // The printed key is accepted, and the try line is ready to paste.
    std::string id = key_line.substr(5, key_line.find(' ', 5) - 5);
    std::string secret = key_line.substr(key_line.rfind(' ') + 1);
    EXPECT_EQ(p->lines()[3], tryLine(p->address(), id, secret));
    auto c = Connect(p->address(), "proj", "coll", id, secret);
    EXPECT_TRUE(c->Schema().Fields({}).ok());
    EXPECT_EQ(p->Stop(SIGINT), 0);
  }
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data + "/ostrel.db"), 0600u);
  EXPECT_EQ(modeOf(data + "/key"), 0600u);
}

TEST(Process, GivenKeysOnlyAndNoSecretInAnyOutput) {
  auto p = ServerProcess::Start({"-key", kKeyArg, "-key=second:0ther-secret"});
  ASSERT_FALSE(p->address().empty()) << p->Stderr();
  // No key line for given keys; the try line names the first one and
  // leaves its secret to the user.
  ASSERT_EQ(p->lines().size(), 3u) << p->Stdout();
  EXPECT_EQ(p->lines()[2], tryLine(p->address(), testing::kKeyId, "<secret>"));
  for (auto [id, secret, ok] : {std::tuple{std::string(testing::kKeyId), std::string(testing::kSecret), true},
                                {"second", "0ther-secret", true},
                                {testing::kKeyId, "0ther-secret", false},
                                {"second", testing::kSecret, false}}) {
    auto c = Connect(p->address(), "proj", "coll", id, secret);
    EXPECT_EQ(c->Schema().Fields({}).ok(), ok) << id;
  }
  EXPECT_EQ(p->Stop(SIGTERM), 0);
  for (const std::string& out : {p->Stdout(), p->Stderr()}) {
    EXPECT_EQ(out.find(testing::kSecret), std::string::npos) << out;
    EXPECT_EQ(out.find("0ther-secret"), std::string::npos) << out;
  }
}

// Listening on every interface, the try line dials this machine.
TEST(Process, TryLineDialsThisMachine) {
  for (const std::string listen : {":0", "0.0.0.0:0"}) {
    SCOPED_TRACE(listen);
    auto p = ServerProcess::Start({"-key", kKeyArg, "-listen", listen});
    ASSERT_EQ(p->lines().size(), 3u) << p->Stderr();
    const std::string dial = "127.0.0.1:" + p->address().substr(p->address().rfind(':') + 1);
    EXPECT_EQ(p->lines()[2], tryLine(dial, testing::kKeyId, "<secret>"));
    EXPECT_TRUE(listFields(*Connect(dial, "proj", "coll"), absl::Seconds(20)).ok());
    EXPECT_EQ(p->Stop(SIGTERM), 0);
  }
}

TEST(Process, BadOptionsExitWithStatus2) {
  const struct {
    std::vector<std::string> args;
    std::string message;  // on standard error
  } cases[] = {
      {{"-key", "nocolon"}, "invalid -key value: want ID:SECRET"},
      {{"-key", ":x"}, "invalid -key id"},
      {{"-page-size", "0"}, "-page-size"},
      {{"-nosuch", "1"}, "flag provided but not defined: -nosuch"},
      {{"stray"}, "unexpected argument: stray"},
      // A port out of range used to listen on a random port.
      {{"-listen", "127.0.0.1:99999"},
       "invalid value \"127.0.0.1:99999\" for flag -listen: address 127.0.0.1:99999: invalid port"},
      {{"-listen", "127.0.0.1:-1"}, "address 127.0.0.1:-1: invalid port"},
      {{"-listen", "127.0.0.1"}, "address 127.0.0.1: missing port in address"},
      {{"-listen", "::1:7443"}, "address ::1:7443: too many colons in address"},
      {{"-listen", "[::1:7443"}, "address [::1:7443: missing ']' in address"},
      {{"-latency", "fast"}, "invalid value \"fast\" for flag -latency: parse error"},
      {{"-latency", "20"}, "invalid value \"20\" for flag -latency: parse error"},
      {{"-latency", "-5ms"}, "invalid value \"-5ms\" for flag -latency: negative duration"},
      {{"-latency", "2562048h"}, "invalid value \"2562048h\" for flag -latency: parse error"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-tls-dir", testing::SharedTlsDir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    Child p(args);
    EXPECT_EQ(p.Wait(), 2) << p.Stdout();
    std::string err = p.Stderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Errors of option values come with the option list, as the flag
    // package prints them.
    if (c.message.rfind("invalid value", 0) == 0 || c.message.rfind("flag provided", 0) == 0) {
      EXPECT_NE(err.find("Usage of ostrel-local:"), std::string::npos) << err;
    }
  }
}

// A second server on an address in use fails instead of sharing the port
// (and splitting the calls between two databases); the first goes on
// serving, and its address is free again as soon as it stops.
TEST(Process, ListensExclusively) {
  auto first = ServerProcess::Start({"-key", kKeyArg});
  ASSERT_FALSE(first->address().empty()) << first->Stderr();
  auto c = Connect(first->address(), "proj", "coll");
  ASSERT_TRUE(listFields(*c, absl::Seconds(20)).ok());
  const std::string port = first->address().substr(first->address().rfind(':') + 1);
  for (const std::string& addr : {first->address(), "localhost:" + port, "0.0.0.0:" + port, ":" + port}) {
    SCOPED_TRACE(addr);
    Child second({"-listen", addr, "-key", kKeyArg, "-tls-dir", testing::SharedTlsDir()});
    EXPECT_EQ(second.Wait(), 1) << second.Stdout();
    EXPECT_EQ(second.Stdout(), "");
    EXPECT_NE(second.Stderr().find("ostrel-local: listen tcp " + addr + ": bind: address already in use"),
              std::string::npos)
        << second.Stderr();
  }
  EXPECT_TRUE(listFields(*c, absl::Seconds(20)).ok());
  c.reset();
  EXPECT_EQ(first->Stop(SIGTERM), 0);

  // The stopped server's connections linger in TIME_WAIT: a restart on the
  // same address must not wait for them.
  auto again = ServerProcess::Start({"-key", kKeyArg, "-listen", first->address()});
  ASSERT_EQ(again->address(), first->address()) << again->Stderr();
  EXPECT_TRUE(listFields(*Connect(again->address(), "proj", "coll"), absl::Seconds(20)).ok());
  EXPECT_EQ(again->Stop(SIGTERM), 0);
}

// The soft descriptor limit is raised to the hard one at start.
TEST(Process, RaisesTheDescriptorLimit) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 64) GTEST_SKIP() << "hard descriptor limit too low";
  Child p({"-listen", "127.0.0.1:0", "-key", kKeyArg, "-tls-dir", testing::SharedTlsDir()}, rlimit{64, lim.rlim_max});
  ASSERT_TRUE(p.Started()) << p.Stderr();
  rlimit now{};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

// Idle connections beyond the descriptor limit make accept fail; once they
// are gone the server accepts again (it used to stay up refusing everyone).
TEST(Process, AcceptsAgainAfterDescriptorsRanOut) {
  Child p({"-listen", "127.0.0.1:0", "-key", kKeyArg, "-tls-dir", testing::SharedTlsDir()}, rlimit{64, 64});
  ASSERT_TRUE(p.Started()) << p.Stderr();
  ASSERT_LT(p.Descriptors(), 50) << "too many descriptors at start for this test";
  auto c = Connect(p.address(), "proj", "coll");
  ASSERT_TRUE(listFields(*c, absl::Seconds(20)).ok());

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(p.address().substr(p.address().rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << i;
    idle.push_back(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto exhausted = [&] {
    std::string err = p.Stderr();
    std::transform(err.begin(), err.end(), err.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return err.find("too many open files") != std::string::npos;
  };
  while (!exhausted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(exhausted()) << "accept never ran out of descriptors: " << p.Stderr();
  for (int fd : idle) ::close(fd);

  // The connection already open and a new one both work.
  EXPECT_TRUE(listFields(*c, absl::Seconds(20)).ok());
  auto fresh = Connect(p.address(), "proj", "coll");
  Status st = listFields(*fresh, absl::Seconds(20));
  EXPECT_TRUE(st.ok()) << st.error().Text();
  EXPECT_NE(p.Stderr().find("accepting connections again"), std::string::npos) << p.Stderr();
  c.reset();
  fresh.reset();
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

// -latency holds every call back: a caller that gives up sooner never gets
// an answer, a patient one does. A stop does not wait the delay out.
TEST(Process, LatencyDelaysEveryCall) {
  auto p = ServerProcess::Start({"-key", kKeyArg, "-latency", "400ms"});
  ASSERT_FALSE(p->address().empty()) << p->Stderr();
  auto c = Connect(p->address(), "proj", "coll");
  ASSERT_TRUE(listFields(*c, absl::Seconds(20)).ok());  // connected
  Status quick = listFields(*c, absl::Milliseconds(100));
  ASSERT_FALSE(quick.ok());
  EXPECT_EQ(quick.error().Code(), grpc::StatusCode::DEADLINE_EXCEEDED) << quick.error().Text();
  auto denied = Connect(p->address(), "proj", "coll", testing::kKeyId, "wrong");
  Status refused = listFields(*denied, absl::Milliseconds(100));  // refusals wait too
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code(), grpc::StatusCode::DEADLINE_EXCEEDED) << refused.error().Text();
  EXPECT_TRUE(listFields(*c, absl::Seconds(20)).ok());
  EXPECT_EQ(p->Stop(SIGTERM), 0);

  auto slow = ServerProcess::Start({"-key", kKeyArg, "-latency", "1h"});
  ASSERT_FALSE(slow->address().empty()) << slow->Stderr();
  auto sc = Connect(slow->address(), "proj", "coll");
  std::atomic<bool> waiting{false};
  std::thread call([&] {
    waiting = true;
    (void)listFields(*sc, absl::Minutes(5));
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the call reach the server
  EXPECT_EQ(slow->Stop(SIGTERM), 0);
  call.join();
}

// What the data folder holds is checked at start: a damaged or emptied
// database, key or TLS file stops the server with the file named, and is
// left as it was (a new key or CA would lock every saved profile out).
TEST(Process, RefusesADamagedDataFolder) {
  TempDir tmp;
  const std::string pristine = tmp.path() + "/pristine";
  {
    // Records through the shared TLS folder, then a start that makes the
    // folder's own TLS material.
    auto p = ServerProcess::Start({"-data", pristine});
    ASSERT_GE(p->lines().size(), 3u) << p->Stderr();
    const std::string& key = p->lines()[2];
    ASSERT_EQ(key.rfind("key: ", 0), 0u);
    auto c = Connect(p->address(), "proj", "coll", key.substr(5, key.find(' ', 5) - 5), key.substr(key.rfind(' ') + 1));
    schemafield::Field sku;
    sku.name = "sku";
    sku.type = "STRING";
    sku.mode = schemafield::Mode::kUnique;
    ASSERT_TRUE(c->Schema().CreateField({}, sku).ok());
    ASSERT_TRUE(createRecordPipeline(*c, "rp").ok());
    for (int i = 0; i < 200; ++i) {
      client::Record r{{"title", LocalValue::Text(std::string(100, 'a' + i % 26))}};
      ASSERT_TRUE(c->Pipeline("rp", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(std::to_string(i))), r).ok());
    }
    c.reset();
    EXPECT_EQ(p->Stop(SIGTERM), 0);
    Child own({"-listen", "127.0.0.1:0", "-data", pristine});
    ASSERT_TRUE(own.Started()) << own.Stderr();
    EXPECT_EQ(own.Stop(SIGTERM), 0);
    ASSERT_TRUE(std::filesystem::exists(pristine + "/tls/ca.pem"));
    ASSERT_FALSE(std::filesystem::exists(pristine + "/ostrel.db-wal"));
  }

  auto overwrite = [](const std::string& path, std::streamoff at, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  const struct {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    std::string file;     // relative to the folder: named, and left alone
    std::string message;  // after the folder's path
  } cases[] = {
      {"database emptied", [&](const std::string& d) { write(d + "/ostrel.db", ""); }, "ostrel.db",
       "/ostrel.db is empty, but "},
      {"database pages overwritten",
       [&](const std::string& d) {
         for (int page = 1; page < 6; ++page) overwrite(d + "/ostrel.db", page * 4096, std::string(16, '\xff'));
       },
       "ostrel.db", "/ostrel.db is damaged ("},
      {"database header overwritten", [&](const std::string& d) { overwrite(d + "/ostrel.db", 0, "not a database!!"); },
       "ostrel.db", "/ostrel.db is damaged (file is not a database)"},
      {"key garbled", [&](const std::string& d) { write(d + "/key", "garbage\n"); }, "key", "/key is damaged"},
      {"key emptied", [&](const std::string& d) { write(d + "/key", ""); }, "key", "/key is damaged"},
      {"certificate garbled", [&](const std::string& d) { write(d + "/tls/server.pem", "not a certificate\n"); },
       "tls/server.pem", "/tls/server.pem is not a PEM certificate"},
      {"server key removed", [&](const std::string& d) { std::filesystem::remove(d + "/tls/server-key.pem"); },
       "tls/ca.pem", "/tls/server-key.pem: no such file or directory"},
      {"CA of other material",
       [&](const std::string& d) {
         auto other = GenerateTlsMaterial({"localhost"});
         write(d + "/tls/ca.pem", other->ca_pem);
       },
       "tls/ca.pem", "/tls/server.pem was not issued by the CA of ca.pem"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.path() + "/case" + std::to_string(n++);
    std::filesystem::copy(pristine, dir, std::filesystem::copy_options::recursive);
    c.damage(dir);
    const std::string before = readFile(dir + "/" + c.file);
    Child p({"-listen", "127.0.0.1:0", "-data", dir});
    EXPECT_EQ(p.Wait(), 1) << p.Stdout();
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_NE(p.Stderr().find("ostrel-local: "), std::string::npos) << p.Stderr();
    EXPECT_NE(p.Stderr().find(dir + c.message), std::string::npos) << p.Stderr();
    EXPECT_EQ(readFile(dir + "/" + c.file), before);
    EXPECT_EQ(p.Stderr().find("BEGIN"), std::string::npos);  // no key material in the message
  }

  // The untouched folder starts; so does an empty database in a folder
  // that never held anything else.
  Child ok({"-listen", "127.0.0.1:0", "-data", pristine});
  EXPECT_TRUE(ok.Started()) << ok.Stderr();
  EXPECT_EQ(ok.Stop(SIGTERM), 0);
  const std::string fresh = tmp.path() + "/fresh";
  std::filesystem::create_directory(fresh);
  write(fresh + "/ostrel.db", "");
  Child empty({"-listen", "127.0.0.1:0", "-data", fresh, "-key", kKeyArg, "-tls-dir", testing::SharedTlsDir()});
  EXPECT_TRUE(empty.Started()) << empty.Stderr();
  EXPECT_EQ(empty.Stop(SIGTERM), 0);
}

TEST(Process, DataSurvivesSigtermAndRestart) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  {
    auto p = ServerProcess::Start({"-data", data, "-key", kKeyArg});
    auto c = Connect(p->address(), "proj", "coll");
    schemafield::Field sku;
    sku.name = "sku";
    sku.type = "STRING";
    sku.mode = schemafield::Mode::kUnique;
    ASSERT_TRUE(c->Schema().CreateField({}, sku).ok());
    ASSERT_TRUE(createRecordPipeline(*c, "rp").ok());
    for (int i = 0; i < 20; ++i) {
      client::Record r{{"title", LocalValue::Text("t" + std::to_string(i))}};
      ASSERT_TRUE(c->Pipeline("rp", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(std::to_string(i))), r).ok());
    }
    EXPECT_EQ(p->Stop(SIGTERM), 0);
  }
  auto p = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  auto c = Connect(p->address(), "proj", "coll");
  auto got = c->GetRecord({}, client::NewKey("sku", LocalValue::Text("13")));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->at("title").text(), "t13");
  int n = 0;
  auto it = c->Keys({}, "sku");
  while (it.Next().ok()) ++n;
  EXPECT_EQ(n, 20);
  EXPECT_EQ(createRecordPipeline(*c, "rp").error_code(), grpc::ALREADY_EXISTS);  // the pipeline is back too
  EXPECT_TRUE(c->Pipeline("rp", "").CreateRecord({}, {}, {}).ok());
  EXPECT_EQ(p->Stop(SIGTERM), 0);
}

void stopDuringWrites(int sig);

// Writers keep storing while the server is stopped: with SIGTERM the calls
// under way finish and the process exits 0; with SIGKILL it dies at once.
// Either way the database restarts intact and keeps every acknowledged
// write.
TEST(Process, StopDuringWritesKeepsAConsistentDatabase) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    stopDuringWrites(sig);
  }
}

void stopDuringWrites(int sig) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  auto p = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  {
    auto c = Connect(p->address(), "proj", "coll");
    schemafield::Field sku;
    sku.name = "sku";
    sku.type = "STRING";
    sku.mode = schemafield::Mode::kUnique;
    ASSERT_TRUE(c->Schema().CreateField({}, sku).ok());
    ASSERT_TRUE(createRecordPipeline(*c, "rp").ok());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  // The last acknowledged n of each key, per writer (each writer owns its
  // keys): an acknowledged write must survive the kill.
  std::vector<std::map<std::string, int>> acked(4);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      auto c = Connect(p->address(), "proj", "coll");
      for (int i = 0; !stop; ++i) {
        client::Record r{{"writer", LocalValue::Int(w)}, {"n", LocalValue::Int(i)},
                         {"body", LocalValue::Text(std::string(200, 'a' + w))}};
        auto out = c->Pipeline("rp", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(std::to_string(w * 1000000 + i % 50))), r);
        if (!out.ok()) break;
        acked[w][std::to_string(w * 1000000 + i % 50)] = i;
        ++acknowledged;
      }
    });
  }
  while (acknowledged < 300) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(p->Stop(sig), sig == SIGTERM ? 0 : 128 + SIGKILL);
  stop = true;
  for (auto& t : writers) t.join();

  // The file itself: intact, and every record's key rows match it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data + "/ostrel.db").c_str(), &db), SQLITE_OK);
  auto scalar = [&](const char* sql) { return testing::FirstValue(db, sql); };
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  int records = std::stoi(scalar("SELECT COUNT(*) FROM records"));
  EXPECT_GT(records, 0);
  EXPECT_LE(records, 200);  // 4 writers over 50 keys each: replaced, never duplicated
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM records r WHERE (SELECT COUNT(*) FROM record_values v "
                   "WHERE v.rid = r.rid AND v.field = 'sku') != 1"),
            "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM record_values v WHERE NOT EXISTS "
                   "(SELECT 1 FROM records r WHERE r.rid = v.rid)"),
            "0");
  sqlite3_close(db);

  // And the restarted server serves every record it lists.
  auto again = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  auto c = Connect(again->address(), "proj", "coll");
  int listed = 0;
  auto it = c->Keys({}, "sku");
  for (;;) {
    auto k = it.Next();
    if (!k.ok()) break;
    ++listed;
    EXPECT_TRUE(c->GetRecord({}, *k).ok());
  }
  EXPECT_EQ(listed, records);
  for (const auto& keys : acked) {
    for (const auto& [sku, n] : keys) {
      auto got = c->GetRecord({}, client::NewKey("sku", LocalValue::Text(sku)));
      ASSERT_TRUE(got.ok()) << "acknowledged record " << sku << " lost";
      // The acknowledged write or a later one (committed, answer lost).
      EXPECT_GE(std::stoi(got->at("n").text()), n) << sku;
    }
  }
  EXPECT_TRUE(c->Pipeline("rp", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("after")), {}).ok());
  EXPECT_EQ(again->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ostcli::server
