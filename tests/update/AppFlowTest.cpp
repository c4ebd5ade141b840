// The application-mode update end to end: the controller's worker against the
// emulated firmware, the user played by a script.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "FirmwarePackage.h"
#include "appmode/AppFrames.h"
#include "device/HidBackend.h"
#include "support/AppModeFixture.h"
#include "support/LangStrings.h"

namespace {

std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                                std::size_t length) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

std::string Title() {
    return LoadLangString(TXT_TITLE);
}

class AppUpdateByDeviceType : public AppModeTest, public ::testing::WithParamInterface<int> {};

TEST_P(AppUpdateByDeviceType, PadReceivesTheImageAndTheUserSeesSuccess) {
    StartPadOfRow(GetParam());
    const std::vector<std::uint8_t> file = WritePackage("fw.dat", 0x000300C8, 100, 100);
    m_Ui.QueueFile(m_PackagePath);
    m_Ui.QueueAnswer(UserAnswer::Ok);

    RunUpdate();
    ASSERT_TRUE(PadSawTheEnd());

    const pademu::AppTransfer transfer = m_Pad->Transfer();
    ASSERT_TRUE(transfer.info.has_value());
    EXPECT_EQ(transfer.info->version, 0x000300C8u);
    EXPECT_EQ(transfer.info->des_address, kMainMcuAddress);
    EXPECT_EQ(transfer.info->des_len, 100u);
    EXPECT_EQ(Hex(transfer.image), Hex(Slice(file, 28, 100)));
    EXPECT_EQ(transfer.blocks, 4u);
    EXPECT_TRUE(m_Pad->Faults().empty()) << m_Pad->Faults().front();

    // No progress on the first block; 100 at the image's end; 0 again after the end.
    EXPECT_EQ(m_Ui.Progress(), (std::vector<int>{0, 64, 96, 100, 0}));
    EXPECT_FALSE(Controller().ModeSwitchTimerRunning());
    ASSERT_EQ(m_Ui.Messages().size(), 2u);  // the confirmation, then the success
    EXPECT_EQ(m_Ui.Messages()[1].text, "\n " + LoadLangString(TXT_UPGRADED) + " \n");
    EXPECT_EQ(m_Ui.Messages()[1].caption, Title());
    EXPECT_TRUE(m_Ui.DoneShown());
    EXPECT_EQ(m_Ui.ButtonEnabled(), true);
    EXPECT_EQ(Controller().Pad().UpdateIdle, UpdateRun::Idle);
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

INSTANTIATE_TEST_SUITE_P(DeviceTypes, AppUpdateByDeviceType,
                         ::testing::Values(kRowDeviceType1, kRowDeviceType4), [](const auto& info) {
                             return info.param == kRowDeviceType1 ? "DeviceType1" : "DeviceType4";
                         });

// Blocks are whole 32-byte reads of the file up to the image's end and never a
// byte past it, whatever follows in the file; the end test comes after every
// block, the first included.
struct BlockWalk {
    const char* name;
    std::uint32_t desLen;
    std::size_t payloadBytes;
    std::size_t bytesReceived;  // file bytes from offset 28 that reach the pad
    unsigned blocks;
    friend void PrintTo(const BlockWalk& walk, std::ostream* out) { *out << walk.name; }
};

class AppBlockWalk : public AppModeTest, public ::testing::WithParamInterface<BlockWalk> {};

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
    EXPECT_EQ(Controller().Pad().UpdateState.bytesDone, walk.bytesReceived);
    EXPECT_TRUE(m_Ui.DoneShown());
}

