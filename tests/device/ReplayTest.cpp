// Sessions recorded on the channel and played back by the pad emulator: a
// recorded update replays green, a changed byte in the tool's requests is
// named, and every recording kept in tests/recordings replays.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "PadEmulator.h"
#include "Replay.h"
#include "support/CliTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Runs the command line against emulated pads while it records, then starts pads that answer from
// the recording and runs the command again. StartReplay splits a recording by interface and passes
// each part to StartPad; after the run, ReplaysComplete asks the pads for faults and for requests
// that never came. The running pads are held in m_Pads, and the old ones must be gone before a
// replay, or the command would find both sets in the same directory. Malformed recordings go
// straight to the parser, without pads.
class ReplayTest : public EmulatorDirTest {
protected:
    void SetUp() override {
        EmulatorDirTest::SetUp();
        SetTraceToStderr(false);
    }
    void TearDown() override {
        // The transcripts belong to the pads, so a failed test prints them before the pads are
        // cleared.
        if (HasFailure())
            for (const auto& pad : m_Pads) std::cerr << pad->TranscriptText();
        m_Pads.clear();
        SetTraceToStderr(true);
        EmulatorDirTest::TearDown();
    }

    void StartPad(pademu::PadOptions options) {
        // Set here for every pad, so a delay the caller put in the options is overwritten.
        options.come_back_delay = 50ms;
        // Stored before it is started, so that TearDown can print its transcript even when the
        // start fails.
        m_Pads.push_back(std::make_unique<pademu::PadEmulator>(Dir(), std::move(options)));
        std::string error;
        ASSERT_TRUE(m_Pads.back()->Start(&error)) << error;
    }

    // One pad per interface of the recording, each named apart when there are several.
    void StartReplay(const std::string& recordingPath) {
        m_Pads.clear();
        pademu::Recording recording;
        std::string error;
        ASSERT_TRUE(pademu::ReadRecording(recordingPath, recording, error)) << error;
        const std::vector<pademu::Recording> pads = pademu::SplitByInterface(recording);
        for (std::size_t i = 0; i < pads.size(); ++i) {
            pademu::PadOptions options;
            // The first step has the ids the pad starts with. A pad that resets may go on under
            // others, such as 0x1A30 at first and 0x1A01 at the end.
            options.vendor_id = pads[i].steps.front().vendor_id;
            options.product_id = pads[i].steps.front().product_id;
            if (pads.size() > 1) options.name = std::to_string(i + 1);
            // The pad gets its own copy, because the split parts are gone when this function
            // returns.
            options.replay = std::make_shared<pademu::Recording>(pads[i]);
            StartPad(std::move(options));
        }
    }
    ::testing::AssertionResult ReplaysComplete() const {
        // Faults are looked at first: a replay that went wrong can also leave requests over, and
        // the fault says more about the cause.
        for (const auto& pad : m_Pads) {
            if (!pad->Faults().empty())
                return ::testing::AssertionFailure() << pad->Faults().front();
            if (!pad->ReplayComplete())
                return ::testing::AssertionFailure() << "requests left at " << pad->SocketPath();
        }
        return ::testing::AssertionSuccess();
    }

    // One main image of 150 bytes; `flipped` changes byte 100 of its payload.
    void WritePackage(bool flipped = false) {
        std::vector<std::uint8_t> payload = Payload(150, 1);
        // Flips one bit and leaves the size and the header's arguments alone, so the changed run
        // differs from the recorded one by the payload and what is computed from it. The test
        // below expects this same 0x01 as the difference.
        if (flipped) payload[100] ^= 0x01;
        WriteBytes(Dir() + "/fw.dat", PackageBytes({{Header(205, kMainMcuAddress, 150), payload}}));
    }

    // In the order they were started, so after StartReplay element 0 plays the recording's first
    // interface.
    std::vector<std::unique_ptr<pademu::PadEmulator>> m_Pads;
};

struct Mode {
    const char* name;
    // Index into pademu::kSupportedRows, also given to PadOptions::ForRow. The test treats rows 0
    // and 2 specially, so another row needs its own expectations there.
    int row;
    bool verify;  // an application-mode pad here does not restart with the new version
};
const Mode kModes[] = {{"boot mode, back as an application pad", 2, true},
                       {"application mode, DeviceType 1", 0, false}};

