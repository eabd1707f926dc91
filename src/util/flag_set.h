#pragma once
// Command-line options with the behaviour of Go's flag package, which the
// command texts of ostcli follow byte for byte.
//
//   util::FlagSet fs("detect");
//   std::string* out = fs.String("out", "", "path to output `file`");
//   bool* force = fs.Bool("force", false, "don't ask");
//   int64_t* n = fs.Int("limit-rows", 0, "read `N` rows");
//   fs.Parse(args);          // exits 2 on a bad option, 0 after -h/-help
//   const auto& rest = fs.Args();
//
// Options are written -name value, -name=value, --name, or -name alone for
// a boolean; parsing stops at the first argument that is not an option, or
// after "--". Errors are written to the output stream (standard error
// unless set), one of:
//   flag provided but not defined: -NAME
//   invalid value "V" for flag -NAME: parse error | value out of range
//   invalid boolean value "V" for -NAME: parse error
//   flag needs an argument: -NAME
//   bad flag syntax: ARG
// followed by the option list ("Usage of NAME:" and PrintDefaults).
//
// Thread rule: a flag set belongs to one thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ostcli::util {

class FlagSet {
 public:
  enum class OnError {
    kExit,      // exit 2 after an error, 0 after -h/-help (the commands' mode)
    kContinue,  // Parse returns the error; ErrHelp() after -h/-help
  };

  explicit FlagSet(std::string name, OnError on_error = OnError::kExit);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define options. The returned pointers stay valid for the life of the
  // flag set. A word between back quotes in usage names the argument in
  // the option list. REQUIRES: name not defined before.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  // A signed 64-bit integer written as Go accepts it (sign, 0x/0o/0b/0
  // prefixes, underscores between digits).
  int64_t* Int(std::string name, int64_t def, std::string usage);

  // Parses args (without the command words before them). In kExit mode it
  // returns only on success.
  Status Parse(const std::vector<std::string>& args);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether an option was given on the command line.
  bool IsSet(std::string_view name) const;
  const std::string& Name() const { return name_; }

  // Where errors and the option list go; standard error by default.
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& Output() const;

  // Replaces the option list printed on errors and help ("Usage of NAME:"
  // followed by PrintDefaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // The entries of the option list, in name order, without the heading.
  void PrintDefaults() const;

  // The error Parse returns for -h/-help in kContinue mode.
  static const Error& ErrHelp();

  // One entry of the option list.
  struct Option {
    std::string name;
    std::string arg;    // the argument's name; empty for a boolean without one
    std::string usage;  // the usage text, back quotes taken out
    std::string def;    // the default as the list shows it ("\"query\"", "10"); empty when it shows none
    bool takes_value = true;  // false for a boolean
  };
  // The entries of the option list, in its order (by name).
  std::vector<Option> Options() const;

  // For the programs that write the completion files and manual pages from
  // the commands themselves: while a hook is set, every Parse in the process
  // hands its flag set, with all its options defined, to the hook and
  // returns ErrDescribed() without reading the arguments or ending the
  // process. Off (null) unless set; set it on the main thread before any
  // command runs.
  using DescribeHook = std::function<void(const FlagSet&)>;
  static void SetDescribeHook(DescribeHook hook);
  static const Error& ErrDescribed();

 private:
  struct Flag;
  Flag* add(std::string name, std::string usage);
  Status parseOne(bool* seen);
  Status fail(std::string msg);

  std::string name_;
  OnError on_error_;
  std::ostream* out_ = nullptr;
  std::function<void()> usage_;
  std::vector<std::unique_ptr<Flag>> flags_;  // in definition order
  std::vector<std::string> args_;
};

}  // namespace ostcli::util
