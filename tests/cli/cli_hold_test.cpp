// One program per pad: the built program, run twice at once against one
// emulated pad. The first is frozen (SIGSTOP) while it holds the pad, so the
// second always meets the hold, however slow the machine.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BootFirmware.h"
#include "PadEmulator.h"
#include "support/CliTestSupport.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// korvex-update-cli started in the background, its output into files.
class Program {
public:
    Program(std::vector<std::string> args, const std::string& out, const std::string& err) {
        args.insert(args.begin(), KORVEX_CLI_PROGRAM);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        m_Spawned = ::posix_spawn(&m_Pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (!m_Spawned || m_Status) return;
        ::kill(m_Pid, SIGKILL);
        Wait();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Spawned() const { return m_Spawned; }
    pid_t Pid() const { return m_Pid; }
    void Signal(int signal) { ::kill(m_Pid, signal); }
    // The exit status, or 128 + the signal that ended it.
    int Wait() {
        if (!m_Status) {
            int status = 0;
            while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return *m_Status;
    }

private:
    pid_t m_Pid = -1;
    bool m_Spawned = false;
    std::optional<int> m_Status;
};

class CliHoldTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        // The holds of this test's programs in a folder of its own.
        const std::string runtime = PathIn("run");
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        Keep("XDG_RUNTIME_DIR", runtime);
        Keep("KORVEX_PAUSE_SCALE", "0.01");
    }
    void TearDown() override {
        for (const auto& [name, value] : m_Kept) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        CliTest::TearDown();
    }

    // Runs the program to its end with stdin from /dev/null.
    CliResult Run(const std::vector<std::string>& args) {
        Program program(args, PathIn("stdout"), PathIn("stderr"));
        EXPECT_TRUE(program.Spawned());
        CliResult result;
        result.status = program.Wait();
        const auto out = ReadBytes(PathIn("stdout"));
        const auto err = ReadBytes(PathIn("stderr"));
        result.out.assign(out.begin(), out.end());
        result.err.assign(err.begin(), err.end());
        return result;
    }

    std::string WriteImagePackage(const std::vector<std::uint8_t>& payload) {
        const std::string path = PathIn("fw.dat");
        WriteBytes(
            path,
            PackageBytes(
                {{Header(201, 0x01020000, static_cast<std::uint32_t>(payload.size())), payload}}));
        return path;
    }

    static std::string InUse(pid_t holder) {
        return "the pad is in use by another program (PID " + std::to_string(holder) + ")";
    }

private:
    void Keep(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        m_Kept.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> m_Kept;
};

// Each of these, started while another flash holds the pad, sends the pad
// nothing and says who holds it; the flash that holds it goes on to the end.
TEST_F(CliHoldTest, ASecondProgramWritesNothingToAPadAnotherHolds) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(2);
    options.come_back_after_reset = true;
    options.come_back_delay = 50ms;
    // The first's update takes most of a second: it is frozen well inside it.
    options.faults.answer_delay = 50ms;
    pademu::PadEmulator pad(Dir(), options);
    ASSERT_TRUE(pad.Start());
    const std::vector<std::uint8_t> payload = Payload(600, 3);
    const std::string package = WriteImagePackage(payload);

    Program first({"flash", package, "--yes"}, PathIn("first.out"), PathIn("first.err"));
    ASSERT_TRUE(first.Spawned());
    // Its first report is its query, sent with the hold taken.
    ASSERT_TRUE(pad.WaitForReportsReceived(1, 20s));
    first.Signal(SIGSTOP);
    // Each program's first report asks for the information record; the update
    // itself never does.
    const unsigned infoRequests = pad.Counts().boot_commands[pademu::kBootCmdGetInfo];

    struct Case {
        std::vector<std::string> args;
        const char* json;  // a part of the JSON document, when it prints one
    };
    const std::vector<Case> cases = {
        {{"info"}, nullptr},
        {{"info", "--json"}, nullptr},
        {{"flash", package, "--yes"}, nullptr},
        {{"flash", package, "--yes", "--json"},
         "\"outcome\":\"in-use\",\"kind\":\"refused\",\"step\":\"open\""},
        {{"flash", package, "--all", "--yes"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CliResult second = Run(c.args);
        EXPECT_EQ(second.status, 3) << second.err;
        EXPECT_NE(second.err.find(InUse(first.Pid())), std::string::npos) << second.err;
        if (c.json != nullptr) {
            EXPECT_NE(second.out.find(c.json), std::string::npos) << second.out;
        } else {
            EXPECT_EQ(second.out, "");
        }
        EXPECT_EQ(pad.Counts().boot_commands[pademu::kBootCmdGetInfo], infoRequests);
    }

    first.Signal(SIGCONT);
    const int status = first.Wait();
    const std::vector<std::uint8_t> said = ReadBytes(PathIn("first.err"));
    EXPECT_EQ(status, 0) << std::string(said.begin(), said.end());
    EXPECT_EQ(Hex(pad.ReadFlash(0x01020000, payload.size())), Hex(payload));
    EXPECT_EQ(pad.VersionWord(), 201u);
    EXPECT_EQ(pad.Counts().flash_overwrites, 0u);
}

// The hold belongs to the pad's place, which it keeps when it comes back under
// other IDs and another path after the reset; it ends with its holder,
// however that ends.
TEST_F(CliHoldTest, TheHoldOutlastsTheResetAndEndsWhenItsHolderIsKilled) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(2);
    options.come_back_after_reset = true;
    options.come_back_delay = 50ms;
    // The pad that comes back never tells its version, so the first waits
    // for it, holding the pad, until it is killed.
    options.answer_version_query = false;
    pademu::PadEmulator pad(Dir(), options);
    ASSERT_TRUE(pad.Start());
    const std::string bootPath = pad.SocketPath();
    const std::string package = WriteImagePackage(Payload(100, 4));

    Program first({"flash", package, "--yes", "--wait-back", "600"}, PathIn("first.out"),
                  PathIn("first.err"));
    ASSERT_TRUE(first.Spawned());
    ASSERT_TRUE(pad.WaitFor(
        [&] { return pad.Counts().resets > 0 && pad.IsPresent() && pad.ProductId() == 0x1A01; },
        20s));
    ASSERT_NE(pad.SocketPath(), bootPath);

    const CliResult held = Run({"info"});
    EXPECT_EQ(held.status, 3) << held.err;
    EXPECT_NE(held.err.find(InUse(first.Pid())), std::string::npos) << held.err;

    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
    const CliResult free = Run({"info"});
    EXPECT_EQ(free.err.find("in use"), std::string::npos) << free.err;
    // Asked, and the pad kept its silence.
    EXPECT_NE(free.err.find("the pad did not report its version"), std::string::npos) << free.err;
}

}  // namespace