INSTANTIATE_TEST_SUITE_P(
    Images, AppBlockWalk,
    ::testing::Values(BlockWalk{"DesLen64", 64, 100, 64, 2},
                      // The second block stops at the image's end, 24 bytes short.
                      BlockWalk{"DesLen40", 40, 100, 40, 2},
                      // One block is the whole image: the next request gets the end.
                      BlockWalk{"DesLen16AtEndOfFile", 16, 16, 16, 1},
                      BlockWalk{"DesLen16BeforeMoreOfTheFile", 16, 100, 16, 1},
                      BlockWalk{"DesLen32BeforeMoreOfTheFile", 32, 100, 32, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionTitle {
    const char* name;
    std::uint32_t version;
    const char* suffix;
    friend void PrintTo(const VersionTitle& title, std::ostream* out) { *out << title.name; }
};

class AppVersionTitle : public AppModeTest, public ::testing::WithParamInterface<VersionTitle> {};

TEST_P(AppVersionTitle, VersionAnswerShowsInTheTitle) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType1);
    options.application_version = GetParam().version;
    StartPad(options);

    Controller().OnInitDialog();

    // The answer sets the title, and the end of dialog start puts the plain one back.
    EXPECT_EQ(Controller().Pad().devVersion, GetParam().version);
    EXPECT_EQ(m_Ui.Titles(), (std::vector<std::string>{Title() + GetParam().suffix, Title()}));
    EXPECT_TRUE(m_Ui.Messages().empty());

    // After a device arrival the version stays in the title.
    Controller().OnDeviceChange(DBT_DEVICEARRIVAL);
    EXPECT_EQ(m_Ui.LastTitle(), Title() + GetParam().suffix);
    char line[64];
    std::snprintf(line, sizeof line, "cur_devVersion 0x%x\n", GetParam().version);
    EXPECT_TRUE(DebugLinesInOrder({line}));
}

INSTANTIATE_TEST_SUITE_P(Versions, AppVersionTitle,
                         ::testing::Values(VersionTitle{"Beta", (3u << 16) | 150,
                                                        "(GamePad V1.50 beta3)"},
                                           VersionTitle{"Release", 200, "(GamePad V2.00)"},
                                           VersionTitle{"Hundredths", 105, "(GamePad V1.05)"}),
                         [](const auto& info) { return std::string(info.param.name); });

using AppFlowTest = AppModeTest;

TEST_F(AppFlowTest, VersionAllOnesShowsTheInstructions) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    options.application_version = 0xFFFFFFFF;
    StartPad(options);

    Controller().OnInitDialog();

    EXPECT_EQ(Controller().Pad().devVersion, 0xFFFFFFFFu);
    ASSERT_EQ(m_Ui.Messages().size(), 1u);
    EXPECT_EQ(m_Ui.Messages()[0].text, LoadLangString(TXT_INSTRUCTIONS));
    EXPECT_EQ(m_Ui.Messages()[0].caption, Title());
    EXPECT_EQ(m_Ui.Titles(), std::vector<std::string>{Title()});
    EXPECT_EQ(m_Pad->Counts().polls, 0u);  // the answer ended the query
}

TEST_F(AppFlowTest, SilentPadDoesNotHoldTheDialogStart) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    options.answer_version_query = false;
    StartPad(options);

    const auto start = std::chrono::steady_clock::now();
    Controller().OnInitDialog();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // Ten reads of 200 ms, each followed by a poll.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1800));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    ASSERT_TRUE(m_Pad->WaitFor([&] { return m_Pad->Counts().polls == 10; }, kWaitLimit));
    const std::vector<std::uint8_t> poll = Report(4, {0x05, 0x00, 0x1D, 0x01, 0x00, 0x00});
    const auto reports = ReportsToPad();
    ASSERT_EQ(reports.size(), 11u);
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_EQ(Hex(reports[i]), Hex(poll));
    EXPECT_EQ(Controller().Pad().devVersion, kVersionUnknown);
    EXPECT_EQ(m_Ui.Titles(), std::vector<std::string>{Title()});
    EXPECT_TRUE(DebugLinesInOrder({"recv() failed with error code 0x102\n"}));
    EXPECT_EQ(m_Ui.ButtonEnabled(), true);
}

class AppFailureCommand : public AppModeTest, public ::testing::WithParamInterface<int> {};

TEST_P(AppFailureCommand, FailureMidTransferStopsItAndTellsTheUser) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    options.faults.failure_after_blocks = 2;
    options.faults.failure_command = static_cast<std::uint8_t>(GetParam());
    StartPad(options);
    WritePackage("fw.dat", 200, 100, 100);
    m_Ui.QueueFile(m_PackagePath);

    RunUpdate();

    EXPECT_TRUE(m_Pad->Transfer().failed);
    EXPECT_FALSE(m_Pad->Transfer().ended);
    ASSERT_EQ(m_Ui.Messages().size(), 2u);
    EXPECT_EQ(m_Ui.Messages()[1].text,
              LoadLangString(TXT_UPDATE_FAILED) +
                  "\nthe pad reported a failure after 0x40 of 0x64 bytes\n");
    EXPECT_EQ(m_Ui.Messages()[1].caption, Title());
    EXPECT_FALSE(Controller().ModeSwitchTimerRunning());
    EXPECT_EQ(m_Ui.Progress(), (std::vector<int>{0, 64}));  // kept where it was
    EXPECT_FALSE(m_Ui.DoneShown());
    EXPECT_EQ(Controller().Pad().UpdateIdle, UpdateRun::Idle);
    EXPECT_EQ(m_Ui.ButtonEnabled(), true);
}

