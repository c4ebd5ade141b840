#include <unistd.h>

#include <string>
#include <vector>

#include "cli/CliApp.h"

int main(int argc, char** argv) {
    korvex::cli::CliIo io;
    io.errIsTerminal = ::isatty(STDERR_FILENO) != 0;
    io.inIsTerminal = ::isatty(STDIN_FILENO) != 0;
    return korvex::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc), io);
}
