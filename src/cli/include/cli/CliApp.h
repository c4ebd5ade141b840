#pragma once

// korvex-update-cli as a function: the program's main() and the tests call it
// with the streams it writes to and reads from.

#include <string>
#include <vector>

#include "cli/CliIo.h"

namespace korvex::cli {

// Runs one command line (without the program name) and returns the exit status.
int RunCli(const std::vector<std::string>& args, const CliIo& io);

}  // namespace korvex::cli
