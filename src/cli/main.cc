#include "cli/app.h"

int main(int argc, char** argv) { return ostcli::cli::RunMain(argc, argv); }
