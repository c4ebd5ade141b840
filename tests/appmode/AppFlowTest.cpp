// The application-mode update end to end: the controller's worker against the
// emulated firmware, the user played by a script.

#include <chrono>
#include <optional>
#include <vector>

#include "AppModeFixture.h"
#include "app/LangStrings.h"
#include "appmode/AppFrames.h"

namespace {

// Copies `length` bytes from `offset` on. Nothing checks the range: offset + length must not
// exceed the size of `bytes`.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                                std::size_t length) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

std::string Title() {
    return LoadLangString(TXT_TITLE);
}

class AppUpdateByDeviceType : public AppModeTest, public ::testing::WithParamInterface<int> {};

// The full successful run: the pad's record of the transfer, then what the user saw, then the
// state the controller is left in.
TEST_P(AppUpdateByDeviceType, PadReceivesTheImageAndTheUserSeesSuccess) {
    StartPadOfRow(GetParam());
    // The image starts at offset 28 of the file, and its declared length equals the payload, so
    // the file ends where the image does.
    const std::vector<std::uint8_t> file = WritePackage("fw.dat", 0x000300C8, 100, 100);
    m_Ui.QueueFile(m_PackagePath);
    m_Ui.QueueAnswer(IDOK);

    RunUpdate();
    // Stops the test when the end never reaches the pad: the transfer copied next would be
    // incomplete.
    ASSERT_TRUE(PadSawTheEnd());

    const pademu::AppTransfer transfer = m_Pad->Transfer();
    // An assertion, not an expectation, because the lines below dereference the optional.
    ASSERT_TRUE(transfer.info.has_value());
    EXPECT_EQ(transfer.info->version, 0x000300C8u);
    EXPECT_EQ(transfer.info->des_address, kMainMcuAddress);
    EXPECT_EQ(transfer.info->des_len, 100u);
    EXPECT_EQ(Hex(transfer.image), Hex(Slice(file, 28, 100)));
    // Reads of 32, 32, 32 and 4 bytes make up the 100. With an image of 100 bytes the offset is
    // also the percentage, hence 64, 96 and 100 in the progress below.
    EXPECT_EQ(transfer.blocks, 4u);
    EXPECT_TRUE(m_Pad->Faults().empty()) << m_Pad->Faults().front();

    // No progress on the first block; 100 at the image's end; 0 again after the end.
    EXPECT_EQ(m_Ui.Progress(), (std::vector<int>{0, 64, 96, 100, 0}));
    EXPECT_EQ(m_Ui.TimerEvents(), (std::vector<std::string>{"set 1 100", "kill 1"}));
    ASSERT_EQ(m_Ui.Messages().size(), 2u);  // the confirmation, then the success
    EXPECT_EQ(m_Ui.Messages()[1].text, "\n " + LoadLangString(TXT_UPGRADED) + " \n");
    EXPECT_EQ(m_Ui.Messages()[1].caption, Title());
    EXPECT_TRUE(m_Ui.DoneShown());
    EXPECT_EQ(m_Ui.ButtonEnabled(), true);
    EXPECT_EQ(g_UpdateIdle, 1u);
    EXPECT_EQ(g_AppTransferState, 3);
    EXPECT_FALSE(Controller().m_PackageFile.IsOpen());
    // The offsets in these lines are hexadecimal and taken after the read: 0x40 is 64, after the
    // second block, and 0x64 is 100, after the short fourth one.
    EXPECT_TRUE(DebugLinesInOrder({
        "send() is OK!\n",
        "Bytes Sent: 1\n",
        " 5 Bytes received from sender\n",  // the start answer
        "SendFirmwarePacket cmd 1\n",
        "WriteHid 39 btye sucessful\n",
        "update file is 0x64\n",
        "\nSET_FIRMWARE_DATA read_pos 32 offset 0x40\n\n",
        "\nSET_FIRMWARE_DATA read_pos 4 offset 0x64\n\n",
        "update successful\n",
        "SendFirmwarePacket cmd 2\n",
        "Exit Usb_UpdateThread\n",
    }));
}

// The name generator knows two rows only. A third row would also be named DeviceType4, and
// GoogleTest rejects duplicate names, so extend it together with the values.
INSTANTIATE_TEST_SUITE_P(DeviceTypes, AppUpdateByDeviceType,
                         ::testing::Values(kRowDeviceType1, kRowDeviceType4), [](const auto& info) {
                             return info.param == kRowDeviceType1 ? "DeviceType1" : "DeviceType4";
                         });

// Blocks are whole 32-byte reads of the file, even past the image's end; the
// end test comes only from the second request on.
struct BlockWalk {
    // Becomes part of the GoogleTest name, so it may hold only letters, digits and underscores.
    const char* name;
    // The image length the package declares. It may be less than payloadBytes, as in DesLen40,
    // where 100 bytes follow the header.
    std::uint32_t desLen;
    std::size_t payloadBytes;
    std::size_t bytesReceived;  // file bytes from offset 28 that reach the pad
    // Counts a block without data too: DesLen16AtEndOfFile sends 16 bytes and still has 2 blocks.
    unsigned blocks;
    friend void PrintTo(const BlockWalk& walk, std::ostream* out) { *out << walk.name; }
};

class AppBlockWalk : public AppModeTest, public ::testing::WithParamInterface<BlockWalk> {};

// Follows the walk where the declared length and the blocks do not line up. With a length of 40,
// the first block brings 32 bytes and the second 64; the end test then holds, so the transfer
// stops with 24 bytes more than the image has.
TEST_P(AppBlockWalk, BlocksAndProgress) {
    const BlockWalk& walk = GetParam();
    StartPadOfRow(kRowDeviceType4);
    const std::vector<std::uint8_t> file =
        WritePackage("fw.dat", 200, walk.desLen, walk.payloadBytes);
    m_Ui.QueueFile(m_PackagePath);

    RunUpdate();
    ASSERT_TRUE(PadSawTheEnd());

    const pademu::AppTransfer transfer = m_Pad->Transfer();
    EXPECT_EQ(Hex(transfer.image), Hex(Slice(file, 28, walk.bytesReceived)));
    EXPECT_EQ(transfer.blocks, walk.blocks);
    // One position for the one request that meets the end test: never past 100.
    EXPECT_EQ(m_Ui.Progress(), (std::vector<int>{0, 100, 0}));
    // The count is of file bytes sent, not of the declared length: 64 for an image of 40, and 40
    // for an image of 0.
    EXPECT_EQ(Controller().UpdateState.bytesDone, walk.bytesReceived);
    EXPECT_TRUE(m_Ui.DoneShown());
}

// A length of 0 does not mean an empty transfer: the first request is answered without an end
// test, so 32 bytes go out, and the second request takes the remaining 8 of the 40.
INSTANTIATE_TEST_SUITE_P(
    Images, AppBlockWalk,
    ::testing::Values(BlockWalk{"DesLen64", 64, 100, 64, 2},
                      // 24 bytes of the second block lie beyond the image.
                      BlockWalk{"DesLen40", 40, 100, 64, 2},
                      // The second request finds the file's end: a block without data.
                      BlockWalk{"DesLen16AtEndOfFile", 16, 16, 16, 2},
                      BlockWalk{"DesLen0", 0, 40, 40, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionTitle {
    const char* name;
    std::uint32_t version;
    const char* suffix;
    friend void PrintTo(const VersionTitle& title, std::ostream* out) { *out << title.name; }
};

class AppVersionTitle : public AppModeTest, public ::testing::WithParamInterface<VersionTitle> {};

// The query has finished when OnInitDialog returns here, so the version and the title can be
// checked without waiting.
TEST_P(AppVersionTitle, VersionAnswerShowsInTheTitle) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType1);
    options.application_version = GetParam().version;
    StartPad(options);

    Controller().OnInitDialog();

    EXPECT_EQ(cur_devVersion, GetParam().version);
    EXPECT_EQ(m_Ui.LastTitle(), Title() + GetParam().suffix);
    EXPECT_TRUE(m_Ui.Messages().empty());
    char line[64];
    std::snprintf(line, sizeof line, "cur_devVersion 0x%x\n", GetParam().version);
    EXPECT_TRUE(DebugLinesInOrder({line}));
}

// The low 16 bits are the version in hundredths and the high 16 the beta number, left out when it
// is 0. So (3 << 16) | 150 reads V1.50 beta3, and 105 shows that the hundredths keep their leading
// zero.
INSTANTIATE_TEST_SUITE_P(Versions, AppVersionTitle,
                         ::testing::Values(VersionTitle{"Beta", (3u << 16) | 150,
                                                        "(GamePad V1.50 beta3)"},
                                           VersionTitle{"Release", 200, "(GamePad V2.00)"},
                                           VersionTitle{"Hundredths", 105, "(GamePad V1.05)"}),
                         [](const auto& info) { return std::string(info.param.name); });

using AppFlowTest = AppModeTest;

// A version of all ones is an answer, but it is not shown as a number: the title stays bare and
// the instructions come up in a box.
TEST_F(AppFlowTest, VersionAllOnesShowsTheInstructions) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    options.application_version = 0xFFFFFFFF;
    StartPad(options);

    Controller().OnInitDialog();

    EXPECT_EQ(cur_devVersion, 0xFFFFFFFFu);
    ASSERT_EQ(m_Ui.Messages().size(), 1u);
    EXPECT_EQ(m_Ui.Messages()[0].text, LoadLangString(TXT_INSTRUCTIONS));
    EXPECT_EQ(m_Ui.Messages()[0].caption, Title());
    EXPECT_EQ(m_Ui.Titles(), std::vector<std::string>{Title()});
    EXPECT_EQ(m_Pad->Counts().polls, 0u);  // the answer ended the query
}

// A pad that never answers the version query costs the start a bounded wait, and the button is
// still enabled after it.
TEST_F(AppFlowTest, SilentPadDoesNotHoldTheDialogStart) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    options.answer_version_query = false;
    StartPad(options);

