#include "cli/service_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/os_error.h"

// The build names the program and its installed folder relative to the
// folder of ostcli.
#ifndef OSTCLI_SERVICE_PROGRAM
#define OSTCLI_SERVICE_PROGRAM "ostcli-service"
#endif
#ifndef OSTCLI_SERVICE_DIR
#define OSTCLI_SERVICE_DIR "../lib/ostcli"
#endif

namespace ostcli::cli {

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "could not start the service commands: %s\n", why.c_str());
  return 1;
}

}  // namespace

int RunServiceProgram(char** argv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(util::PathErrorText("readlink", "/proc/self/exe", ec.value()));
  const fs::path here = self.parent_path();
  const fs::path installed = (here / OSTCLI_SERVICE_DIR).lexically_normal();
  for (const fs::path& dir : {here, installed}) {
    const fs::path program = dir / OSTCLI_SERVICE_PROGRAM;
    execv(program.c_str(), argv);
    // Only a program that is not there sends us on to the next place; one
    // that is there but cannot run is the error to report.
    if (errno != ENOENT) return fail(util::PathErrorText("exec", program.native(), errno));
  }
  return fail(std::string(OSTCLI_SERVICE_PROGRAM) + " is neither beside " + self.native() + " nor in " +
              installed.native());
}

}  // namespace ostcli::cli