// Each mode goes through three runs: one recorded against an emulated pad, one replayed with the
// same package, and one replayed with a changed package, which must fail at the changed byte.
TEST_F(ReplayTest, ARecordedUpdateReplaysAndAChangedByteIsNamed) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const std::string recording = Dir() + "/" + std::to_string(mode.row) + ".jsonl";
        // Kept apart from the recording arguments: the replays run this command alone, so they do
        // not write over the recording they are checked against.
        std::vector<std::string> flash = {"flash", "fw.dat", "--yes", "--wait-back", "5"};
        if (!mode.verify) flash.push_back("--no-verify");
        std::vector<std::string> recorded = {"--record", recording};
        recorded.insert(recorded.end(), flash.begin(), flash.end());

        WritePackage();
        pademu::PadOptions options = pademu::PadOptions::ForRow(mode.row);
        // Only the row 2 pad returns after its reset; the row 0 pad does not, which is why its
        // command has --no-verify.
        options.come_back_after_reset = mode.row == 2;
        m_Pads.clear();
        StartPad(options);
        const CliResult original = RunCapturedCli(recorded);
        ASSERT_EQ(original.status, 0) << original.err;

        // The recording: the pad's ids, both directions, whole reports.
        pademu::Recording parsed;
        std::string error;
        ASSERT_TRUE(pademu::ReadRecording(recording, parsed, error)) << error;
        const pademu::ReplayStep& first = parsed.steps.front();
        EXPECT_EQ(first.vendor_id, pademu::kSupportedRows[mode.row].vendor_id);
        EXPECT_EQ(first.product_id, pademu::kSupportedRows[mode.row].product_id);
        // A numbered report counts its ID among its 64 bytes; the other kind has a 0x00 in front
        // of 64 bytes, which makes 65.
        EXPECT_EQ(first.request.size(), mode.row == 0 ? 64u : 65u);
        EXPECT_FALSE(first.answers.empty());
        if (mode.row == 2) {
            // The version check after the reset talks to the pad that came back.
            EXPECT_EQ(parsed.steps.back().product_id, 0x1A01);
        }

        // Also drops the pad that was recorded, so the command can only reach the one that
        // replays.
        StartReplay(recording);
        const CliResult replayed = RunCapturedCli(flash);
        EXPECT_EQ(replayed.status, 0) << replayed.err;
        // A status of 0 does not show that every recorded request was made, so the pads are asked
        // as well.
        EXPECT_TRUE(ReplaysComplete());

        // One byte of the firmware changed: the request that carries it differs.
        WritePackage(true);
        // Started afresh because the previous replay has used up its requests; this one begins
        // again at the first.
        StartReplay(recording);
        const CliResult changed = RunCapturedCli(flash);
        EXPECT_NE(changed.status, 0);
        ASSERT_EQ(m_Pads.at(0)->Faults().size(), 1u);
        const std::string fault = m_Pads.at(0)->Faults().front();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(
            fault, match,
            std::regex(
                R"(replay: request (\d+) of \d+ \(line \d+\): byte (\d+) is 0x([0-9a-f]{2}), )"
                R"(the recording has 0x([0-9a-f]{2}))")))
            << fault;
        // The message counts requests from 1 and bytes from 0: "request 5" is steps[4], while
        // "byte 12" is request[12].
        const std::size_t request = std::stoul(match[1]) - 1;
        const std::size_t byte = std::stoul(match[2]);
        ASSERT_LT(request, parsed.steps.size());
        ASSERT_LT(byte, parsed.steps[request].request.size());
        EXPECT_EQ(parsed.steps[request].request[byte], std::stoul(match[4], nullptr, 16));
        // The sent and the recorded byte must differ by just the flipped bit, as 0x65 and 0x64 do.
        EXPECT_EQ(std::stoul(match[3], nullptr, 16) ^ std::stoul(match[4], nullptr, 16), 0x01u);
        m_Pads.clear();
    }
}