INSTANTIATE_TEST_SUITE_P(Commands, AppFailureCommand,
                         ::testing::Values(APP_CMD_UPDATE_FAILED, APP_CMD_UPDATE_FAILED_ALT));

struct CancelPoint {
    const char* name;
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
        m_Ui.QueueAnswer(UserAnswer::Cancel);
    } else {
        m_Ui.QueueFile(std::nullopt);
    }

    RunUpdate();

    EXPECT_EQ(m_Ui.FileFilters().size(), 1u);
    EXPECT_EQ(m_Ui.Messages().size(), GetParam().messages);
    EXPECT_FALSE(m_Pad->Transfer().info.has_value());
    EXPECT_EQ(Controller().Pad().UpdateIdle, UpdateRun::Idle);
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
    m_Ui.QueueFile(m_PackagePath);

    Controller().OnInitDialog();
    ASSERT_TRUE(m_Pad->WaitForReportsReceived(1, kWaitLimit));
    EXPECT_EQ(Hex(ReportsToPad()[0]), Hex(Report(2, {0x05, 0x00, 0x50, 0x01})));
    Controller().OnUpdateButton();
    ASSERT_TRUE(Controller().WaitForWorker(20000));

    const std::string text = LoadLangString(TXT_NEED_BOOT_MODE) + "\n";
    ASSERT_EQ(m_Ui.Messages().size(), 1u);
    EXPECT_EQ(m_Ui.Messages()[0].text, text);
    EXPECT_EQ(m_Ui.Messages()[0].caption, Title());
    EXPECT_TRUE(m_Ui.FileFilters().empty());
    EXPECT_FALSE(m_Pad->Transfer().info.has_value());
    EXPECT_EQ(Controller().Pad().UpdateIdle, UpdateRun::Idle);
    EXPECT_TRUE(DebugLinesInOrder({text, "Exit Usb_UpdateThread\n"}));
}

// A pad still inside an earlier, interrupted transfer asks for data before it
// answers the start request: nothing of this run was sent, so the request is no
// sign that the pad took an image, and the pad is never told that it has.
TEST_F(AppFlowTest, ADataRequestBeforeTheStartAnswerFailsTheRunAndSendsNoEnd) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    options.faults.data_requests_before_start_answer = 1;
    StartPad(options);
    WritePackage("fw.dat", 200, 64, 64);
    m_Ui.QueueFile(m_PackagePath);

    RunUpdate();

    EXPECT_TRUE(m_Ui.FileFilters().empty()) << "the start answer came after the failure";
    ASSERT_EQ(m_Ui.Messages().size(), 1u);
    const std::string text = m_Ui.Messages()[0].text;
    EXPECT_EQ(text.rfind(LoadLangString(TXT_UPDATE_FAILED) + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("before it answered the start request"), std::string::npos) << text;
    EXPECT_FALSE(m_Ui.DoneShown());
    EXPECT_EQ(Controller().Pad().UpdateIdle, UpdateRun::Idle);
    EXPECT_EQ(m_Ui.ButtonEnabled(), true);
    // After the start request only polls went out: no end command, no data.
    const std::vector<std::vector<std::uint8_t>> reports = ReportsToPad();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(Hex(reports[1]), Hex(Report(4, {0x05, 0x00, 0x1A, 0x01, 0x00, 0x00})));
    for (std::size_t i = 2; i < reports.size(); ++i)
        EXPECT_EQ(Hex(reports[i]), Hex(Report(4, {0x05, 0x00, 0x1D, 0x01, 0x00, 0x00}))) << i;
    EXPECT_FALSE(m_Pad->Transfer().info.has_value());
    EXPECT_TRUE(m_Pad->Faults().empty()) << m_Pad->Faults().front();
}

