// The application-mode frames, byte for byte as the emulated pad receives them.

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <vector>

#include "appmode/AppFrames.h"
#include "appmode/AppSession.h"
#include "device/Hid.h"
#include "support/AppModeFixture.h"

namespace {

class AppFramesByDeviceType : public AppModeTest, public ::testing::WithParamInterface<int> {};

// Every frame of one whole update, in order. Polls may fall between the frames
// once the read time-out is short; each of them must be the exact poll frame.
TEST_P(AppFramesByDeviceType, UpdateSendsTheExampleReports) {
    const int row = GetParam();
    StartPadOfRow(row);
    const int deviceType = pademu::DeviceTypeOf(m_Pad->VendorId(), m_Pad->ProductId());
    const std::vector<std::uint8_t> file = WritePackage("fw.dat", 0x000300C8, 64, 100);
    m_Ui.QueueFile(m_PackagePath);
    m_Ui.QueueAnswer(UserAnswer::Ok);

    RunUpdate();
    ASSERT_TRUE(PadSawTheEnd());

    const std::vector<std::uint8_t> poll = Report(deviceType, {0x05, 0x00, 0x1D, 0x01, 0x00, 0x00});
    std::vector<std::string> frames;
    for (const auto& report : ReportsToPad()) {
        if (report != poll) frames.push_back(Hex(report));
    }

    std::vector<std::uint8_t> info{0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00};
    // version, desAddress, desLen; the 16 bytes after them are zero.
    info.insert(info.end(),
                {0xC8, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x01, 0x40, 0x00, 0x00, 0x00});
    info.resize(info.size() + 16, 0);
    auto data = [&](std::size_t fileOffset) {
        std::vector<std::uint8_t> payload{0x27, 0x00, 0x16, 0x23, 0x00, 0x00, 0x20, 0x00};
        payload.insert(payload.end(), file.begin() + fileOffset, file.begin() + fileOffset + 32);
        return Report(deviceType, payload);
    };
    const std::vector<std::string> expected{
        Hex(Report(deviceType, {0x05, 0x00, 0x16, 0x01, 0x00, 0x04})),  // version query
        Hex(Report(deviceType, {0x05, 0x00, 0x1A, 0x01, 0x00, 0x00})),  // start request
        Hex(Report(deviceType, info)),
        Hex(data(28)),
        Hex(data(60)),
        Hex(Report(deviceType, {0x05, 0x00, 0x16, 0x01, 0x00, 0x02})),  // end
    };
    EXPECT_EQ(frames, expected);
    EXPECT_TRUE(m_Pad->Faults().empty()) << m_Pad->Faults().front();
}

INSTANTIATE_TEST_SUITE_P(DeviceTypes, AppFramesByDeviceType,
                         ::testing::Values(kRowDeviceType1, kRowDeviceType4), [](const auto& info) {
                             return info.param == kRowDeviceType1 ? "DeviceType1" : "DeviceType4";
                         });

using AppFramesTest = AppModeTest;

TEST_F(AppFramesTest, DataFramesGoOutInPiecesOfAtMost39Bytes) {
    StartPadOfRow(kRowDeviceType4);
    CHid hid;
    ASSERT_TRUE(hid.FindSupportedDevice());
    ASSERT_TRUE(hid.OpenChannel());

    std::vector<std::uint8_t> data(40);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_TRUE(SendFirmwarePacket(hid, APP_CMD_FIRMWARE_DATA, data.data(), 40).Ok());
    EXPECT_TRUE(SendFirmwarePacket(hid, APP_CMD_FIRMWARE_DATA, nullptr, 0).Ok());
    ASSERT_TRUE(m_Pad->WaitForReportsReceived(3, kWaitLimit));

    // Frame: 00 16, n = 43, command 0, d = 40, then the data: 47 bytes.
    std::vector<std::uint8_t> frame{0x00, 0x16, 0x2B, 0x00, 0x00, 0x28, 0x00};
    frame.insert(frame.end(), data.begin(), data.end());
    std::vector<std::uint8_t> first{39};
    first.insert(first.end(), frame.begin(), frame.begin() + 39);
    std::vector<std::uint8_t> second{8};
    second.insert(second.end(), frame.begin() + 39, frame.end());
    const std::vector<std::string> expected{
        Hex(Report(4, first)), Hex(Report(4, second)),
        Hex(Report(4, {0x05, 0x00, 0x16, 0x01, 0x00, 0x00})),  // no data: the 5-byte frame
    };
    std::vector<std::string> received;
    for (const auto& report : ReportsToPad()) received.push_back(Hex(report));
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(DebugLinesInOrder({"WriteHid 39 btye sucessful\n", "WriteHid 8 btye sucessful\n",
                                   "WriteHid 5 btye sucessful\n"}));
}

TEST_F(AppFramesTest, FailedPieceEndsTheFrame) {
    CHid hid;  // never opened: every write fails
    std::vector<std::uint8_t> data(40, 0x11);
    EXPECT_EQ(SendFirmwarePacket(hid, APP_CMD_FIRMWARE_DATA, data.data(), 40).Kind(),
              ResultKind::WriteFailed);
    const std::vector<std::string> lines = DebugLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WriteHid error\n"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("btye") != line.npos; }),
              0);
}

