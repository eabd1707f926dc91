/*
 * Enters the front end with kServiceWords, so the command groups run in-process.
 */
#include "cli/app.h"
#include "cli/service_words.h"

int main(int argc, char** argv) { return ostcli::cli::RunMain(argc, argv, &ostcli::cli::kServiceWords); }
