#include "cli/app.h"

// The command groups are handed over to the service program.
int main(int argc, char** argv) { return ostcli::cli::RunMain(argc, argv, nullptr); }