    const auto start = std::chrono::steady_clock::now();
    Controller().OnInitDialog();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // Ten reads of 200 ms, each followed by a poll.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1800));
    // The nominal time is 10 x 200 ms, or 2 s. The lower bound allows for reads that end slightly
    // early, the upper one for a slow machine.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // The last poll follows the last read, so the pad may not have counted it yet when
    // OnInitDialog returns.
    ASSERT_TRUE(m_Pad->WaitFor([&] { return m_Pad->Counts().polls == 10; }, kWaitLimit));
    const std::vector<std::uint8_t> poll = Report(4, {0x05, 0x00, 0x1D, 0x01, 0x00, 0x00});
    const auto reports = ReportsToPad();
    // The version query and ten polls make 11; the loop starts at 1 to skip the query.
    ASSERT_EQ(reports.size(), 11u);
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_EQ(Hex(reports[i]), Hex(poll));
    EXPECT_EQ(cur_devVersion, kVersionUnknown);
    EXPECT_EQ(m_Ui.Titles(), std::vector<std::string>{Title()});
    EXPECT_TRUE(DebugLinesInOrder({"recv() failed with error code 0x102\n"}));
    EXPECT_EQ(m_Ui.ButtonEnabled(), true);
}

class AppFailureCommand : public AppModeTest, public ::testing::WithParamInterface<int> {};

