#pragma once
// The hand-over from ostcli to the service program, `ostcli-service`: the
// same front end with the command groups, the service client and the RPC
// runtime linked in (service_words.h). Keeping them out of ostcli spares the
// words that never call the service (version, config, init) the loading,
// relocation and static initialisers of gRPC, protobuf, OpenSSL and
// yaml-cpp, which cost several times the rest of such a command.
//
// A second program rather than a shared module opened on first use: Debian's
// static gRPC, protobuf and abseil archives are built for executables only
// (their thread-local variables use the local-exec model, which a module
// opened with dlopen cannot have), and their shared libraries bring some
// fifty more that take longer to load than the whole command. Replacing the
// process keeps the standard streams, terminal, exit status and signals the
// command's own, and costs the service commands one more exec of a small
// static program.
//
// The service program is looked for only beside the running ostcli (a build
// tree) and in its installed place relative to it (OSTCLI_SERVICE_DIR, e.g.
// ../lib/ostcli), both found from /proc/self/exe: never from the current
// folder, PATH or another variable that could make ostcli run someone
// else's program.
//
// Thread rule: main thread, before any other thread starts.

namespace ostcli::cli {

// Replaces the process with the service program run with argv (same
// arguments, standard streams and environment). Returns only when that
// could not be done, after writing why to standard error: the exit status 1.
int RunServiceProgram(char** argv);

}  // namespace ostcli::cli
