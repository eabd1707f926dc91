#pragma once
// The front end of ostcli: reads the command word, loads the profile store,
// builds the client of the active profile and runs the command, then prints
// the command's error. Returns the process exit status: 0, or 1 after a
// printed error (option errors end the process earlier with 2, help with 0).
//
// Thread rule: main thread, once per process.

namespace ostcli::cli {

int RunMain(int argc, char** argv);

}  // namespace ostcli::cli
