/*
 * Gives tests a scratch directory and a temporary HOME, both undone by destructors, and small
 * helpers to read, write and inspect files.
 */
#include "testutil/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostcli::testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostcli-test-XXXXXX";
  // mkdtemp fills in the X characters in place, so path_ is taken from tmpl only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& rel) const { return path_ + "/" + rel; }

TempHome::TempHome() {
  if (const char* h = std::getenv("HOME")) {
    had_home_ = true;
    // Copied, because the setenv below may invalidate the pointer from getenv.
    old_home_ = h;
  }
  setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home_) {
    setenv("HOME", old_home_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Lets a comparison tell an unopenable file from an empty one, which yields "".
  if (!in) return "<missing>";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type but keeps the permission, setuid, setgid and sticky bits; -1 cannot
  // collide with them.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace ostcli::testutil
