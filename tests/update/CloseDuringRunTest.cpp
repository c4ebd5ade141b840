// Closing the window during an update: the stop question, how each kind of run
// ends once the user has confirmed, and a controller destroyed right after the
// close while its worker may still be inside an exchange.

#include <chrono>

#include "boot/BootPacket.h"
#include "support/RobustnessFixture.h"

namespace {

class CloseDuringRunTest : public RobustnessTest {
protected:
    std::string StopQuestion() const {
        return "\n   " + LoadLangString(TXT_STOP_QUESTION) + "   \n";
    }
};

// A boot-mode run that is writing ends at its next step once the stop is
// confirmed: the write in flight finishes or fails, nothing more is sent, the pad
// is neither versioned nor reset and stays in its bootloader, and no message
// follows the question.
TEST_F(CloseDuringRunTest, ConfirmedStopEndsABootRunAtItsNextStep) {
    pademu::PadOptions options;
    options.faults.answer_delay = std::chrono::milliseconds(20);
    pademu::PadEmulator& pad = AddPad(options);
    OpenWindow();
    PressUpdate(WritePackage(46 * 100));
    ASSERT_TRUE(WaitForBootCommands(pad, BOOT_CMD_WRITE_IMAGE, 3));

    m_Ui.QueueAnswer(UserAnswer::Cancel);
    EXPECT_FALSE(Controller().OnCloseRequest()) << "Cancel keeps the window";
    EXPECT_TRUE(Controller().WorkerRunning()) << "Cancel keeps the update going";
    const std::size_t messagesAtClose = m_Ui.Messages().size();
    const unsigned writesAtClose = BootCommands(pad, BOOT_CMD_WRITE_IMAGE);
    EXPECT_TRUE(Controller().OnCloseRequest());
    ASSERT_TRUE(WorkerEnds());

    const std::vector<ScriptedUi::Message> messages = m_Ui.Messages();
    ASSERT_EQ(messages.size(), messagesAtClose + 1) << "a message after the stop";
    EXPECT_EQ(messages.back().text, StopQuestion());
    EXPECT_EQ(messages.back().caption, LoadLangString(TXT_WARNING));
    EXPECT_EQ(messages.back().buttons, MessageButtons::OkCancel);
    EXPECT_EQ(messages.back().kind, MessageKind::CloseQuestion);
    EXPECT_LE(BootCommands(pad, BOOT_CMD_WRITE_IMAGE), writesAtClose + 1);
    EXPECT_LT(BootCommands(pad, BOOT_CMD_WRITE_IMAGE), 100u);
    EXPECT_EQ(BootCommands(pad, BOOT_CMD_WRITE_BLOCK), 0u) << "versioned an unfinished image";
    EXPECT_EQ(pad.Counts().resets, 0u);
    EXPECT_TRUE(pad.IsPresent());
    EXPECT_FALSE(SuccessShown());
    EXPECT_LT(m_Ui.Progress().back(), 100);
    EXPECT_NE(Traces().find("update stopped by the user\n"), std::string::npos);
    EXPECT_TRUE(ButtonFollowsPresence());
}

struct Stuck {
    const char* name;
    int row;
    pademu::PadFaults faults;
    friend void PrintTo(const Stuck& stuck, std::ostream* out) { *out << stuck.name; }
};

pademu::PadFaults BusyForever() {
    pademu::PadFaults faults;
    faults.erase_busy_forever = true;
    return faults;
}
pademu::PadFaults StopsReadingAfter(unsigned reports) {
    pademu::PadFaults faults;
    faults.stop_reading_after_reports = reports;
    return faults;
}
pademu::PadFaults SilentFrom(unsigned answer) {
    pademu::PadFaults faults;
    for (unsigned i = answer; i < 5000; ++i) faults.drop_answers.numbers.insert(i);
    return faults;
}

class StuckPadTest : public RobustnessTest, public ::testing::WithParamInterface<Stuck> {};

// A pad that would hold the run for ever. The window asks, the user confirms, the
// dialog ends and the controller goes at once: its destruction waits for the
// worker, which must end soon and touch nothing freed.
TEST_P(StuckPadTest, ClosingTheWindowEndsTheRunSoon) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(GetParam().row);
    options.faults = GetParam().faults;
    // The run's own bound on a silent pad must not end it before the close
    // does: unscaled, it is 10 s (application mode has no pauses to slow down).
    if (GetParam().row != kRowBoot) SetPauseScale(1.0);
    pademu::PadEmulator& pad = AddPad(options);
    OpenWindow();
    PressUpdate(WritePackage(46 * 20));
    if (GetParam().row == kRowBoot) {
        // Stuck in the erase's busy loop, or in the first write's poll.
        const bool erasing = GetParam().faults.erase_busy_forever;
        ASSERT_TRUE(pad.WaitFor(
            [&] {
                return erasing ? pad.Counts().erase_busy_answers >= 3
                               : BootCommands(pad, BOOT_CMD_WRITE_IMAGE) >= 1;
            },
            kPadLimit));
    } else if (GetParam().faults.stop_reading_after_reports != 0) {
        // The worker's next write waits for room in the pad's socket.
        ASSERT_TRUE(pad.WaitFor([&] { return pad.WriterWouldWait(); }, kPadLimit));
    } else {
        // Two blocks asked for and sent, then the pad says nothing more.
        ASSERT_TRUE(pad.WaitFor(
            [&] { return pad.Transfer().blocks >= 2 && pad.Counts().answers_dropped >= 1; },
            kPadLimit));
    }
    ASSERT_TRUE(Controller().WorkerRunning());
    const std::size_t messagesBefore = m_Ui.Messages().size();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Controller().OnCloseRequest());
    m_Controller.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_LT(elapsed, std::chrono::seconds(15)) << "the worker outlived the close by far";
    EXPECT_EQ(m_Ui.Messages().size(), messagesBefore + 1) << "only the stop question";
    EXPECT_FALSE(SuccessShown());
    EXPECT_EQ(pad.Counts().resets, 0u);
    EXPECT_EQ(BootCommands(pad, BOOT_CMD_WRITE_BLOCK), 0u);
    EXPECT_TRUE(ButtonFollowsPresence());
}

INSTANTIATE_TEST_SUITE_P(
    Pads, StuckPadTest,
    ::testing::Values(Stuck{"EraseBusyForever", kRowBoot, BusyForever()},
                      // 1 is the information query, 2 the erase.
                      Stuck{"WritesNeverAnswered", kRowBoot, SilentFrom(3)},
                      // 1 version, 2 start answer, 3 and 4 the first two requests.
                      Stuck{"AppPadFallsSilent", kRowApp4, SilentFrom(5)},
                      // Mid-transfer, still connected: the worker's writes find no room.
                      Stuck{"AppPadStopsReading", kRowApp4, StopsReadingAfter(5)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
