#pragma once

// The streams a command writes to and reads from, and the exit statuses, which
// every part of the command line shares.

#include <cstdio>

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
    // The command did what it was for, but a result or a message could not be
    // written (a full disk, a reader that has gone): a status of its own, so
    // that a flash whose pad was updated never reads as a failed update.
    kExitOutputFailed = 7,
};

struct CliIo {
    std::FILE* out = stdout;     // results for scripts
    std::FILE* err = stderr;     // messages, the prompt, progress
    std::FILE* in = stdin;       // the answer to the version confirmation
    bool errIsTerminal = false;  // draw a progress bar rather than progress lines
    bool inIsTerminal = false;   // someone can answer the confirmation
};

}  // namespace korvex::cli
