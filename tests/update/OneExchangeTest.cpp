// One exchange on the channel at a time: what the window does on device changes
// and clicks while a worker owns the channel, and that it acts as usual again
// once the worker has ended.

#include "boot/BootPacket.h"
#include "support/RobustnessFixture.h"

namespace {

struct Protocol {
    const char* name;
    int row;
    friend void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.name; }
};

class OneExchangeTest : public RobustnessTest, public ::testing::WithParamInterface<Protocol> {
protected:
    bool Boot() const { return GetParam().row == kRowBoot; }
    // Version queries the pad has received in either protocol.
    unsigned VersionQueries(const pademu::PadEmulator& pad) const {
        return pad.ProductId() == 0x1A30 && pad.VendorId() == 0x6B3E
                   ? BootCommands(pad, BOOT_CMD_GET_INFO)
                   : pad.Counts().version_queries;
    }
    // Some of the firmware has gone out, most of it has not.
    bool WaitUntilMidRun(pademu::PadEmulator& pad) {
        if (Boot()) return WaitForBootCommands(pad, BOOT_CMD_WRITE_IMAGE, 3);
        return pad.WaitFor([&] { return pad.Transfer().blocks >= 3; }, kPadLimit);
    }
};

// A second pad that comes first in the device table arrives during an update: the
// detection runs for the button, but the channel, its framing and the worker stay
// with the pad being updated, and nobody queries a version meanwhile.
TEST_P(OneExchangeTest, DeviceChangesAndClicksDuringARunLeaveTheChannelToTheWorker) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(GetParam().row);
    options.faults.answer_delay = std::chrono::milliseconds(10);  // a run of a second or two
    pademu::PadEmulator& updated = AddPad(options);
    OpenWindow();
    ASSERT_EQ(VersionQueries(updated), 1u);
    const std::string package = WritePackage(Boot() ? 46 * 100 : 32 * 100);
    PressUpdate(package);
    ASSERT_TRUE(WaitUntilMidRun(updated));

    pademu::PadOptions secondOptions = pademu::PadOptions::ForRow(kRowApp1);
    secondOptions.name = "second";
    pademu::PadEmulator& second = AddPad(secondOptions);
    Controller().TakeDeviceEvents();  // the arrival, through the directory monitor
    Controller().OnDeviceChange(DBT_DEVNODES_CHANGED);
    Controller().OnDeviceChange(DBT_DEVICEARRIVAL);
    Controller().OnUpdateButton();
    ASSERT_TRUE(Controller().WorkerRunning()) << "the run ended too early to show anything";
    EXPECT_EQ(m_Ui.ButtonEnabled(), true) << "the detection ran for the button";

    ASSERT_TRUE(WorkerEnds());
    EXPECT_EQ(m_Ui.FileFilters().size(), 1u) << "a second worker started";
    EXPECT_EQ(VersionQueries(updated), 1u) << "a version query ran during the update";
    EXPECT_EQ(second.Counts().reports_received, 0u);
    EXPECT_TRUE(updated.Faults().empty()) << updated.Faults().front();
    EXPECT_TRUE(SuccessShown());
    if (Boot()) {
        EXPECT_TRUE(updated.ReadFlash(kMainMcuAddress, m_Payload.size()) == m_Payload);
    } else {
        ASSERT_TRUE(updated.WaitFor([&] { return updated.Transfer().ended; }, kPadLimit));
        EXPECT_TRUE(updated.Transfer().image == m_Payload);
    }
    EXPECT_TRUE(ButtonFollowsPresence());

    // With the channel free again, an arrival queries the pad the detection found.
    Controller().OnDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ(second.Counts().version_queries, 1u);
    EXPECT_NE(m_Ui.LastTitle().find("(GamePad V1.50)"), std::string::npos) << m_Ui.LastTitle();
}

INSTANTIATE_TEST_SUITE_P(Protocols, OneExchangeTest,
                         ::testing::Values(Protocol{"BootMode", kRowBoot},
                                           Protocol{"AppMode", kRowApp4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
