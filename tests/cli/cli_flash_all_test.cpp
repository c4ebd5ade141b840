// flash --all: every pad at once in one process, against emulated pads.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "PadEmulator.h"
#include "support/CliTestSupport.h"
#include "support/StrictJson.h"

namespace {

using namespace std::chrono_literals;
using pademu::Direction;
using pademu::Mcu;
using pademu::PadEmulator;
using pademu::PadOptions;

// Runs flash --all inside the test process against several emulated pads and checks the exit
// status, the messages, the JSON document and what each pad holds afterwards. The fixture supplies
// boot-mode and application-mode pads and one package with two images; the tests vary the pads'
// faults, the answers typed and the kind of terminal. A pad's socket path changes when it comes
// back after its reset, so tests that need the old path take it before the run. Loops over cases
// clear the pads at the end of each round, because --all acts on every pad it finds.
constexpr int kBootRow = 2;
constexpr std::uint32_t kPackageVersion = 0x000300C8;  // 2.00 beta3

class CliFlashAllTest : public CliPadsTest {
protected:
    // Named: emulated pads are told apart, on their way back too, by the NAME
    // in their socket's file name, as real ones are by their USB port.
    static PadOptions BootPad(const std::string& name) {
        PadOptions options = PadOptions::ForRow(kBootRow);
        options.name = name;
        options.come_back_after_reset = true;
        options.come_back_delay = 50ms;
        return options;
    }
    static PadOptions AppPad(const std::string& name) {
        PadOptions options = PadOptions::ForRow(0);
        options.name = name;
        return options;
    }
    // Two images, 300 and 100 bytes, with different contents and versions. A boot pad takes both
    // and ends up with the version of the first; an application pad is checked for the first
    // alone.
    std::string Package() {
        const std::string path = PathIn("fw.dat");
        WriteBytes(path, PackageBytes({{Header(kPackageVersion, 0x01020000, 300), m_Main},
                                       {Header(105, 0x8000, 100, 1), m_AtMcu}}));
        return path;
    }
    void ExpectBootPadHoldsThePackage(const PadEmulator& pad) {
        EXPECT_EQ(Hex(pad.ReadFlash(0x01020000, m_Main.size())), Hex(m_Main));
        // The second image's header gives address 0x8000, and its bytes are read back from the
        // emulated flash at 0x80008000.
        EXPECT_EQ(Hex(pad.ReadFlash(0x80008000, m_AtMcu.size())), Hex(m_AtMcu));
        EXPECT_EQ(pad.VersionWord(), kPackageVersion);
        EXPECT_TRUE(pad.Faults().empty()) << testing::PrintToString(pad.Faults());
    }
    void ExpectAppPadTookTheFirstImage(const PadEmulator& pad) {
        const pademu::AppTransfer transfer = pad.Transfer();
        EXPECT_TRUE(transfer.ended);
        // The received image may be longer than the payload, so only its first 300 bytes are
        // compared. The size has to be asserted first, or begin() + 300 could pass the end.
        ASSERT_GE(transfer.image.size(), m_Main.size());
        EXPECT_EQ(Hex({transfer.image.begin(), transfer.image.begin() + 300}), Hex(m_Main));
    }
    // When the pad received its first and its last image write.
    static std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>
    WriteSpan(const PadEmulator& pad) {
        std::vector<std::chrono::steady_clock::time_point> writes;
        // Image writes are picked out by the bytes at index 1 and 2; the size test before them
        // keeps shorter reports from being read past their end.
        for (const pademu::TranscriptEntry& entry : pad.Transcript())
            if (entry.direction == Direction::kToPad && entry.bytes.size() > 2 &&
                entry.bytes[1] == 0x05 && entry.bytes[2] == 0x03)
                writes.push_back(entry.time);
        // Without any write both times are the clock's epoch. The overlap check then fails, as it
        // should, because no first write lies before that last one.
        if (writes.empty()) return {};
        return {writes.front(), writes.back()};
    }

