#pragma once
// Output helpers of the schema commands: whole writes whose failures are
// reported (an output is never reported complete when writing, flushing or
// closing it failed), and output files created as the commands create them:
// mode 0666 before the umask, truncated if present.
//
// Errors read as the operating system's path errors do:
// "open out.json: permission denied", "write /dev/stdout: broken pipe",
// "close out.json: input/output error".
//
// Thread rule: one thread at a time per file.

#include <ostream>
#include <string>
#include <string_view>

#include "util/result.h"

namespace ostcli::commands {

// Writes text to out and flushes it; a failure is "write <name>: <reason>".
Status WriteAll(std::ostream& out, std::string_view text, std::string_view name);

class OutFile {
 public:
  // Creates (or truncates) the file at path.
  static Result<OutFile> Create(const std::string& path);
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) = delete;
  // Closes the file if still open, ignoring errors.
  ~OutFile();

  Status Write(std::string_view text);
  // Closes the file; idempotent after the first call.
  Status Close();

 private:
  OutFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace ostcli::commands
