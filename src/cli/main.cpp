#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/CliApp.h"

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // Nothing from outside the run ends it between two reports. A reader that
    // leaves the pipe (head, grep -m1, a pager) makes a write fail, which the
    // command says and its exit status shows, rather than killing the program
    // with a pad half written. A closed terminal is no request to stop: the run
    // goes to its end, bounded as every run is (docs/cli.md says why).
    // A file that reaches the size limit (ulimit -f) is the same: a write
    // that fails, not a signal that ends the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    korvex::cli::CliIo io;
    io.errIsTerminal = ::isatty(STDERR_FILENO) != 0;
    io.inIsTerminal = ::isatty(STDIN_FILENO) != 0;
    return korvex::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc), io);
}