TEST_F(AppFlowTest, PadUnpluggedMidTransferEndsTheWorker) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    // Version query, start request, firmware info, then two blocks at most.
    options.faults.disconnect_after_reports = 5;
    StartPad(options);
    WritePackage("fw.dat", 200, 320, 320);
    m_Ui.QueueFile(m_PackagePath);

    RunUpdate();

    EXPECT_FALSE(m_Pad->IsPresent());
    EXPECT_FALSE(m_Pad->Transfer().ended);
    ASSERT_EQ(m_Ui.Messages().size(), 2u);
    EXPECT_EQ(m_Ui.Messages()[1].text,
              LoadLangString(TXT_UPDATE_FAILED) +
                  "\nthe pad was disconnected, 0x40 of 0x140 bytes written\n");
    EXPECT_FALSE(Controller().ModeSwitchTimerRunning());
    EXPECT_FALSE(m_Ui.DoneShown());
    EXPECT_EQ(Controller().Pad().UpdateIdle, UpdateRun::Idle);
    EXPECT_EQ(m_Ui.ButtonEnabled(), false);  // refreshed: no pad left
}

// The package is read once, when it is chosen: the file replaced by another
// package right after the question (the pad's third report, the firmware
// description) or cut while the pad asks for it (its tenth) changes nothing,
// and the pad gets the confirmed image, announced, whole and ended.
class PackageChangedTest : public AppModeTest {
protected:
    void RunWithThePackageChangedAt(unsigned report, bool replace) {
        const std::vector<std::uint8_t> other = WritePackage("other.dat", 300, 0x1000, 0x1000);
        std::vector<std::uint8_t> otherBytes = other;
        for (std::size_t i = 28; i < otherBytes.size(); ++i) otherBytes[i] ^= 0x5A;
        pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
        options.faults.shrink_at_report = report;
        options.faults.shrink_path = Dir() + "/fw.dat";
        options.faults.shrink_to = 28 + 0x400;
        if (replace) options.faults.replace_with = otherBytes;
        StartPad(options);
        const std::vector<std::uint8_t> file = WritePackage("fw.dat", 200, 0x1000, 0x1000);
        m_Ui.QueueFile(m_PackagePath);

        RunUpdate();

        ASSERT_TRUE(PadSawTheEnd());
        std::vector<pademu::PackageImage> images;
        std::string error;
        ASSERT_TRUE(pademu::ParsePackage(file, images, error)) << error;
        const pademu::Verdict verdict = pademu::VerifyPackage(*m_Pad, false, images);
        EXPECT_TRUE(verdict.match) << verdict.text;
        std::ifstream changed(m_PackagePath, std::ios::binary);
        const std::vector<std::uint8_t> onDisk((std::istreambuf_iterator<char>(changed)),
                                               std::istreambuf_iterator<char>());
        EXPECT_NE(onDisk, file) << "the file did change under the run";
        EXPECT_EQ(Controller().LastRunOutcome().kind, OutcomeKind::Upgraded);
        EXPECT_TRUE(m_Ui.DoneShown());
    }
};

TEST_F(PackageChangedTest, AReplacedPackageBeforeTheFirstDataRequestChangesNothing) {
    RunWithThePackageChangedAt(3, true);
}

TEST_F(PackageChangedTest, APackageCutWhileSentChangesNothing) {
    RunWithThePackageChangedAt(10, false);
}