TEST_F(AppFramesTest, OtherCommandsNameThemselvesBeforeTheirOneReport) {
    CHid hid;
    EXPECT_EQ(SendFirmwarePacket(hid, APP_CMD_FIRMWARE_END, nullptr, 0).Kind(),
              ResultKind::WriteFailed);
    EXPECT_EQ(DebugLines(), std::vector<std::string>{"SendFirmwarePacket cmd 2\n"});
}

// What the flow decides on: a silent pad is a time-out, a write that fails on
// a pad still there is a failed write, and once a read has found the pad gone
// every failure is the pad's going, whichever call noticed it.
TEST_F(AppFramesTest, AGonePadIsToldApartFromASilentOneAndAFailedWrite) {
    StartPadOfRow(kRowDeviceType4);
    CHid hid;
    ASSERT_TRUE(hid.FindSupportedDevice());
    EXPECT_EQ(SendAppCommand(hid, APP_FRAME_POLL, 0).Kind(), ResultKind::WriteFailed)
        << "a channel not yet opened";
    ASSERT_TRUE(hid.OpenChannel());
    std::array<std::uint8_t, 64> buffer{};
    const Result silent = ReadAppFrame(hid, buffer);
    EXPECT_EQ(silent.Kind(), ResultKind::TimedOut) << silent.Reason();
    EXPECT_EQ(silent.Reason(), "recv() failed with error code 0x102");

    m_Pad->Stop();
    const auto until = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
        }
        return done();
    };
    Result read;
    ASSERT_TRUE(until([&] {
        read = ReadAppFrame(hid, buffer);
        return read.Kind() != ResultKind::TimedOut;
    }));
    EXPECT_EQ(read.Kind(), ResultKind::PadGone) << read.Reason();
    Result written;
    ASSERT_TRUE(until([&] {
        written = SendAppCommand(hid, APP_FRAME_POLL, 0);
        return !written.Ok();
    }));
    EXPECT_EQ(written.Kind(), ResultKind::PadGone) << written.Reason();
    AppSession session(hid);
    EXPECT_EQ(session.Start().Kind(), ResultKind::PadGone);
}

// The transfer timer calls the mode switch on every tick: on a pad that is not
// DeviceType 2 it must neither open the channel nor send anything.
TEST_F(AppFramesTest, ModeSwitchLeavesOtherDeviceTypesAlone) {
    for (const int row : {kRowDeviceType1, kRowDeviceType4}) {
        SCOPED_TRACE(row);
        StartPadOfRow(row);
        CHid hid;
        ASSERT_TRUE(hid.FindSupportedDevice());
        const unsigned connections = m_Pad->Counts().connections_accepted;
        const unsigned reports = m_Pad->Counts().reports_received;
        SendModeSwitch(hid);
        EXPECT_EQ(m_Pad->Counts().connections_accepted, connections);
        EXPECT_EQ(m_Pad->Counts().reports_received, reports);
        EXPECT_EQ(m_Pad->Counts().mode_switch_requests, 0u);
        m_Pad->Stop();
    }
}

