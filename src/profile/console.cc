#include "profile/console.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace ostcli::profile {

Console Console::Std() { return Console{&std::cin, &std::cout, STDIN_FILENO}; }

std::string CmdInput(Console& console, std::string_view question, Echo echo) {
  // The secret must not appear on the screen (or in a terminal recording).
  // Echo goes off before the question is shown, so an answer typed the
  // moment the question appears is not echoed either.
  termios saved{};
  bool restore = false;
  if (echo == Echo::kOff && console.in_fd >= 0 && isatty(console.in_fd) && tcgetattr(console.in_fd, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restore = tcsetattr(console.in_fd, TCSANOW, &quiet) == 0;
  }

  *console.out << question << '\n';
  console.out->flush();

  std::string line;
  if (!std::getline(*console.in, line)) line.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();

  if (restore) {
    tcsetattr(console.in_fd, TCSANOW, &saved);
    // The user's Enter was not echoed either.
    *console.out << '\n';
    console.out->flush();
  }
  return line;
}

bool AtEndOfInput(const Console& console) { return console.in->fail(); }

bool ConfirmInput(std::string_view answer) { return answer == "y" || answer == "yes"; }

}  // namespace ostcli::profile
