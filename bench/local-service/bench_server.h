#pragma once
// The ostrel-local child process of the local-service benchmarks: started
// with a fresh TLS folder (trusted through GRPC_DEFAULT_SSL_ROOTS_FILE_PATH)
// and one key, on a free port; and its CPU time from /proc.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "server/tls_material.h"

namespace bench {

inline constexpr char kKeyId[] = "bench";
inline constexpr char kSecret[] = "bench-secret";

// utime + stime of a process, in seconds.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which is in parentheses).
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class ServerProcess {
 public:
  // Starts ostrel-local in a temporary folder, with a data folder unless
  // memory is set. False when it does not come up.
  bool Start(bool memory) {
    dir_ = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
    if (!::mkdtemp(dir_.data())) return false;
    auto tls = ostcli::server::LoadOrCreateTlsMaterial(dir_ + "/tls");
    if (!tls.ok()) return false;
    ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (dir_ + "/tls/ca.pem").c_str(), 1);
    const std::string out_path = dir_ + "/stdout";
    const std::string key = std::string(kKeyId) + ":" + kSecret;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!std::freopen(out_path.c_str(), "w", stdout)) ::_exit(127);
      std::string data = dir_ + "/data", tls_dir = dir_ + "/tls";
      if (memory) {
        ::execl(OSTREL_LOCAL_BINARY, OSTREL_LOCAL_BINARY, "-listen", "127.0.0.1:0", "-tls-dir", tls_dir.c_str(),
                "-key", key.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(OSTREL_LOCAL_BINARY, OSTREL_LOCAL_BINARY, "-listen", "127.0.0.1:0", "-data", data.c_str(),
                "-tls-dir", tls_dir.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    for (int i = 0; i < 500 && address_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(out_path);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("listening on ", 0) == 0) address_ = line.substr(13);
      }
    }
    return !address_.empty();
  }

  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  std::string dir_, address_;
};

}  // namespace bench
