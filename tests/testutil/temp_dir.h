#pragma once
// A temporary folder for one test, removed with everything in it when the
// test ends; and a temporary HOME that points there while it lives.
//
// Thread rule: one test thread.

#include <string>

namespace ostcli::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Join(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets HOME to a fresh temporary folder; restores the old value at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();

  const std::string& path() const { return dir_.path(); }
  // <home>/.config/ostrel/config
  std::string ConfigFile() const { return dir_.Join(".config/ostrel/config"); }

 private:
  TempDir dir_;
  bool had_home_ = false;
  std::string old_home_;
};

// The file's bytes, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// The permission bits of path, or -1.
int FileMode(const std::string& path);

}  // namespace ostcli::testutil
