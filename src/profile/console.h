#pragma once
// The terminal of the profile commands: where questions are printed and
// answers read. The commands use Console::Std(); tests hand in streams.
//
// Thread rule: main thread only.

#include <iosfwd>
#include <string>
#include <string_view>

namespace ostcli::profile {

struct Console {
  std::istream* in;
  std::ostream* out;
  // The file descriptor behind in, when it may be a terminal (echo is
  // turned off for secrets); -1 for none.
  int in_fd = -1;

  // Standard input and output.
  static Console Std();
};

enum class Echo { kOn, kOff };

// Prints the question and a newline, then reads one line from
// the console and returns it without its line end ("\n" or "\r\n"). At the
// end of input the answer is empty. All questions of a command read from the
// same buffered stream, so typed-ahead answers are kept. With Echo::kOff
// and a terminal on input, the typed text is not shown.
std::string CmdInput(Console& console, std::string_view question, Echo echo = Echo::kOn);

// Whether the last question found the end of input instead of an answer.
bool AtEndOfInput(const Console& console);

// Whether an answer agrees: exactly "y" or "yes".
bool ConfirmInput(std::string_view answer);

}  // namespace ostcli::profile