// flash --all writes to two pads in turn, each of which resets and comes back
// under other ids: each line says which pad it was, so each replays alone.
TEST_F(ReplayTest, AFlashAllRecordingReplaysWithOnePadPerInterface) {
    const std::string recording = Dir() + "/all.jsonl";
    const std::vector<std::string> flash = {"flash", "fw.dat",      "--all",
                                            "--yes", "--wait-back", "5"};
    std::vector<std::string> recorded = {"--record", recording};
    recorded.insert(recorded.end(), flash.begin(), flash.end());
    WritePackage();
    // Names a recording must quote.
    for (const char* name : {"A\"1", "B\\2"}) {
        // Both pads have the same ids, so the name is all that tells them apart.
        pademu::PadOptions options = pademu::PadOptions::ForRow(2);
        options.name = name;
        options.come_back_after_reset = true;
        StartPad(options);
    }
    const CliResult original = RunCapturedCli(recorded);
    ASSERT_EQ(original.status, 0) << original.err;

    pademu::Recording parsed;
    std::string error;
    ASSERT_TRUE(pademu::ReadRecording(recording, parsed, error)) << error;
    const std::vector<pademu::Recording> pads = pademu::SplitByInterface(parsed);
    // Two pads with two pairs of ids each must still give two parts. The ids cannot separate them,
    // since both pads start as 0x1A30 and end as 0x1A01.
    ASSERT_EQ(pads.size(), 2u);
    for (const pademu::Recording& pad : pads) {
        EXPECT_EQ(pad.steps.front().product_id, 0x1A30);
        EXPECT_EQ(pad.steps.back().product_id, 0x1A01) << "the pad that came back is the same";
    }

    StartReplay(recording);
    ASSERT_EQ(m_Pads.size(), 2u);
    const CliResult replayed = RunCapturedCli(flash);
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_TRUE(ReplaysComplete());
}

TEST_F(ReplayTest, MalformedRecordingsAreRefusedWithTheirLine) {
    const std::string good = R"({"vid":"6b3e","pid":"1a30","dir":"write","us":0,"report":"0005"})";
    struct Case {
        std::string text;
        std::string error;
    };
    // The first two texts hold no bad line, only no write, so their error names no line. The third
    // puts a good line first to show that lines count from 1. The others break one field each: an
    // unknown direction, a digit that is not hex, an odd number of digits, an empty report and a
    // number for iface.
    const Case cases[] = {
        {"", "no written report"},
        {R"({"vid":"6b3e","pid":"1a30","dir":"read","us":0,"report":"0005"})", "no written report"},
        {good + "\n" + R"({"vid":"6b3","pid":"1a30","dir":"write","report":"00"})", "line 2: vid"},
        {R"({"vid":"6b3e","pid":"1a30","dir":"sideways","report":"00"})", "line 1: dir"},
        {R"({"vid":"6b3e","pid":"1a30","dir":"write","report":"0g"})", "line 1: report"},
        {R"({"vid":"6b3e","pid":"1a30","dir":"write","report":"000"})", "line 1: report"},
        {R"({"vid":"6b3e","pid":"1a30","dir":"write","report":""})", "line 1: report"},
        {R"({"vid":"6b3e","pid":"1a30","dir":"write","report":"00","iface":7})", "line 1: iface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        pademu::Recording recording;
        std::string error;
        EXPECT_FALSE(pademu::ParseRecording(c.text, recording, error));
        // Only part of the message is compared, so the wording around it may change.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Each directory in tests/recordings holds session.jsonl, the command line that
// made it (one argument a line, without --record) and the files it names.
TEST_F(ReplayTest, KeptRecordingsReplay) {
    // Counts the recordings so that an empty directory fails the test instead of passing with
    // nothing run.
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KORVEX_RECORDINGS_DIR)) {
        if (!entry.is_directory()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        // The command names its files relative to the test's directory, so they are copied there.
        // Each recording brings files of the same names, session.jsonl and command, which must
        // replace those of the one before.
        for (const auto& file : std::filesystem::directory_iterator(entry.path()))
            std::filesystem::copy_file(file.path(), m_Dir.Path() / file.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
        std::vector<std::string> args;
        std::ifstream command(Dir() + "/command");
        for (std::string line; std::getline(command, line);)
            if (!line.empty()) args.push_back(line);
        // A missing command file reads as no lines at all, and is caught here before any pad
        // starts.
        ASSERT_FALSE(args.empty());

        StartReplay(Dir() + "/session.jsonl");
        const CliResult result = RunCapturedCli(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(ReplaysComplete());
        m_Pads.clear();
        ++replayed;
    }
    EXPECT_GT(replayed, 0) << "no recording found in " << KORVEX_RECORDINGS_DIR;
}

}  // namespace
