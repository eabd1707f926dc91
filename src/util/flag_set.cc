/*
 * Parses command-line options by the rules of Go's flag package. Options are registered first, and
 * each registration returns a pointer to the value that parsing later overwrites. Parse copies the
 * arguments and lets parseOne consume them from the front until an operand, "--", the end or an
 * error; what is left stays in args_. Errors in the arguments go through fail, which prints the
 * message and the usage text. A describe hook, when set, takes the place of parsing altogether.
 */
#include "util/flag_set.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <variant>

#include "util/go_format.h"
#include "util/go_number.h"

namespace ostcli::util {
namespace {

// Sets bit 0x20, turning 'B' (0x42) into 'b' (0x62). Other characters may change too, but none
// that isn't a letter lands in 'a' to 'z', so the range test in parseInt holds.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

enum class NumErr { kNone, kSyntax, kRange };

// strconv.ParseInt(s, 0, 64). Like Go, *out is 0 after a syntax error and
// the nearest limit after a range error.
NumErr parseInt(std::string_view s0, int64_t* out) {
  *out = 0;
  // s loses its sign and prefix below; s0 stays whole for the underscore check.
  std::string_view s = s0;
  if (s.empty()) return NumErr::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumErr::kSyntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. "0x" alone falls to the octal branch, where
    // 'x' has digit value 33 and is a syntax error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // "017" gives 15; a plain "0" leaves nothing to loop over and stays 0.
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    // Tests before multiplying, so n never wraps. In base 10 with n = 1844674407370955161, digit 5
    // still fits and reaches the uint64_t maximum, while 6 is out of range.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      *out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      return NumErr::kRange;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return NumErr::kSyntax;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
  // without the sign are not. Negating in unsigned arithmetic avoids signed overflow for that
  // value.
  if (n > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) {
    *out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumErr::kRange;
  }
  *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return NumErr::kNone;
}

// strconv.ParseBool; *out is false after an error.
bool parseBool(std::string_view s, bool* out) {
  *out = false;
  // Only these exact spellings count, so "yes", "tRUE" and an empty value are errors.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

const char* numErrText(NumErr e) { return e == NumErr::kRange ? "value out of range" : "parse error"; }

}  // namespace

// The alternative held by value is the option's type. It is fixed at registration and must not
// change, because callers hold pointers into it.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def_text;  // the default as Go's Value.String() prints it
  std::variant<std::string, bool, int64_t> value;
  bool set = false;
};

FlagSet::FlagSet(std::string name, OnError on_error) : name_(std::move(name)), on_error_(on_error) {}
FlagSet::~FlagSet() = default;

// Allocated once and never destroyed, so the reference stays valid during program exit.
const Error& FlagSet::ErrHelp() {
  static const Error* err = new Error(Error::New("flag: help requested"));
  return *err;
}

std::ostream& FlagSet::Output() const { return out_ ? *out_ : std::cerr; }

// Each Flag has its own heap allocation, so pointers handed out earlier survive growth of flags_.
FlagSet::Flag* FlagSet::add(std::string name, std::string usage) {
  flags_.push_back(std::make_unique<Flag>());
  Flag* f = flags_.back().get();
  f->name = std::move(name);
  f->usage = std::move(usage);
  return f;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag* f = add(std::move(name), std::move(usage));
  f->def_text = def;
  f->value = std::move(def);
  return &std::get<std::string>(f->value);
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag* f = add(std::move(name), std::move(usage));
  f->def_text = def ? "true" : "false";
  f->value = def;
  return &std::get<bool>(f->value);
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  Flag* f = add(std::move(name), std::move(usage));
  f->def_text = std::to_string(def);
  f->value = def;
  return &std::get<int64_t>(f->value);
}

// True only after a successful parse of the option, even if the given value equals the default;
// false for an unknown name.
bool FlagSet::IsSet(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f->set;
  }
  return false;
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

std::vector<FlagSet::Option> FlagSet::Options() const {
  // Sorts pointers, leaving flags_ in registration order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<Option> options;
  options.reserve(sorted.size());
  for (const Flag* f : sorted) {
    Option o;
    o.name = f->name;
    o.takes_value = !std::holds_alternative<bool>(f->value);
    // The argument name is the back-quoted word of the usage text, else the
    // type word; a boolean without a quoted word shows none.
    o.usage = f->usage;
    bool quoted = false;
    // "write to `file`" gives the argument name "file" and the usage "write to file". A lone back
    // quote changes nothing.
    if (size_t i = o.usage.find('`'); i != std::string::npos) {
      if (size_t j = o.usage.find('`', i + 1); j != std::string::npos) {
        o.arg = o.usage.substr(i + 1, j - i - 1);
        o.usage = o.usage.substr(0, i) + o.arg + o.usage.substr(j + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      if (std::holds_alternative<std::string>(f->value)) o.arg = "string";
      if (std::holds_alternative<int64_t>(f->value)) o.arg = "int";
    }
    bool zero = f->def_text.empty() || f->def_text == "false" || f->def_text == "0";
    // An empty def makes PrintDefaults leave out the "(default ...)" part.
    if (!zero) o.def = std::holds_alternative<std::string>(f->value) ? Quote(f->def_text) : f->def_text;
    options.push_back(std::move(o));
  }
  return options;
}

void FlagSet::PrintDefaults() const {
  std::string b;
  for (const Option& o : Options()) {
    b.assign("  -").append(o.name);
    // The argument name counts in the width tested below: "  -v" is 4 characters and gets a tab, "
    // -n int" is 8 and its usage moves to the next line.
    if (!o.arg.empty()) b.append(" ").append(o.arg);
    // One-letter options keep their usage on the same line.
    b.append(b.size() <= 4 ? "\t" : "\n    \t");
    for (char c : o.usage) {
      if (c == '\n') {
        b.append("\n    \t");
      } else {
        b.push_back(c);
      }
    }
    if (!o.def.empty()) b.append(" (default ").append(o.def).append(")");
    b.push_back('\n');
    Output() << b;
  }
}

Status FlagSet::fail(std::string msg) {
  Output() << msg << '\n';
  Usage();
  return Error::New(std::move(msg));
}

// Handles at most one option. *seen is true only when one was stored; false with Ok means the
// options have ended, and false with an error means parsing failed.
Status FlagSet::parseOne(bool* seen) {
  *seen = false;
  if (args_.empty()) return Ok();
  const std::string s = args_.front();
  // A lone "-" or a word without a dash is an operand and stays in args_, unlike "--", which is
  // removed.
  if (s.size() < 2 || s[0] != '-') return Ok();
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return Ok();
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first '=', so "-o=a=b" gives "a=b", and "-o=" gives an empty value that still
  // counts as present.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  Flag* flag = nullptr;
  for (const auto& f : flags_) {
    if (f->name == name) flag = f.get();
  }
  if (flag == nullptr) {
    // Reached only when no such option is registered, so a program can define its own -h or -help.
    if (name == "help" || name == "h") {
      Usage();
      return ErrHelp();
    }
    return fail("flag provided but not defined: -" + name);
  }

  // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as an
  // operand.
  if (auto* b = std::get_if<bool>(&flag->value)) {
    if (has_value) {
      if (!parseBool(value, b)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
    } else {
      *b = true;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives -5.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (auto* str = std::get_if<std::string>(&flag->value)) {
      *str = value;
    } else if (auto* n = std::get_if<int64_t>(&flag->value)) {
      // As in Go, a bad value still replaces the option's value.
      if (NumErr e = parseInt(value, n); e != NumErr::kNone) {
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + numErrText(e));
      }
    }
  }
  // Not reached after a bad value, so a failed parse does not mark the option as set.
  flag->set = true;
  *seen = true;
  return Ok();
}

namespace {

// One hook for the whole process, shared by every FlagSet.
FlagSet::DescribeHook& describeHook() {
  static FlagSet::DescribeHook* hook = new FlagSet::DescribeHook();
  return *hook;
}

}  // namespace

void FlagSet::SetDescribeHook(DescribeHook hook) { describeHook() = std::move(hook); }

const Error& FlagSet::ErrDescribed() {
  static const Error* err = new Error(Error::New("flag: options described"));
  return *err;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Returns before args_ is touched and regardless of on_error_, so the caller gets ErrDescribed
  // even in a set that would exit on errors.
  if (const DescribeHook& hook = describeHook()) {
    hook(*this);
    return ErrDescribed();
  }
  args_ = args;
  for (;;) {
    bool seen;
    Status st = parseOne(&seen);
    // seen must be tested first: an Ok status comes both with a stored option and at the end of
    // the options.
    if (seen) continue;
    if (st.ok()) return st;
    if (on_error_ == OnError::kContinue) return st;
    // std::exit does not destroy local objects, so a stream living on the stack would lose
    // buffered text.
    Output().flush();
    // Asking for help is a success, status 0; other errors exit with 2.
    std::exit(st.error().Is(ErrHelp()) ? 0 : 2);
  }
}

}  // namespace ostcli::util
