// Pads that vanish, chatter or go quiet, and a log file that changes under the
// run: no crash, no hang, the worker ends, the button follows the pads that are
// left, and success is claimed only for a run that finished.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "boot/BootPacket.h"
#include "support/RobustnessFixture.h"

namespace {

class FaultSurvivalTest : public RobustnessTest {
protected:
    void Restart() {
        m_Controller.reset();
        m_Pads.clear();
    }
};

TEST_F(FaultSurvivalTest, PadUnpluggedMidExchangeEndsTheRunAsAFailure) {
    struct Case {
        const char* name;
        int row;
        std::size_t packageSize;
        unsigned reportsBeforeLeaving;  // the last one goes unanswered
    };
    const Case cases[] = {
        // Information query, then the erase.
        {"erase", kRowBoot, 200, 2},
        // Query, erase, first write answered, second write not.
        {"image write", kRowBoot, 200, 4},
        // Query, erase, the one write, then the version write.
        {"version write", kRowBoot, 20, 4},
        // Version query, start request, firmware info, one block.
        {"application-mode transfer", kRowApp4, 320, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        pademu::PadOptions options = pademu::PadOptions::ForRow(c.row);
        options.faults.disconnect_after_reports = c.reportsBeforeLeaving;
        pademu::PadEmulator& pad = AddPad(options);
        OpenWindow();
        const std::size_t messagesBefore = m_Ui.Messages().size();
        PressUpdate(WritePackage(c.packageSize));

        ASSERT_TRUE(pad.WaitUntilGone(kPadLimit));
        // The removal reaches the window while the worker may still run.
        Controller().TakeDeviceEvents();
        ASSERT_TRUE(WorkerEnds()) << "the worker kept going on a dead channel";

        EXPECT_FALSE(SuccessShown());
        EXPECT_TRUE(FailureShown());
        EXPECT_GT(m_Ui.Messages().size(), messagesBefore);
        EXPECT_TRUE(ButtonFollowsPresence());
        EXPECT_EQ(m_Ui.LastTitle(), LoadLangString(TXT_TITLE));
        EXPECT_EQ(pad.Counts().resets, 0u);
    }
}

struct Protocol {
    const char* name;
    int row;
    friend void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.name; }
};

class GarbageTest : public RobustnessTest, public ::testing::WithParamInterface<Protocol> {};

// Reports that are neither boot answers nor application frames, two before every
// answer, from the version query at start to the last one.
TEST_P(GarbageTest, ReportsBetweenAnswersAreReadPastAndTheRunFinishes) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(GetParam().row);
    options.faults.garbage_before_answer = 2;
    pademu::PadEmulator& pad = AddPad(options);
    OpenWindow();
    EXPECT_NE(Controller().Pad().devVersion.load(), kVersionUnknown)
        << "the version answer was missed";
    PressUpdate(WritePackage(300));
    ASSERT_TRUE(WorkerEnds());

    EXPECT_GT(pad.Counts().garbage_sent, 10u);
    EXPECT_TRUE(SuccessShown());
    EXPECT_FALSE(FailureShown());
    if (GetParam().row == kRowBoot) {
        EXPECT_TRUE(pad.ReadFlash(kMainMcuAddress, m_Payload.size()) == m_Payload);
        EXPECT_EQ(pad.VersionWord(), 0x000200C8u);
    } else {
        ASSERT_TRUE(pad.WaitFor([&] { return pad.Transfer().ended; }, kPadLimit));
        // Whole blocks: the image may run on with bytes past its end.
        const std::vector<std::uint8_t> image = pad.Transfer().image;
        ASSERT_GE(image.size(), m_Payload.size());
        EXPECT_TRUE(std::equal(m_Payload.begin(), m_Payload.end(), image.begin()));
    }
    EXPECT_TRUE(pad.Faults().empty()) << pad.Faults().front();
    EXPECT_TRUE(ButtonFollowsPresence());
}

INSTANTIATE_TEST_SUITE_P(Protocols, GarbageTest,
                         ::testing::Values(Protocol{"BootMode", kRowBoot},
                                           Protocol{"AppMode", kRowApp4}),
                         [](const auto& info) { return std::string(info.param.name); });

// "log.txt" made read-only, removed or replaced by a directory while the run
// writes to it: the lines that cannot be written are lost, the update is not.
// A pad that left before the press, unheard of: its channel will not open, and
// the press says so with the reason instead of doing nothing.
TEST_F(FaultSurvivalTest, APressOnAPadWhoseChannelWillNotOpenSaysWhy) {
    for (const int row : {kRowBoot, kRowApp4}) {
        SCOPED_TRACE(row);
        Restart();
        pademu::PadEmulator& pad = AddPad(pademu::PadOptions::ForRow(row));
        OpenWindow();
        ASSERT_EQ(m_Ui.ButtonEnabled(), true);
        const std::string path = Controller().Pad().Hid.DevicePath();
        pad.Stop();
        const std::size_t messagesBefore = m_Ui.Messages().size();
        m_Ui.QueueFile(WritePackage(20));
        Controller().OnUpdateButton();

        EXPECT_FALSE(Controller().WorkerRunning());
        ASSERT_EQ(m_Ui.Messages().size(), messagesBefore + 1);
        const std::string text = m_Ui.Messages().back().text;
        EXPECT_EQ(text.rfind(LoadLangString(TXT_UPDATE_FAILED) +
                                 "\nthe pad could not be opened: " + path + " (writing end): ",
                             0),
                  0u)
            << text;
        const UpdateOutcome outcome = Controller().LastRunOutcome();
        EXPECT_EQ(outcome.kind, OutcomeKind::Failed);
        EXPECT_EQ(outcome.step, OutcomeStep::Open);
    }
}

TEST_F(FaultSurvivalTest, LogFileChangedMidRunCostsOnlyLogLines) {
    struct Case {
        const char* name;
        void (*change)();
    };
    const Case cases[] = {
        {"read-only", [] { ::chmod("log.txt", 0444); }},
        {"removed", [] { std::filesystem::remove("log.txt"); }},
        {"replaced by a directory",
         [] {
             std::filesystem::remove("log.txt");
             std::filesystem::create_directory("log.txt");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        std::error_code ignored;
        std::filesystem::remove_all("log.txt", ignored);
        std::ofstream("log.txt").close();
        pademu::PadOptions options;
        options.faults.answer_delay = std::chrono::milliseconds(5);
        pademu::PadEmulator& pad = AddPad(options);
        OpenWindow();
        ASSERT_TRUE(g_LogEnabled);
        PressUpdate(WritePackage(46 * 40));
        ASSERT_TRUE(WaitForBootCommands(pad, BOOT_CMD_WRITE_IMAGE, 2));
        c.change();
        ASSERT_TRUE(WorkerEnds());

        EXPECT_TRUE(SuccessShown());
        EXPECT_TRUE(pad.ReadFlash(kMainMcuAddress, m_Payload.size()) == m_Payload);
        EXPECT_TRUE(ButtonFollowsPresence());
        const std::string log = ReadFile("log.txt");
        if (std::string(c.name) == "removed") {
            EXPECT_EQ(log.find("Get gamepad info ok!"), std::string::npos);
            EXPECT_NE(log.find("Set version OK\n"), std::string::npos) << "not written again";
        } else if (std::string(c.name) == "read-only" && ::geteuid() != 0) {
            EXPECT_EQ(log.find("Set version OK\n"), std::string::npos);
        }
        ::chmod("log.txt", 0644);
    }
}

}  // namespace