TEST_F(AppFlowTest, PackagesWhoseFirstImageIsNoFirmwareAreRefusedBeforeTheConfirmation) {
    const auto image = [](std::uint32_t desAddress, std::uint16_t pid, std::uint32_t desLen,
                          std::size_t payloadBytes) {
        FirmwareImageHeader header;
        header.version = 200;
        header.desAddress = desAddress;
        header.desLen = desLen;
        header.pid = pid;
        const auto encoded = header.Encode();
        // Made at its full size: GCC 12 warns falsely (-Warray-bounds) on growing
        // a vector copied from the header.
        std::vector<std::uint8_t> bytes(encoded.size() + payloadBytes, 0x5A);
        std::copy(encoded.begin(), encoded.end(), bytes.begin());
        return bytes;
    };
    const auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto noVersion = [](std::vector<std::uint8_t> bytes) {
        std::fill_n(bytes.begin(), 4, 0xFF);
        return bytes;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> package;
        const char* reason;
    } cases[] = {
        {"ATmcu image first",
         join(image(kMainMcuAddress, 1, 8, 8), image(kMainMcuAddress, 0, 8, 8)),
         "not a main-MCU image"},
        {"other image first", join(image(0x2000, 2, 8, 8), image(kMainMcuAddress, 0, 8, 8)),
         "not a main-MCU image"},
        {"desLen 0", image(kMainMcuAddress, 0, 0, 40), "desLen 0"},
        {"past the end of the file", image(kMainMcuAddress, 0, 100, 50), "past the end"},
        {"a version word that reads as none, as an erased pad's does",
         noVersion(image(kMainMcuAddress, 0, 8, 8)),
         "package not accepted: the main-MCU image's version word is 0xffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Controller.reset();
        if (m_Pad) m_Pad->Stop();
        StartPadOfRow(kRowDeviceType4);
        m_PackagePath = Dir() + "/fw.dat";
        std::ofstream(m_PackagePath, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.package.data()),
                   static_cast<std::streamsize>(c.package.size()));
        const std::size_t before = m_Ui.Messages().size();
        m_Ui.QueueFile(m_PackagePath);
        RunUpdate();
        EXPECT_FALSE(m_Pad->Transfer().info.has_value()) << "the pad heard of no firmware";
        ASSERT_EQ(m_Ui.Messages().size(), before + 1) << "no confirmation";
        const std::string text = m_Ui.Messages().back().text;
        EXPECT_NE(text.find("package not accepted: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

}  // namespace

namespace {

// The pad repeats its start answer after two of ten blocks. Only the answer to
// this run's start request leads to a choice: the repeated one is ignored, the
// stream goes on where it was, and the pad takes each block once. Whether the
// user would have answered a second question or not makes no difference.
struct RepeatedStart {
    const char* name;
    bool secondAnswerScripted;
    friend void PrintTo(const RepeatedStart& c, std::ostream* out) { *out << c.name; }
};

class AppRepeatedStartAnswer : public AppModeTest,
                               public ::testing::WithParamInterface<RepeatedStart> {};

TEST_P(AppRepeatedStartAnswer, StartsNoSecondChoiceAndSendsEachBlockOnce) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    options.faults.repeat_start_answer_after_blocks = 2;
    StartPad(options);
    const std::vector<std::uint8_t> file = WritePackage("fw.dat", 200, 320, 320);
    m_Ui.QueueFile(m_PackagePath);
    m_Ui.QueueAnswer(UserAnswer::Ok);
    if (GetParam().secondAnswerScripted) {
        m_Ui.QueueFile(m_PackagePath);
        m_Ui.QueueAnswer(UserAnswer::Ok);
    }

    RunUpdate();
    ASSERT_TRUE(PadSawTheEnd());

    const pademu::AppTransfer transfer = m_Pad->Transfer();
    EXPECT_EQ(Hex(transfer.image), Hex(Slice(file, 28, 320)));
    EXPECT_EQ(transfer.blocks, 10u);
    EXPECT_TRUE(m_Pad->Faults().empty()) << m_Pad->Faults().front();
    EXPECT_EQ(m_Ui.FileFilters().size(), 1u);
    ASSERT_EQ(m_Ui.Messages().size(), 2u);  // the one confirmation, then the success
    EXPECT_EQ(m_Ui.Messages()[1].text, "\n " + LoadLangString(TXT_UPGRADED) + " \n");
    EXPECT_EQ(Controller().LastRunOutcome().kind, OutcomeKind::Upgraded);
}

INSTANTIATE_TEST_SUITE_P(Users, AppRepeatedStartAnswer,
                         ::testing::Values(RepeatedStart{"WouldAnswerAgain", true},
                                           RepeatedStart{"WouldCancel", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pad stuck repeating its start answer, asking for nothing more: frames keep
// coming but none the run can answer, so the bound that only progress restarts
// ends the run, saying what the pad was sent.
TEST_F(AppFlowTest, APadRepeatingFramesThatAskForNothingDoesNotHoldTheRun) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    options.faults.repeat_start_answer_after_blocks = 2;
    options.faults.repeat_start_answer_every_polls = 1;
    StartPad(options);
    const std::vector<std::uint8_t> file = WritePackage("fw.dat", 200, 320, 320);
    m_Ui.QueueFile(m_PackagePath);
    m_Ui.QueueAnswer(UserAnswer::Ok);
    m_Ui.QueueFile(m_PackagePath);
    m_Ui.QueueAnswer(UserAnswer::Ok);

    RunUpdate();

    EXPECT_EQ(m_Ui.FileFilters().size(), 1u);
    EXPECT_EQ(Hex(m_Pad->Transfer().image), Hex(Slice(file, 28, 64)));
    EXPECT_FALSE(m_Pad->Transfer().ended);
    EXPECT_GE(m_Pad->Counts().answers_sent, 5u) << "the pad kept sending frames";
    const UpdateOutcome outcome = Controller().LastRunOutcome();
    EXPECT_EQ(outcome.kind, OutcomeKind::Failed);
    ASSERT_EQ(m_Ui.Messages().size(), 2u);
    EXPECT_EQ(m_Ui.Messages()[1].text,
              LoadLangString(TXT_UPDATE_FAILED) +
                  "\nthe pad's frames asked for nothing the update could send for 10000 ms, "
                  "0x40 of 0x140 bytes sent\n");
    EXPECT_FALSE(m_Ui.DoneShown());
}

// The write of the third block finds no room (the pad stops reading until
// the tool's writes wait) and fails; the pad then reads again and asks for
// the block once more. The failed block was not sent: the run ends there with
// what the pad got, which is a part of the image, never a shifted one passed
// off as whole.
TEST_F(AppFlowTest, ABlockWhoseWriteFailedIsNotCountedAsSent) {
    // Unscaled: the pad's queue fills at the tool's own pace first.
    SetPauseScale(1.0);
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    options.faults.jam_before_block = 3;
    options.faults.jam_for = std::chrono::milliseconds(4000);
    options.resend_request_after_polls = 3;
    StartPad(options);
    const std::vector<std::uint8_t> file = WritePackage("fw.dat", 200, 320, 320);
    m_Ui.QueueFile(m_PackagePath);

    RunUpdate();

    const UpdateOutcome outcome = Controller().LastRunOutcome();
    EXPECT_EQ(outcome.kind, OutcomeKind::Failed);
    ASSERT_EQ(m_Ui.Messages().size(), 2u);
    EXPECT_EQ(m_Ui.Messages()[1].text,
              LoadLangString(TXT_UPDATE_FAILED) +
                  "\na frame could not be written to the pad, 0x40 of 0x140 bytes sent: the "
                  "data block at 0x40 could not be written\n");
    EXPECT_FALSE(m_Ui.DoneShown());
    const pademu::AppTransfer transfer = m_Pad->Transfer();
    EXPECT_EQ(Hex(transfer.image), Hex(Slice(file, 28, 64)));
    EXPECT_FALSE(transfer.ended);
}

// The pad's stream breaks after the second block: every read fails from then
// on. The run ends at once with what it sent, blaming the reads, not the pad's
// silence, and without spinning through polls.
TEST_F(AppFlowTest, ReadsThatFailForGoodEndTheRunWithTheirOwnReason) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(kRowDeviceType4);
    options.tcp = true;
    // Version query, start request, description, two blocks.
    options.faults.break_stream_after_reports = 5;
    StartPad(options);
    WritePackage("fw.dat", 200, 320, 320);
    m_Ui.QueueFile(m_PackagePath);
    m_Controller = std::make_unique<UpdateController>(m_Ui, CreateTcpEmulatorBackend(Dir()));

    RunUpdate();

    const UpdateOutcome outcome = Controller().LastRunOutcome();
    EXPECT_EQ(outcome.kind, OutcomeKind::Failed);
    ASSERT_EQ(m_Ui.Messages().size(), 2u);
    const pademu::AppTransfer transfer = m_Pad->Transfer();
    EXPECT_EQ(m_Ui.Messages()[1].text,
              LoadLangString(TXT_UPDATE_FAILED) +
                  FormatText("\nreading from the pad failed, 0x%zx of 0x140 bytes sent\n",
                             transfer.image.size()));
    EXPECT_GE(transfer.blocks, 1u);
    EXPECT_FALSE(transfer.ended);
    // The stream broke after the fifth report: then a poll for each failed
    // read, and no more.
    const std::vector<std::vector<std::uint8_t>> reports = ReportsToPad();
    ASSERT_GE(reports.size(), 5u);
    EXPECT_LE(reports.size() - 5, 10u) << "polls after the stream broke";
}

}  // namespace
