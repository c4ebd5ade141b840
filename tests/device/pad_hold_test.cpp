// The files that hold pads: in a folder of the user's alone, created by the
// tool and never through what another program put under their name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "device/PadHold.h"
#include "support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;

class PadHoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) m_OldRuntime = old;
        ::setenv("XDG_RUNTIME_DIR", m_Dir.Path().c_str(), 1);
    }
    void TearDown() override {
        if (m_OldRuntime)
            ::setenv("XDG_RUNTIME_DIR", m_OldRuntime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::path Folder() const { return m_Dir.Path() / "korvex-update"; }
    fs::path HoldFile(const std::string& place) const {
        return Folder() / ("pad-" + PadHoldName(place) + ".lock");
    }
    static std::string Contents(const fs::path& path) {
        std::ifstream file(path);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    TempDir m_Dir;
    std::optional<std::string> m_OldRuntime;
};

TEST_F(PadHoldTest, TheHoldIsAPrivateFileWithItsHoldersPidAndGoesWithIt) {
    const std::unique_ptr<PadHolds> holds = CreatePadHolds();
    {
        HoldAttempt first = holds->TryHold("port:1-2");
        ASSERT_TRUE(first.hold) << first.problem;
        struct stat folder {};
        ASSERT_EQ(::lstat(Folder().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        struct stat file {};
        ASSERT_EQ(::lstat(HoldFile("port:1-2").c_str(), &file), 0);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_mode & 0777, 0600u);
        EXPECT_EQ(Contents(HoldFile("port:1-2")), std::to_string(::getpid()) + "\n");

        // Another holder of the same place, in this program or another.
        const HoldAttempt second = holds->TryHold("port:1-2");
        EXPECT_FALSE(second.hold);
        EXPECT_TRUE(second.heldElsewhere);
        EXPECT_EQ(second.holderPid, static_cast<std::uint32_t>(::getpid()));
        // Another place is another pad.
        EXPECT_TRUE(holds->TryHold("port:1-3").hold);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(HoldFile("port:1-2"))));
    EXPECT_TRUE(holds->TryHold("port:1-2").hold);
}

// What sits under a hold's name that the tool did not create is neither
// followed, nor written, nor waited on: no hold is taken through it.
TEST_F(PadHoldTest, NothingPlantedUnderTheHoldsNameIsUsed) {
    const fs::path target = m_Dir.Path() / "precious";
    enum class Planted { LinkToFile, DanglingLink, Fifo, Directory };
    for (const Planted planted :
         {Planted::LinkToFile, Planted::DanglingLink, Planted::Fifo, Planted::Directory}) {
        SCOPED_TRACE(static_cast<int>(planted));
        fs::remove_all(Folder());
        fs::remove(target);
        ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
        std::ofstream(target) << "keep";
        const fs::path name = HoldFile("emulator:x");
        switch (planted) {
            case Planted::LinkToFile:
                fs::create_symlink(target, name);
                break;
            case Planted::DanglingLink:
                fs::create_symlink(m_Dir.Path() / "nothing", name);
                break;
            case Planted::Fifo:
                ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
                break;
            case Planted::Directory:
                fs::create_directory(name);
                break;
        }
        const HoldAttempt attempt = CreatePadHolds()->TryHold("emulator:x");
        EXPECT_FALSE(attempt.hold);
        EXPECT_FALSE(attempt.heldElsewhere);
        EXPECT_FALSE(attempt.problem.empty());
        EXPECT_EQ(Contents(target), "keep");
        EXPECT_FALSE(fs::exists(m_Dir.Path() / "nothing"));
    }
}

// A folder under the runtime directory's name for ours that is not the user's
// own is left alone: the holds go elsewhere, never into it.
TEST_F(PadHoldTest, AFolderLinkedInForTheHoldsIsNotUsed) {
    const fs::path elsewhere = m_Dir.Path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, Folder());
    const HoldAttempt attempt = CreatePadHolds()->TryHold("port:9-9");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
