// The built program: the exit status a script sees, and a flash from a
// separate process with no terminal.

#include <sys/wait.h>

#include <cstdlib>

#include "PadEmulator.h"
#include "support/CliTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Runs the built program through the shell, as a script would, and checks its exit status and what
// it wrote to each output stream. RunProgram builds the command line, waits for the program to end
// and reads both streams back from files in the test's directory. The tests cover the
// informational options, the statuses for refused commands, and a real transfer to a pad emulated
// in the test process, which the program reaches from its own process.
class CliProgramTest : public CliTest {
protected:
    // Runs the program with stdin from /dev/null; stdout and stderr are kept.
    CliResult RunProgram(const std::vector<std::string>& args) {
        // The assignment before the program name sets the variable for this one command only. Each
        // argument is put in single quotes, so paths with spaces stay whole, but an argument must
        // not itself contain a single quote.
        std::string command = "KORVEX_PAUSE_SCALE=0.01 '" + std::string(KORVEX_CLI_PROGRAM) + "'";
        for (const std::string& arg : args) command += " '" + arg + "'";
        command +=
            " <"
            "/dev/null >'" +
            PathIn("stdout") + "' 2>'" + PathIn("stderr") + "'";
        const int status = std::system(command.c_str());
        CliResult result;
        // std::system returns a wait status, not an exit code, so it has to be unpacked. -1 cannot
        // be mistaken for an exit status, which lies between 0 and 255.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const auto out = ReadBytes(PathIn("stdout"));
        const auto err = ReadBytes(PathIn("stderr"));
        result.out.assign(out.begin(), out.end());
        result.err.assign(err.begin(), err.end());
        return result;
    }
};

TEST_F(CliProgramTest, VersionAndHelpGoToStandardOutput) {
    const CliResult version = RunProgram({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("korvex-update-cli ") + KORVEX_VERSION + "\n");

    const CliResult help = RunProgram({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_NE(help.out.find("--trace"), std::string::npos);
}

// No pad is attached in this test. Status 2 is a command line that cannot be used, 3 means no pad
// was found, and 4 is a package that cannot be used.
TEST_F(CliProgramTest, ExitStatusTellsUsageErrorsNoPadAndUnusablePackages) {
    WriteBytes(PathIn("empty.dat"), {});
    WriteBytes(PathIn("good.dat"), PackageBytes({{Header(200, 0x01020000, 10), Payload(10, 1)}}));
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // The rows also fix the order of the checks: a missing package gives 4 although no pad is
    // there either, so the package is read before pads are looked for. With good.dat the same
    // command gets as far as the search and gives 3.
    const std::vector<Case> cases = {
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"flash"}, 2},
        {{"flash", PathIn("good.dat"), PathIn("good.dat")}, 2},
        {{"flash", PathIn("good.dat"), "--wait-back", "soon"}, 2},
        {{"info", "--bogus"}, 2},
        {{"inspect"}, 2},
        {{"list", "extra"}, 2},
        {{"list"}, 3},
        {{"info"}, 3},
        {{"flash", PathIn("good.dat"), "--yes"}, 3},
        {{"inspect", PathIn("empty.dat")}, 4},
        {{"flash", PathIn("missing.dat"), "--yes"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CliResult result = RunProgram(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        // Only inspect has a result to print when it refuses a package.
        if (c.args.empty() || c.args[0] != "inspect") {
            EXPECT_TRUE(result.out.empty()) << result.out;
        }
        EXPECT_FALSE(result.err.empty());
    }
}

TEST_F(CliProgramTest, FlashesAnEmulatedPadWithoutATerminal) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(2);
    options.come_back_after_reset = true;
    options.come_back_delay = 50ms;
    pademu::PadEmulator pad(Dir(), options);
    ASSERT_TRUE(pad.Start());
    const auto payload = Payload(500, 7);
    WriteBytes(PathIn("p.dat"), PackageBytes({{Header(201, 0x01020000, 500), payload}}));

    // Standard input is /dev/null and --yes is absent, so nobody can confirm: status 5 and nothing
    // written. This run comes first, while the pad's image is still empty.
    const CliResult unconfirmed = RunProgram({"flash", PathIn("p.dat")});
    EXPECT_EQ(unconfirmed.status, 5) << unconfirmed.err;
    EXPECT_TRUE(pad.WrittenImage(pademu::Mcu::kMain).empty());

    const CliResult flashed = RunProgram({"flash", PathIn("p.dat"), "--yes"});
    EXPECT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_EQ(Hex(pad.ReadFlash(0x01020000, payload.size())), Hex(payload));
    // The version word now equals the 201 in the package header, so the new version was recorded
    // as well as the bytes.
    EXPECT_EQ(pad.VersionWord(), 201u);
    // No trace lines unless asked for.
    EXPECT_EQ(flashed.err.find("updateDlg("), std::string::npos) << flashed.err;
}

}  // namespace
