#include "cli/docgen/model.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <regex>
#include <sstream>
#include <string_view>

#include "cli/app.h"
#include "cli/service_words.h"
#include "commands/common/command.h"
#include "profile/profile_store.h"

namespace ostcli::cli::docgen {
namespace {

// A command that has not answered by then waits for something that never
// comes; the build fails instead of hanging.
constexpr unsigned kChildSeconds = 20;

// What one run of a command showed.
struct Outcome {
  bool described = false;        // it reached the option parser
  std::vector<Option> options;   // its flag set, when described
  std::string printed;           // its output and error output up to then
  bool ok = false;               // when not described: whether it succeeded
  std::string error;             // when not described: its error text
};

// The child hands its outcome to the parent as length-prefixed fields.
void put(std::string& b, std::string_view s) {
  b += std::to_string(s.size());
  b += ':';
  b.append(s);
}

bool take(std::string_view& in, std::string* s) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  size_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  in.remove_prefix(colon + 1);
  if (n > in.size()) return false;
  s->assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

std::string encode(const Outcome& o) {
  std::string b;
  put(b, o.described ? "D" : o.ok ? "O" : "E");
  put(b, o.printed);
  put(b, o.error);
  put(b, std::to_string(o.options.size()));
  for (const Option& opt : o.options) {
    put(b, opt.name);
    put(b, opt.arg);
    put(b, opt.usage);
    put(b, opt.def);
    put(b, opt.takes_value ? "1" : "0");
  }
  return b;
}

bool decode(std::string_view in, Outcome* o) {
  std::string kind, count;
  if (!take(in, &kind) || !take(in, &o->printed) || !take(in, &o->error) || !take(in, &count)) return false;
  o->described = kind == "D";
  o->ok = kind == "O";
  if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos) return false;
  for (size_t n = std::stoul(count); n > 0; --n) {
    Option opt;
    std::string takes;
    if (!take(in, &opt.name) || !take(in, &opt.arg) || !take(in, &opt.usage) || !take(in, &opt.def) ||
        !take(in, &takes)) {
      return false;
    }
    opt.takes_value = takes == "1";
    o->options.push_back(std::move(opt));
  }
  return in.empty();
}

void writeAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    b.remove_prefix(static_cast<size_t>(n));
  }
}

Result<std::string> readAll(int fd) {
  std::string b;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("read from child: " + std::string(std::strerror(errno)));
    if (n == 0) return b;
    b.append(buf, static_cast<size_t>(n));
  }
}

// Waits for the child; an error unless it exited with status 0.
Status reap(pid_t pid, const std::string& what) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::New(what + ": wait: " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFSIGNALED(status)) return Error::New(what + ": ended by signal " + std::to_string(WTERMSIG(status)));
  return Error::New(what + ": exit status " + std::to_string(WEXITSTATUS(status)));
}

std::string joined(const std::vector<std::string>& words) {
  std::string s = "ostcli";
  for (const std::string& w : words) s += " " + w;
  return s;
}

// Runs a command in a child process, so that whatever it does (end the
// process, keep state, ask questions) stays there. The parser's describe
// hook reports the flag set and ends the child at the first Parse.
Result<Outcome> runCommand(commands::CommandRun run, const std::vector<std::string>& words,
                           const commands::Args& args) {
  const std::string what = joined(words);
  int fds[2];
  if (::pipe(fds) != 0) return Error::New(what + ": pipe: " + std::strerror(errno));
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = ::fork();
  if (pid < 0) return Error::New(what + ": fork: " + std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(kChildSeconds);
    // Whatever reaches the descriptors themselves is not the command's text.
    if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    std::ostringstream printed;
    std::cout.rdbuf(printed.rdbuf());
    std::cerr.rdbuf(printed.rdbuf());
    std::istringstream in;
    profile::Store store;
    commands::CommandEnv env{.in = &in, .out = &std::cout, .err = &std::cerr, .in_fd = -1, .store = &store};
    auto finish = [&](Outcome& o) {
      o.printed = printed.str();
      writeAll(fds[1], encode(o));
      ::_exit(0);
    };
    util::FlagSet::SetDescribeHook([&](const util::FlagSet& fs) {
      Outcome o;
      o.described = true;
      o.options = fs.Options();
      finish(o);
    });
    Status st = run(env, args);
    Outcome o;
    o.ok = st.ok();
    if (!st.ok()) o.error = st.error().Text();
    finish(o);
  }
  ::close(fds[1]);
  Result<std::string> data = readAll(fds[0]);
  ::close(fds[0]);
  OSTCLI_RETURN_IF_ERROR(reap(pid, what));
  if (!data.ok()) return data.error();
  Outcome o;
  if (!decode(*data, &o)) return Error::New(what + ": the child's report is cut short");
  return o;
}

