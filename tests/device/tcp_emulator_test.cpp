// The loopback-TCP emulator interface, which the Windows build uses, against
// the reference pad serving it: length-prefixed reports both ways, a boot-mode
// exchange, and a pad that vanishes.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "PadEmulator.h"
#include "boot/BootCommands.h"
#include "device/Hid.h"
#include "support/TestEnvironment.h"

namespace {

using namespace std::chrono_literals;

class TcpEmulator : public EmulatorDirTest {
protected:
    pademu::PadEmulator& StartPad(int row, unsigned disconnectAfter = 0) {
        pademu::PadOptions options = pademu::PadOptions::ForRow(row);
        options.tcp = true;
        options.faults.disconnect_after_reports = disconnectAfter;
        m_Pad = std::make_unique<pademu::PadEmulator>(Dir(), options);
        std::string error;
        EXPECT_TRUE(m_Pad->Start(&error)) << error;
        return *m_Pad;
    }
    std::unique_ptr<pademu::PadEmulator> m_Pad;
};

TEST_F(TcpEmulator, ReportsKeepTheirFramingOverTheStream) {
    struct Case {
        int row;
        std::size_t reportLength;
        std::uint8_t reportId;
    };
    for (const Case& c : {Case{0, 64, 0x81}, Case{2, 65, 0x00}}) {
        SCOPED_TRACE(c.row);
        pademu::PadEmulator& pad = StartPad(c.row);
        EXPECT_NE(pad.SocketPath().find(".tcp"), std::string::npos);
        CHid hid(CreateTcpEmulatorBackend(Dir()));
        ASSERT_EQ(hid.FindSupportedDevice(), 1);
        ASSERT_EQ(hid.OpenChannel(), 1);
        const std::uint8_t payload[] = {0xEE, 0xEE, 0x01, 0x02, 0x03};
        ASSERT_EQ(hid.WriteReport(payload, sizeof payload), 1);
        ASSERT_TRUE(pad.WaitForReportsReceived(1, 5s));
        std::vector<std::uint8_t> expected(c.reportLength, 0);
        expected[0] = c.reportId;
        std::copy(std::begin(payload), std::end(payload), expected.begin() + 1);
        for (const pademu::TranscriptEntry& entry : pad.Transcript()) {
            if (entry.direction == pademu::Direction::kToPad) {
                EXPECT_EQ(entry.bytes, expected);
            }
        }
        m_Pad.reset();
    }
}

TEST_F(TcpEmulator, BootWriteReachesTheFlashAndItsAnswerComesBack) {
    pademu::PadEmulator& pad = StartPad(2);
    CHid hid(CreateTcpEmulatorBackend(Dir()));
    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    ASSERT_EQ(hid.OpenChannel(), 1);
    std::vector<std::uint8_t> image(32);  // one boot packet's worth
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ReportBuffer recv{};
    BootExchange boot(hid, recv);
    ASSERT_TRUE(BootWriteFlash(boot, 0, image.data(), 0x01020000,
                               static_cast<std::uint32_t>(image.size()),
                               static_cast<std::uint32_t>(image.size()), true))
        << pad.TranscriptText();
    EXPECT_EQ(pad.ReadFlash(0x01020000, image.size()), image);
}

TEST_F(TcpEmulator, AVanishedPadIsToldApartFromATimeout) {
    pademu::PadEmulator& pad = StartPad(2, 1);
    CHid hid(CreateTcpEmulatorBackend(Dir()));
    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    ASSERT_EQ(hid.OpenChannel(), 1);
    hid.SetReadTimeout(20);
    std::uint8_t received[64];
    EXPECT_EQ(hid.ReadReport(received, 64), WAIT_TIMEOUT);
    EXPECT_FALSE(hid.ChannelDisconnected());
    const std::uint8_t payload[] = {0x00, 0x05};
    ASSERT_EQ(hid.WriteReport(payload, sizeof payload), 1);
    ASSERT_TRUE(pad.WaitUntilGone(5s));
    hid.SetReadTimeout(2000);
    EXPECT_EQ(hid.ReadReport(received, 64), READ_DEVICE_GONE);
    EXPECT_TRUE(hid.ChannelDisconnected());
    EXPECT_EQ(hid.FindSupportedDevice(), 0) << "the pad's file must go with it";
}

}  // namespace