// Either failure command must have the same effect: the transfer stops without an end, and the
// file, the timer and the button are released as after a success.
TEST_P(AppFailureCommand, FailureMidTransferStopsItAndTellsTheUser) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    // Two blocks are 64 of the 100 bytes, which is why the progress stops at 64.
    options.faults.failure_after_blocks = 2;
    options.faults.failure_command = static_cast<std::uint8_t>(GetParam());
    StartPad(options);
    WritePackage("fw.dat", 200, 100, 100);
    m_Ui.QueueFile(m_PackagePath);

    RunUpdate();

    EXPECT_TRUE(m_Pad->Transfer().failed);
    EXPECT_FALSE(m_Pad->Transfer().ended);
    // The confirmation comes first, so the failure is the second message.
    ASSERT_EQ(m_Ui.Messages().size(), 2u);
    EXPECT_EQ(m_Ui.Messages()[1].text, LoadLangString(TXT_UPDATE_FAILED) + "\n");
    EXPECT_EQ(m_Ui.Messages()[1].caption, Title());
    EXPECT_EQ(m_Ui.TimerEvents(), (std::vector<std::string>{"set 1 100", "kill 1"}));
    EXPECT_EQ(m_Ui.Progress(), (std::vector<int>{0, 64}));  // kept where it was
    EXPECT_FALSE(m_Ui.DoneShown());
    EXPECT_FALSE(Controller().m_PackageFile.IsOpen());
    EXPECT_EQ(g_UpdateIdle, 1u);
    EXPECT_EQ(m_Ui.ButtonEnabled(), true);
}

INSTANTIATE_TEST_SUITE_P(Commands, AppFailureCommand,
                         ::testing::Values(APP_CMD_UPDATE_FAILED, APP_CMD_UPDATE_FAILED_ALT));