// The words of "usage: ostcli WORD <w1|w2|...> [options...]" in a group's
// usage error; false when the text is no such line.
bool groupWords(const std::string& text, const std::string& word, std::vector<std::string>* words) {
  const std::string head = "usage: ostcli " + word + " <";
  size_t at = text.find(head);
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return false;
  size_t from = at + head.size();
  size_t to = text.find("> [options...]", from);
  if (to == std::string::npos || to == from) return false;
  std::string list = text.substr(from, to - from);
  if (list.find_first_of(" \n<>") != std::string::npos) return false;
  words->clear();
  for (size_t start = 0;;) {
    size_t bar = list.find('|', start);
    words->push_back(list.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return true;
}

Command commandFrom(std::vector<std::string> words, const Outcome& o) {
  Command c;
  c.words = std::move(words);
  if (o.described) {
    c.options = o.options;
    // A command whose first argument is a path prints its usage first.
    constexpr std::string_view kUsage = "usage: ";
    size_t at = o.printed.rfind(kUsage, 0) == 0 ? 0 : o.printed.find("\nusage: ");
    if (at != std::string::npos) {
      if (at > 0) ++at;  // past the line end
      c.usage = o.printed.substr(at + kUsage.size());
      while (!c.usage.empty() && c.usage.back() == '\n') c.usage.pop_back();
    }
  }
  return c;
}

}  // namespace

Result<Program> ProbeOstcli() { return ProbeCommands("ostcli", CommandWords(kServiceWords)); }

Result<Program> ProbeCommands(const std::string& name, const std::vector<CommandWord>& table) {
  Program p;
  p.name = name;
  for (const CommandWord& cw : table) {
    Word w;
    w.word = std::string(cw.word);
    w.in_usage = cw.in_usage;
    // Without arguments a group answers with its usage line; a plain
    // command runs, reaching its option parser if it has one.
    OSTCLI_TRY(Outcome bare, runCommand(cw.run, {w.word}, {}));
    if (!bare.described && !bare.ok && groupWords(bare.error, w.word, &w.subwords)) {
      for (const std::string& sub : w.subwords) {
        OSTCLI_TRY(Outcome help, runCommand(cw.run, {w.word, sub}, {sub, "-h"}));
        w.commands.push_back(commandFrom({w.word, sub}, help));
      }
    } else {
      w.commands.push_back(commandFrom({w.word}, bare));
    }
    p.words.push_back(std::move(w));
  }
  if (p.words.empty()) return Error::New(name + ": no command words");
  return p;
}

std::vector<Option> ParseOptionList(const std::string& text) {
  std::vector<Option> options;
  bool first_usage_line = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) == 0) {
      Option o;
      std::string rest = line.substr(3);
      size_t tab = rest.find('\t');
      std::string head = rest.substr(0, tab);
      if (tab != std::string::npos) o.usage = rest.substr(tab + 1);
      size_t space = head.find(' ');
      o.name = head.substr(0, space);
      if (space != std::string::npos) o.arg = head.substr(space + 1);
      o.takes_value = !o.arg.empty();
      first_usage_line = tab == std::string::npos;
      options.push_back(std::move(o));
    } else if (line.rfind("    \t", 0) == 0 && !options.empty()) {
      Option& o = options.back();
      if (!first_usage_line) o.usage += '\n';
      o.usage += line.substr(5);
      first_usage_line = false;
    }
  }
  // The default the list appends, when it is one the parser writes: a
  // quoted text, a number or true (a usage text may say "(default: ...)"
  // or "(default DIR/...)" of its own).
  static const std::regex kDefault(R"re( \(default ("(?:[^"\\]|\\.)*"|-?[0-9]+|true)\)$)re");
  for (Option& o : options) {
    std::smatch m;
    if (std::regex_search(o.usage, m, kDefault)) {
      o.def = m[1];
      o.usage.resize(static_cast<size_t>(m.position(0)));
    }
  }
  return options;
}

Result<Program> ProbeOptionList(const std::string& name, const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return Error::New(name + ": pipe: " + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) return Error::New(name + ": fork: " + std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    if (int null = ::open("/dev/null", O_RDONLY); null >= 0) ::dup2(null, STDIN_FILENO);
    ::alarm(kChildSeconds);
    ::execl(path.c_str(), path.c_str(), "-h", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  Result<std::string> text = readAll(fds[0]);
  ::close(fds[0]);
  OSTCLI_RETURN_IF_ERROR(reap(pid, path + " -h"));
  if (!text.ok()) return text.error();
  const std::string heading = "Usage of " + name + ":\n";
  size_t at = text->find(heading);
  if (at == std::string::npos) return Error::New(path + " -h: no \"Usage of " + name + ":\" line");
  Program p;
  p.name = name;
  p.command.options = ParseOptionList(text->substr(at + heading.size()));
  if (p.command.options.empty()) return Error::New(path + " -h: no options listed");
  return p;
}

}  // namespace ostcli::cli::docgen
