// korvex-pad-emulator as a program: a boot-mode session that ends with the reset leaves its
// outputs and verdict, and SIGTERM ends it cleanly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/RawClient.h"

// Runs the emulator executable as a child process and judges it from outside: by its exit status,
// its printed verdict, the files it writes and the socket file it removes. Each test waits for the
// socket file, acts on the program with a whole boot session or a SIGTERM, and reaps the child
// before checking what it left, since only an ended program has surely written everything.
extern char** environ;

namespace pademu::testing {
namespace {

// Owns one child process, so that a test that returns early on a failed ASSERT leaves no emulator
// running.
class Program {
public:
    Program(std::vector<std::string> arguments, const std::string& stdout_path) {
        // The path becomes argv[0]. It is inserted before the pointers are taken below, because an
        // insert can move the strings they would point into.
        arguments.insert(arguments.begin(), KORVEX_PAD_EMULATOR_PATH);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opens the file as descriptor 1 in the child alone; the test's own output is untouched.
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        spawned_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // Once reaped, the pid may belong to another process, so only a child not yet waited for
        // is killed.
        if (spawned_ && !reaped_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }

    bool Spawned() const { return spawned_; }
    void Signal(int signal) { ::kill(pid_, signal); }
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        // A death by signal becomes 128 plus its number, SIGTERM (15) giving 143, so a check for 0
        // accepts a normal exit only.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    bool spawned_ = false;
    bool reaped_ = false;
};

bool WaitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

Bytes BootRequest(std::uint8_t cmd, std::uint32_t length, std::uint32_t total,
                  std::uint32_t address, const Bytes& data = {}) {
    Bytes report = Report({0x00, 0x05, cmd});
    for (int i = 0; i < 4; ++i) {
        // The three numbers go out low byte first: address 0x01020000 becomes 00 00 02 01 in bytes
        // 14 to 17. The data follows at byte 18 and must fit in the rest of the report.
        report[6 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        report[10 + i] = static_cast<std::uint8_t>(total >> (8 * i));
        report[14 + i] = static_cast<std::uint8_t>(address >> (8 * i));
    }
    std::copy(data.begin(), data.end(), report.begin() + 18);
    return report;
}

TEST(PadEmulatorProgramTest, BootSessionEndsWithResetAndVerifiesThePackage) {
    TempDir dir;
    const std::string package_path = dir.Path() + "/firmware.dat";
    Bytes payload(60);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 3);
    Bytes package{0x96, 0, 0, 0, 0x00, 0x00, 0x02, 0x01, 60, 0, 0, 0};
    package.resize(28, 0);
    package.insert(package.end(), payload.begin(), payload.end());
    std::ofstream(package_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()),
               static_cast<std::streamsize>(package.size()));

    const std::string pads = dir.Path() + "/pads";
    std::filesystem::create_directory(pads);
    Program program(
        {"--dir", pads, "--row", "2", "--exit-after-reset", "--timeout", "60", "--verify-package",
         package_path, "--dump-main", dir.Path() + "/main.bin", "--dump-flash",
         dir.Path() + "/flash.txt", "--transcript", dir.Path() + "/transcript.txt"},
        dir.Path() + "/stdout.txt");
    ASSERT_TRUE(program.Spawned());
    ASSERT_TRUE(WaitForFile(pads + "/6b3e-1a30.sock"));

    RawClient client(pads + "/6b3e-1a30.sock");
    const auto exchange = [&](const Bytes& request) {
        ASSERT_TRUE(client.Send(request));
        const auto answer = client.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)[3], 0x00) << "status";
        EXPECT_EQ((*answer)[5], request[2]) << "cmd_params";
    };
    exchange(BootRequest(0x04, 0, 0x8000, 0x01020000));
    // The address lies inside a region, not at its start: the dump below shows the whole region
    // from 0x01078000.
    exchange(BootRequest(0x04, 0, 0x8000, 0x0107FFF0));
    exchange(BootRequest(0x03, 46, 60, 0x01020000, Bytes(payload.begin(), payload.begin() + 46)));
    // The 60 bytes go in two writes, 46 and 14, so the second starts at 0x01020000 + 46 =
    // 0x0102002E.
    exchange(BootRequest(0x03, 14, 60, 0x0102002E, Bytes(payload.begin() + 46, payload.end())));
    exchange(BootRequest(0x02, 4, 4, 0x0107FFF0, {0x96, 0, 0, 0}));
    exchange(BootRequest(0x07, 0, 0, 0));

    EXPECT_EQ(program.Wait(), 0);
    const Bytes verdict = ReadFile(dir.Path() + "/stdout.txt");
    EXPECT_EQ(std::string(verdict.begin(), verdict.end()),
              "match: 1 image(s), main MCU 0x3c bytes at 0x1020000\n");
    EXPECT_EQ(ReadFile(dir.Path() + "/main.bin"), payload);
    // Two regions written: the image's and the version word's, each whole with its address.
    const Bytes flash = ReadFile(dir.Path() + "/flash.txt");
    std::istringstream lines(std::string(flash.begin(), flash.end()));
    std::vector<std::pair<std::string, std::string>> regions;
    for (std::string address, bytes; lines >> address >> bytes;)
        regions.emplace_back(address, bytes);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].first, "01020000");
    EXPECT_EQ(regions[0].second.size(), 2u * 0x8000);
    EXPECT_EQ(regions[0].second.substr(0, 8), "00030609");
    // The last payload byte, 59 * 3 = 177 = 0xb1, and then erased flash. Two hex digits stand for
    // one byte, hence the doubled offsets.
    EXPECT_EQ(regions[0].second.substr(2 * 59, 4), "b1ff");
    EXPECT_EQ(regions[1].first, "01078000");
    // 0x0107FFF0 - 0x01078000 = 0x7FF0 is where the version word lies in its region.
    EXPECT_EQ(regions[1].second.substr(2 * 0x7FF0, 10), "96000000ff");
    EXPECT_FALSE(ReadFile(dir.Path() + "/transcript.txt").empty());
    EXPECT_FALSE(std::filesystem::exists(pads + "/6b3e-1a30.sock"));
}

TEST(PadEmulatorProgramTest, SigtermEndsCleanlyAndRemovesTheSocket) {
    TempDir dir;
    Program program({"--dir", dir.Path(), "--row", "0", "--name", "pad1"},
                    dir.Path() + "/stdout.txt");
    ASSERT_TRUE(program.Spawned());
    const std::string socket = dir.Path() + "/6b3e-1a01-pad1.sock";
    // A signal sent before the program is up could end it by the default action, and Wait() would
    // give 143.
    ASSERT_TRUE(WaitForFile(socket));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace pademu::testing
