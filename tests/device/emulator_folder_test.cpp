// An emulator directory that others can write to: entries that lead elsewhere
// or would hold the tool are neither listed nor opened, and what they hold is
// never repeated in an error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "PadEmulator.h"
#include "device/HidBackend.h"
#include "support/TestEnvironment.h"

namespace {

using namespace std::chrono_literals;

constexpr char kSecret[] = "SECRET-FIRST-LINE";

class EmulatorFolder : public EmulatorDirTest {
protected:
    // A file elsewhere on the machine whose first line must stay there.
    std::string SecretFile() {
        const std::string path = (m_Elsewhere.Path() / "secret").string();
        std::ofstream(path) << kSecret << "\n12345\n";
        return path;
    }

    TempDir m_Elsewhere;
};

TEST_F(EmulatorFolder, EntriesThatAreNotThePadsOwnAreNeitherListedNorOpened) {
    // Real pads in another directory, which a link may name.
    pademu::PadEmulator elsewhere(m_Elsewhere.Path().string(), pademu::PadOptions::ForRow(2));
    ASSERT_TRUE(elsewhere.Start());
    pademu::PadOptions tcp = pademu::PadOptions::ForRow(2);
    tcp.tcp = true;
    pademu::PadEmulator elsewhereTcp(m_Elsewhere.Path().string(), tcp);
    ASSERT_TRUE(elsewhereTcp.Start());
    // Its port file is a good one: only being reached through a link refuses it.
    {
        std::string error;
        ASSERT_NE(CreateTcpEmulatorBackend(m_Elsewhere.Path().string())
                      ->Open(elsewhereTcp.SocketPath(), &error),
                  nullptr)
            << error;
        ASSERT_TRUE(elsewhereTcp.WaitFor(
            [&] { return elsewhereTcp.Counts().connections_accepted == 1; }, 5s));
    }

    struct Case {
        const char* name;
        const char* suffix;
        std::function<void(const std::string& path)> make;
        bool listed;  // a regular port file is listed; it only fails to open
    };
    const Case cases[] = {
        {"port file linked to another file", ".tcp",
         [&](const std::string& path) { std::filesystem::create_symlink(SecretFile(), path); },
         false},
        {"port file linked to a listening pad's port file", ".tcp",
         [&](const std::string& path) {
             std::filesystem::create_symlink(elsewhereTcp.SocketPath(), path);
         },
         false},
        {"FIFO as a port file", ".tcp",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
        {"sparse 4 GiB port file", ".tcp",
         [](const std::string& path) {
             std::ofstream(path) << kSecret;
             ASSERT_EQ(::truncate(path.c_str(), 4LL << 30), 0);
         },
         true},
        {"port file that holds text", ".tcp",
         [](const std::string& path) { std::ofstream(path) << kSecret << "\n"; }, true},
        {"socket linked to another pad's", ".sock",
         [&](const std::string& path) {
             std::filesystem::create_symlink(elsewhere.SocketPath(), path);
         },
         false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Dir() + "/6b3e-1a30-" + std::to_string(++number) + c.suffix;
        c.make(path);
        const std::unique_ptr<HidBackend> backend = std::string(c.suffix) == ".tcp"
                                                        ? CreateTcpEmulatorBackend(Dir())
                                                        : CreateEmulatorBackend(Dir());
        bool listed = false;
        for (const HidInterfaceInfo& info : backend->Enumerate()) listed |= info.path == path;
        EXPECT_EQ(listed, c.listed);

        // As if swapped in between the scan and the open.
        std::string error;
        EXPECT_EQ(backend->Open(path, &error), nullptr);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
        EXPECT_EQ(error.find("12345"), std::string::npos) << error;
    }
    EXPECT_EQ(elsewhere.Counts().connections_accepted, 0u);
    EXPECT_EQ(elsewhereTcp.Counts().connections_accepted, 1u);
}

}  // namespace