struct CancelPoint {
    const char* name;
    // False: the user cancels the file dialog itself. True: a file is chosen and the confirmation
    // that follows is cancelled.
    bool chooseFile;
    std::size_t messages;  // the confirmation's prompt, when it came that far
    friend void PrintTo(const CancelPoint& point, std::ostream* out) { *out << point.name; }
};

class AppCancel : public AppModeTest, public ::testing::WithParamInterface<CancelPoint> {};

TEST_P(AppCancel, CancelAfterTheStartAnswerEndsTheWorkerQuietly) {
    StartPadOfRow(kRowDeviceType1);
    WritePackage("fw.dat", 200, 64, 64);
    if (GetParam().chooseFile) {
        m_Ui.QueueFile(m_PackagePath);
        m_Ui.QueueAnswer(IDCANCEL);
    } else {
        // No path stands for a cancelled file dialog.
        m_Ui.QueueFile(std::nullopt);
    }

    RunUpdate();

    EXPECT_EQ(m_Ui.FileFilters().size(), 1u);
    EXPECT_EQ(m_Ui.Messages().size(), GetParam().messages);
    // Neither cancel lets the firmware info reach the pad, so it has not begun to take an image.
    EXPECT_FALSE(m_Pad->Transfer().info.has_value());
    EXPECT_EQ(g_UpdateIdle, 1u);
    EXPECT_EQ(m_Ui.ButtonEnabled(), true);  // refreshed: the pad is still there
    EXPECT_TRUE(DebugLinesInOrder({"Exit Usb_UpdateThread\n"}));
}

INSTANTIATE_TEST_SUITE_P(Points, AppCancel,
                         ::testing::Values(CancelPoint{"FileDialog", false, 0},
                                           CancelPoint{"Confirmation", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppFlowTest, DeviceType2IsSentToBootMode) {
    StartPadOfRow(kRowDeviceType2);
    WritePackage("fw.dat", 200, 64, 64);
    // Queued although it must not be used: the empty FileFilters() below shows that the file
    // dialog was never opened.
    m_Ui.QueueFile(m_PackagePath);

    // The start and the button press are separate steps here, so that the report sent at the start
    // can be checked before the button is pressed.
    Controller().OnInitDialog();
    ASSERT_TRUE(m_Pad->WaitForReportsReceived(1, kWaitLimit));
    EXPECT_EQ(Hex(ReportsToPad()[0]), Hex(Report(2, {0x05, 0x00, 0x50, 0x01})));
    Controller().OnUpdateButton();
    ASSERT_TRUE(Controller().WaitForWorker(20000));

    const std::string text = LoadLangString(TXT_NEED_BOOT_MODE) + "\n";
    // The boot mode notice is the only box: the worker ends before it asks for a file or a
    // confirmation.
    ASSERT_EQ(m_Ui.Messages().size(), 1u);
    EXPECT_EQ(m_Ui.Messages()[0].text, text);
    EXPECT_EQ(m_Ui.Messages()[0].caption, Title());
    EXPECT_TRUE(m_Ui.FileFilters().empty());
    EXPECT_FALSE(m_Pad->Transfer().info.has_value());
    EXPECT_EQ(g_UpdateIdle, 1u);
    EXPECT_TRUE(DebugLinesInOrder({text, "Exit Usb_UpdateThread\n"}));
}

TEST_F(AppFlowTest, PadUnpluggedMidTransferEndsTheWorker) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    // Version query, start request, firmware info, then two blocks at most.
    options.faults.disconnect_after_reports = 5;
    StartPad(options);
    // 320 bytes need ten blocks of 32, so a pad that goes after five reports is sure to go in the
    // middle of the transfer.
    WritePackage("fw.dat", 200, 320, 320);
    m_Ui.QueueFile(m_PackagePath);

    RunUpdate();

    EXPECT_FALSE(m_Pad->IsPresent());
    EXPECT_FALSE(m_Pad->Transfer().ended);
    ASSERT_EQ(m_Ui.Messages().size(), 2u);
    // The user reads the same text as when the pad itself reports a failure.
    EXPECT_EQ(m_Ui.Messages()[1].text, LoadLangString(TXT_UPDATE_FAILED) + "\n");
    EXPECT_FALSE(m_Ui.TimerRunning());
    EXPECT_FALSE(m_Ui.DoneShown());
    EXPECT_FALSE(Controller().m_PackageFile.IsOpen());
    EXPECT_EQ(g_UpdateIdle, 1u);
    EXPECT_EQ(m_Ui.ButtonEnabled(), false);  // refreshed: no pad left
}

}  // namespace