    const std::vector<std::uint8_t> m_Main = Payload(300, 20);
    const std::vector<std::uint8_t> m_AtMcu = Payload(100, 21);
};

TEST_F(CliFlashAllTest, EveryPadIsUpdatedAtOnceAndComesBackWhereItWasAttached) {
    // Busy erases stretch each boot pad's writes over several pauses, so that
    // pads updated one after the other could not overlap.
    PadOptions leftOptions = BootPad("left");
    leftOptions.erase_busy_count = 10;
    PadOptions rightOptions = BootPad("right");
    rightOptions.erase_busy_count = 10;
    PadEmulator& left = StartPad(leftOptions);
    PadEmulator& right = StartPad(rightOptions);
    PadEmulator& app = StartPad(AppPad("app"));
    // Kept as copies from before the run: the JSON names each pad by its old path, while
    // SocketPath() later gives the new one.
    const std::string leftPath = left.SocketPath();
    const std::string rightPath = right.SocketPath();
    const std::string appPath = app.SocketPath();

    const CliResult result = RunCapturedCli({"flash", Package(), "--all", "--yes", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    ExpectBootPadHoldsThePackage(left);
    ExpectBootPadHoldsThePackage(right);
    ExpectAppPadTookTheFirstImage(app);
    const auto [leftFirst, leftLast] = WriteSpan(left);
    const auto [rightFirst, rightLast] = WriteSpan(right);
    // Two spans overlap when the later start comes before the earlier end. With writes from 0 to
    // 100 ms and from 40 to 140 ms, 40 < 100 holds; one after the other, 0 to 100 and 110 to 210,
    // 110 < 100 does not.
    EXPECT_LT(std::max(leftFirst, rightFirst), std::min(leftLast, rightLast))
        << "the boot pads were not written at the same time";

    // The same confirmation for all three pads (1.50 each), said once.
    EXPECT_EQ(Occurrences(result.err, "Fw 2.00 beta3 and current is 1.50 (--yes)"), 1u)
        << result.err;
    // Plain progress lines, each with its pad's path.
    for (const std::string& path : {leftPath, rightPath, appPath})
        EXPECT_NE(result.err.find(path + ": progress 100%"), std::string::npos) << result.err;

    Json::Value document;
    ASSERT_TRUE(ParseStrictJson(result.out, document)) << result.out;
    EXPECT_EQ(Keys(document),
              (std::vector<std::string>{"exitStatus", "package", "pads", "seconds"}));
    EXPECT_EQ(document["exitStatus"].asInt(), 0);
    ASSERT_EQ(document["pads"].size(), 3u);
    // Looked up by the path before the update, so the checks below do not depend on the order of
    // the pads in the document.
    std::map<std::string, Json::Value> byPath;
    for (const Json::Value& pad : document["pads"]) {
        EXPECT_EQ(Keys(pad),
                  (std::vector<std::string>{"exitStatus", "kind", "numbers", "openError", "outcome",
                                            "package", "pad", "pathAfter", "reason", "seconds",
                                            "step", "versionAfter", "versionBefore"}));
        EXPECT_EQ(pad["outcome"].asString(), "upgraded");
        byPath[pad["pad"]["path"].asString()] = pad;
    }
    // Each pad is matched to the one that came back at its own place, never to
    // another pad: the boot pads return in application mode under new paths.
    EXPECT_EQ(byPath[leftPath]["pathAfter"].asString(), left.SocketPath());
    EXPECT_EQ(byPath[rightPath]["pathAfter"].asString(), right.SocketPath());
    EXPECT_EQ(byPath[appPath]["pathAfter"].asString(), appPath);
    // The boot pad has a new path but keeps its name at the end, and that name is what ties the
    // two paths together. The application pad's path stays the same.
    EXPECT_NE(left.SocketPath(), leftPath);
    EXPECT_NE(left.SocketPath().find("-left.sock"), std::string::npos);
    EXPECT_EQ(byPath[appPath]["pad"]["mode"].asString(), "application");
}

TEST_F(CliFlashAllTest, OnePadFailingMakesTheStatusWhileTheOthersFinish) {
    PadEmulator& left = StartPad(BootPad("left"));
    PadOptions failingOptions = AppPad("failing");
    // This pad gives up partway, after three blocks. The other two must still receive the complete
    // package, and the summary counts them as 2 of 3.
    failingOptions.faults.failure_after_blocks = 3;
    PadEmulator& failing = StartPad(failingOptions);
    PadEmulator& right = StartPad(BootPad("right"));
    const std::string failingPath = failing.SocketPath();

    const CliResult result = RunCapturedCli({"flash", Package(), "--all", "--yes"});
    EXPECT_EQ(result.status, 1) << result.err;
    ExpectBootPadHoldsThePackage(left);
    ExpectBootPadHoldsThePackage(right);
    EXPECT_TRUE(failing.Transfer().failed);
    EXPECT_NE(result.err.find(failingPath + ": update failed: the pad reported a failure"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("2 of 3 pads updated; exit status 1"), std::string::npos)
        << result.err;
}

// Worst is not the highest number. The cases rank 1 (failed) above 6 (written but not back), 6
// above 3 (no answer), and 3 above 0.
TEST_F(CliFlashAllTest, TheStatusIsTheWorstOfThePads) {
    struct Case {
        const char* name;
        std::vector<PadOptions> pads;
        int status;
    };
    // Written, but never back.
    PadOptions stayedAway = PadOptions::ForRow(kBootRow);
    stayedAway.name = "away";
    PadOptions failing = AppPad("failing");
    failing.faults.failure_after_blocks = 0;
    PadOptions silent = BootPad("silent");
    silent.faults.drop_answers.all = true;
    // A row 1 pad cannot be updated by this command, which counts as a failure: status 1 even
    // though the pad beside it is updated.
    PadOptions modeSwitchOnly = PadOptions::ForRow(1);
    modeSwitchOnly.name = "switch";
    const std::vector<Case> cases = {
        {"all updated", {BootPad("a"), AppPad("b")}, 0},
        {"a silent pad over an updated one", {BootPad("a"), silent}, 3},
        {"not back over silent", {silent, stayedAway}, 6},
        {"failed over not back", {stayedAway, failing, silent}, 1},
        {"a pad that takes no firmware in application mode", {modeSwitchOnly, BootPad("a")}, 1},
    };
    const std::string package = Package();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The command runs in this process, so the global outlives a run; each case starts with it
        // off.
        g_LogEnabled = false;
        for (const PadOptions& options : c.pads) StartPad(options);
        // The short --wait-back keeps the cases with the pad that stays away from holding up the
        // test.
        const CliResult result =
            RunCapturedCli({"flash", package, "--all", "--yes", "--wait-back", "0.3"});
        EXPECT_EQ(result.status, c.status) << result.err;
        // Every pad here that is asked has version 1.50; a pad whose update
        // asks nothing gets no question either.
        EXPECT_EQ(Occurrences(result.err, "and current is"), 1u) << result.err;
        // Removes this case's pads, which the next --all would otherwise find and update too.
        // References returned by StartPad must not be used after this.
        m_Pads.clear();
    }
}

TEST_F(CliFlashAllTest, RefusesPathNoPadAndAnUnusablePackageAsOnePadFlashDoes) {
    const std::string package = Package();
    // --path picks one pad and --all takes every pad, so the two together are a usage error, found
    // here with no pad attached.
    const CliResult both = RunCapturedCli({"flash", package, "--all", "--path", "x", "--yes"});
    EXPECT_EQ(both.status, 2) << both.err;

    // Even with nothing to update, --json prints a full document: an empty list of pads and the
    // same status 3 that the process returns.
    const CliResult none = RunCapturedCli({"flash", package, "--all", "--yes", "--json"});
    EXPECT_EQ(none.status, 3) << none.err;
    EXPECT_NE(none.err.find("no supported pad found"), std::string::npos) << none.err;
    Json::Value document;
    ASSERT_TRUE(ParseStrictJson(none.out, document)) << none.out;
    EXPECT_EQ(document["pads"].size(), 0u);
    EXPECT_EQ(document["exitStatus"].asInt(), 3);

    PadEmulator& pad = StartPad(BootPad("a"));
    // The header still declares 300 bytes but the file is now one byte short. The package is
    // refused before the pad receives a single report.
    auto cut = PackageBytes({{Header(200, 0x01020000, 300), m_Main}});
    cut.pop_back();
    WriteBytes(PathIn("cut.dat"), cut);
    const CliResult refused = RunCapturedCli({"flash", PathIn("cut.dat"), "--all", "--yes"});
    EXPECT_EQ(refused.status, 4) << refused.err;
    EXPECT_EQ(pad.Counts().reports_received, 0u);

    // Two unnamed emulated pads share a place: their come-backs could not be
    // told apart, so neither is touched.
    PadEmulator& unnamedBoot = StartPad(PadOptions::ForRow(kBootRow));
    PadEmulator& unnamedApp = StartPad(PadOptions::ForRow(3));
    const CliResult shared = RunCapturedCli({"flash", package, "--all", "--yes"});
    EXPECT_EQ(shared.status, 2) << shared.err;
    EXPECT_NE(shared.err.find("could not be told apart"), std::string::npos) << shared.err;
    EXPECT_EQ(unnamedBoot.Counts().reports_received, 0u);
    EXPECT_EQ(unnamedApp.Counts().reports_received, 0u);
}

// An interface that cannot be opened (here a socket nobody serves, for a real
// pad a missing permission) is a pad not updated: its line says why, --json
// lists it, and it counts in the status as a pad that did not answer.
TEST_F(CliFlashAllTest, APadThatCannotBeOpenedIsCountedAsNotUpdated) {
    // The file name carries the device numbers: 6b3e-1a01 appears as device 6b3e:1a01 in the JSON
    // below.
    const std::string deadPath = PathIn("6b3e-1a01-dead.sock");
    const int dead = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", deadPath.c_str());
    // Bound but never put into listening state: the socket file exists and is found, but
    // connecting to it is refused. The descriptor stays open through both rounds.
    ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string package = Package();

    // Status 3 is expected both times: alone, the unopened pad is the only result, and beside an
    // updated pad its 3 outranks the 0.
    for (const bool withAnUpdatedPad : {true, false}) {
        SCOPED_TRACE(withAnUpdatedPad ? "beside a pad that is updated" : "alone");
        g_LogEnabled = false;
        if (withAnUpdatedPad) StartPad(BootPad("a"));
        const CliResult result = RunCapturedCli({"flash", package, "--all", "--yes", "--json"});
        EXPECT_EQ(result.status, 3) << result.err;
        EXPECT_NE(result.err.find(deadPath + ": not updated, cannot be opened: "),
                  std::string::npos)
            << result.err;
        if (withAnUpdatedPad) {
            EXPECT_NE(result.err.find("1 of 2 pads updated; exit status 3"), std::string::npos)
                << result.err;
        }

        Json::Value document;
        ASSERT_TRUE(ParseStrictJson(result.out, document)) << result.out;
        EXPECT_EQ(document["exitStatus"].asInt(), 3);
        ASSERT_EQ(document["pads"].size(), withAnUpdatedPad ? 2u : 1u);
        // In the order list shows them: "6b3e-1a01-dead" before "6b3e-1a30-a".
        const Json::Value& unopened = document["pads"][0];
        EXPECT_EQ(unopened["pad"]["path"].asString(), deadPath);
        EXPECT_EQ(unopened["pad"]["device"].asString(), "6b3e:1a01");
        EXPECT_EQ(unopened["outcome"].asString(), "cannot-open");
        EXPECT_EQ(unopened["exitStatus"].asInt(), 3);
        EXPECT_TRUE(unopened["openError"].isString()) << result.out;
        EXPECT_FALSE(unopened["openError"].asString().empty());
        // The pad was never opened, so there is no version to report: null, not zero.
        EXPECT_TRUE(unopened["versionBefore"].isNull());
        if (withAnUpdatedPad) {
            EXPECT_EQ(document["pads"][1]["outcome"].asString(), "upgraded");
            EXPECT_TRUE(document["pads"][1]["openError"].isNull());
        }
        m_Pads.clear();
    }
    ::close(dead);
}

// Asked once per distinct current version: a second question for the second
// pad of the same version would read the end of the input and cancel.
TEST_F(CliFlashAllTest, TheConfirmationIsAskedOncePerVersion) {
    struct Case {
        const char* name;
        std::string input;
        bool terminal;
        int status;
        bool written;
    };
    // Two questions come up, for 1.50 and then for 1.20, and each takes one line of input.
    // "n\ny\n" therefore leaves the first two pads alone and updates the older one, and the
    // declined pads still make the status 5. Without a terminal the same "y" lines count for
    // nothing.
    const std::vector<Case> cases = {
        {"answered yes once per version", "y\ny\n", true, 0, true},
        {"answered no", "n\ny\n", true, 5, false},
        {"no terminal, no --yes", "y\ny\n", false, 5, false},
    };
    const std::string package = Package();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_LogEnabled = false;
        PadEmulator& first = StartPad(BootPad("first"));
        PadEmulator& second = StartPad(BootPad("second"));
        PadOptions olderOptions = BootPad("older");
        // Version 120 is 1.20, which differs from the 1.50 of the other two pads and so needs a
        // question of its own.
        olderOptions.info.version = 120;
        PadEmulator& older = StartPad(olderOptions);
        // Before the update: a pad that comes back does so under another path.
        const std::string forBoth = first.SocketPath() + ", " + second.SocketPath();
        const CliResult result =
            RunCapturedCli({"flash", package, "--all", "--no-verify"}, c.input, c.terminal);
        EXPECT_EQ(result.status, c.status) << result.err;
        // Checked in all cases: the text appears once even when there is no terminal to answer
        // from.
        EXPECT_EQ(Occurrences(result.err, "Fw 2.00 beta3 and current is 1.50"), 1u) << result.err;
        EXPECT_NE(result.err.find(forBoth + ": Fw 2.00 beta3 and current is 1.50"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(Occurrences(result.err, "Fw 2.00 beta3 and current is 1.20"), 1u) << result.err;
        for (const PadEmulator* pad : {&first, &second})
            EXPECT_EQ(pad->WrittenImage(Mcu::kMain).empty(), !c.written);
        // The second answer decides the older pad alone.
        EXPECT_EQ(older.WrittenImage(Mcu::kMain).empty(), !c.terminal);
        m_Pads.clear();
    }
}

TEST_F(CliFlashAllTest, OnATerminalEachPadHasALineRedrawnInPlace) {
    const std::vector<std::string> paths = {StartPad(BootPad("a")).SocketPath(),
                                            StartPad(BootPad("b")).SocketPath()};
    // The last two arguments are separate switches: input is not a terminal, hence --yes, while
    // the progress output is treated as one.
    const CliResult result =
        RunCapturedCli({"flash", Package(), "--all", "--yes", "--no-verify"}, "", false, true);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("progress "), std::string::npos) << result.err;
    // Up two lines, then both lines over what stood there.
    EXPECT_NE(result.err.find("\x1b[2A"), std::string::npos) << result.err;
    // A full bar is 30 marks wide, and 400 B is the sum of both images, 300 + 100. The carriage
    // return in the search below shows that the line was written over from its start.
    const std::string full = "[" + std::string(30, '#') + "] 100%  400 B of 400 B";
    for (const std::string& path : paths)
        EXPECT_NE(result.err.find("\r" + path + "  " + full), std::string::npos) << result.err;
}

// SIGINT or SIGTERM stop every run as the window's stop does.
TEST_F(CliFlashAllTest, AnInterruptStopsEveryRun) {
    PadOptions options = BootPad("a");
    // The erase never finishes, so these runs cannot end by themselves before the signal comes.
    options.faults.erase_busy_forever = true;
    PadEmulator& a = StartPad(options);
    options.name = "b";
    PadEmulator& b = StartPad(options);
    std::thread interrupter([&] {
        const auto busy = [](const PadEmulator& pad) {
            return pad.WaitFor([&] { return pad.Counts().erase_busy_answers >= 2; }, 10s);
        };
        // Raised only after both pads have given at least two busy answers, so that neither run is
        // caught before its update is under way.
        if (busy(a) && busy(b)) std::raise(SIGTERM);
    });
    const CliResult result = RunCapturedCli({"flash", Package(), "--all", "--yes"});
    // The thread uses both pads by reference and has to be finished before they go away.
    interrupter.join();
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
    EXPECT_EQ(Occurrences(result.err, "interrupted (SIGTERM): the update was stopped"), 2u)
        << result.err;
    // No run may go on in the background: the total of received reports must be the same 100 ms
    // later. Neither pad may have been reset, since its erase was not complete.
    const unsigned reports = a.Counts().reports_received + b.Counts().reports_received;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.Counts().reports_received + b.Counts().reports_received, reports);
    EXPECT_EQ(a.Counts().resets + b.Counts().resets, 0u);
}

}  // namespace