// The session's own guards, fed frames by hand: a report whose second byte is
// not an application frame's means nothing whatever follows it, and a block
// goes out only as long as the data request asked for, so that a short or long
// one never reaches the pad counted as the image's bytes, and the end only
// once the whole image went out.
TEST_F(AppFramesTest, TheSessionTakesOnlyApplicationFramesAndSendsOnlyTheBlockAsked) {
    StartPadOfRow(kRowDeviceType4);
    CHid hid;
    ASSERT_TRUE(hid.FindSupportedDevice());
    ASSERT_TRUE(hid.OpenChannel());
    const auto frame = [](std::uint8_t mark, std::uint8_t type, std::uint8_t command) {
        std::array<std::uint8_t, 64> buffer{};
        buffer[0] = 0x05;
        buffer[1] = mark;
        buffer[2] = type;
        buffer[5] = command;
        return buffer;
    };

    AppSession session(hid);
    ASSERT_TRUE(session.Start().Ok());
    for (const std::uint8_t mark : {0x01, 0x80, 0xFF}) {
        SCOPED_TRACE(mark);
        const AppDecision start = session.Take(frame(mark, APP_FRAME_START_ANSWER, 0));
        EXPECT_EQ(start.call, AppCall::None);
        EXPECT_FALSE(start.ignored.empty());
        EXPECT_EQ(session.Phase(), AppPhase::AwaitingStart);
    }
    ASSERT_EQ(session.Take(frame(0x00, APP_FRAME_START_ANSWER, 0)).call, AppCall::Choose);
    ASSERT_TRUE(session.Announce(0x000300C8, 0x01020000, 64).Ok());
    EXPECT_EQ(session.Take(frame(0x01, APP_FRAME_FIRMWARE, SET_FIRMWARE_DATA)).call, AppCall::None);
    const AppDecision asked = session.Take(frame(0x00, APP_FRAME_FIRMWARE, SET_FIRMWARE_DATA));
    ASSERT_EQ(asked.call, AppCall::SendBlock);
    ASSERT_EQ(asked.length, 32u);

    for (const std::size_t wrong : {31u, 33u}) {
        SCOPED_TRACE(wrong);
        AppSession run(hid);
        ASSERT_TRUE(run.Start().Ok());
        ASSERT_EQ(run.Take(frame(0x00, APP_FRAME_START_ANSWER, 0)).call, AppCall::Choose);
        ASSERT_TRUE(run.Announce(0x000300C8, 0x01020000, 64).Ok());
        ASSERT_EQ(run.Take(frame(0x00, APP_FRAME_FIRMWARE, SET_FIRMWARE_DATA)).call,
                  AppCall::SendBlock);
        const std::vector<std::uint8_t> block(wrong, 0x5A);
        const Result sent = run.SendBlock(block);
        EXPECT_EQ(sent.Kind(), ResultKind::OutOfStep) << sent.Reason();
        EXPECT_EQ(run.BytesSent(), 0u);
        EXPECT_EQ(run.Phase(), AppPhase::Over);
    }
    const std::vector<std::uint8_t> block(32, 0x5A);
    EXPECT_TRUE(session.SendBlock(block).Ok());
    EXPECT_EQ(session.BytesSent(), 32u);
    // Half the image sent: the end command would have the pad take half an image.
    EXPECT_EQ(session.SendEnd().Kind(), ResultKind::OutOfStep);
    EXPECT_EQ(session.Phase(), AppPhase::Over);
}

}  // namespace
