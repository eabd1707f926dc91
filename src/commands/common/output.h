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
  // The file open at fd, named path in errors.
  OutFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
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
  int fd_;
  std::string path_;
};

// An export's output: written to a temporary file beside the target and
// renamed over it once the export is done, so that an export that fails
// leaves the file it was to replace as it was. The temporary file is made
// with the mode a new file gets (0666 less the umask), or the mode of the
// file it replaces; a link is followed to the file it names. A target that
// is not a regular file (/dev/stdout, /dev/full, a FIFO), or whose folder
// does not let a file be made beside it, is written in place, as OutFile
// writes it. An interrupt (SIGINT, SIGTERM, SIGHUP) while the output is
// under way removes the temporary file before the process ends.
//
//   OSTCLI_TRY(ReplacingFile out, ReplacingFile::Create(path));
//   ... out.Write(text) ...
//   if (failed_before_anything_was_written && out.replaces_a_file()) out.Discard();
//   else OSTCLI_RETURN_IF_ERROR(out.Commit());
//
// Thread rule: one thread at a time.
class ReplacingFile {
 public:
  // Errors read as OutFile::Create's, naming the target.
  static Result<ReplacingFile> Create(const std::string& path);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&& other) = delete;
  // Discards the output unless it was committed.
  ~ReplacingFile();

  // True when a file stood at the target when the output was created.
  bool replaces_a_file() const { return existed_; }

  Status Write(std::string_view text);
  // Closes the output and puts it in the target's place.
  Status Commit();
  // Removes the temporary file: the target stays as it was (a target
  // written in place is only closed).
  void Discard();

 private:
  ReplacingFile(OutFile file, std::string target, std::string temp, bool existed)
      : file_(std::move(file)), target_(std::move(target)), temp_(std::move(temp)), existed_(existed) {}
  OutFile file_;
  std::string target_;
  std::string temp_;  // empty when written in place
  bool existed_;
  bool done_ = false;
  int slot_ = -1;  // where an interrupt finds the temporary file
};

}  // namespace ostcli::commands
