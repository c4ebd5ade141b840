#pragma once

// korvex-update-cli as a function: the program's main() and the tests call it
// with the streams it writes to and reads from.

#include <cstdio>
#include <string>
#include <vector>

namespace korvex::cli {

// Documented in --help and docs/cli.md; scripts depend on the numbers.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNoPad = 3,
    kExitPackageUnusable = 4,
    kExitCancelled = 5,
    kExitNotBack = 6,
};

struct CliIo {
    std::FILE* out = stdout;     // results for scripts
    std::FILE* err = stderr;     // messages, the prompt, progress
    std::FILE* in = stdin;       // the answer to the version confirmation
    bool errIsTerminal = false;  // draw a progress bar rather than progress lines
    bool inIsTerminal = false;   // someone can answer the confirmation
};

// Runs one command line (without the program name) and returns the exit status.
int RunCli(const std::vector<std::string>& args, const CliIo& io);

}  // namespace korvex::cli
