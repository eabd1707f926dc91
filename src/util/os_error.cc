/*
 * Builds message text from an errno value, each function wrapping the one before, up to an Error.
 */
#include "util/os_error.h"

#include <cstring>

namespace ostcli::util {

std::string OsErrorText(int err) {
  std::string reason = std::strerror(err);
  // A capital second letter marks an acronym, left unchanged; the size check guards reason[1].
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string text;
  std::string reason = OsErrorText(err);
  // The 3 covers the space and ": ".
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::New(PathErrorText(op, path, err));
}

}  // namespace ostcli::util
