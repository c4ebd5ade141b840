// The device link through the emulator interface, with a raw pad in the test
// process that shows the exact bytes on the wire.

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <vector>

#include "device/Hid.h"
#include "support/RawPad.h"
#include "support/TestEnvironment.h"

namespace {

using Bytes = RawPad::Bytes;
using namespace std::chrono_literals;

class HidChannel : public EmulatorDirTest {};

Bytes Payload(std::size_t size) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
    return payload;
}

struct FramingCase {
    const char* socketName;
    std::uint8_t deviceType;
    std::size_t reportLength;
    std::uint8_t reportId;
};

TEST_F(HidChannel, FramingByDeviceType) {
    const FramingCase cases[] = {
        {"6b3e-1a01.sock", 1, 64, 0x81},
        {"6b3e-1a02.sock", 2, 65, 0x00},
        {"6b3e-1a30.sock", 3, 65, 0x00},
        {"4f7d-1a30.sock", 4, 65, 0x00},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.socketName);
        RawPad pad(m_Dir.Path(), c.socketName);
        CHid hid;
        ASSERT_EQ(hid.FindSupportedDevice(), 1);
        EXPECT_EQ(hid.DeviceType, c.deviceType);
        ASSERT_EQ(hid.OpenChannel(), 1);

        // Payload in, exact report out: report ID, payload, zeros to the length.
        const Bytes payload = Payload(5);
        ASSERT_NE(hid.WriteReport(payload.data(), 5), 0);
        ASSERT_TRUE(pad.WaitFor([](auto& received, int) { return received.size() == 1; }));
        Bytes expected(c.reportLength, 0);
        expected[0] = c.reportId;
        std::copy(payload.begin(), payload.end(), expected.begin() + 1);
        EXPECT_EQ(pad.Received()[0], expected);

        // A full payload: the 64th byte only fits the 65-byte report.
        const Bytes full = Payload(64);
        ASSERT_NE(hid.WriteReport(full.data(), 64), 0);
        ASSERT_TRUE(pad.WaitFor([](auto& received, int) { return received.size() == 2; }));
        const Bytes sent = pad.Received()[1];
        ASSERT_EQ(sent.size(), c.reportLength);
        EXPECT_TRUE(std::equal(sent.begin() + 1, sent.end(), full.begin()));

        // Report in, the bytes after the report ID handed over.
        Bytes report(c.reportLength);
        for (std::size_t i = 0; i < report.size(); ++i)
            report[i] = static_cast<std::uint8_t>(i + 1);
        report[0] = c.reportId;
        ASSERT_TRUE(pad.WaitFor([](auto&, int open) { return open == 2; }));
        pad.Send(report);
        std::uint8_t buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), 0xEE);
        ASSERT_EQ(hid.ReadReport(buffer, 64), 0u);
        for (std::size_t i = 0; i + 1 < c.reportLength; ++i) {
            EXPECT_EQ(buffer[i], i + 2) << i;
        }
        // A 64-byte report leaves one byte that carries no data.
        if (c.reportLength == 64) {
            EXPECT_EQ(buffer[63], 0);
        }
    }
}

TEST_F(HidChannel, ShortAndLongReportsArePaddedOrCut) {
    RawPad pad(m_Dir.Path(), "6b3e-1a30.sock");
    CHid hid;
    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    ASSERT_EQ(hid.OpenChannel(), 1);
    ASSERT_TRUE(pad.WaitFor([](auto&, int open) { return open == 2; }));
    pad.Send({0x00, 0x11, 0x22});
    std::uint8_t buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    ASSERT_EQ(hid.ReadReport(buffer, 64), 0u);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[1], 0x22);
    for (int i = 2; i < 64; ++i) {
        EXPECT_EQ(buffer[i], 0) << i;
    }

    Bytes longReport(200, 0x33);
    longReport[0] = 0;
    pad.Send(longReport);
    ASSERT_EQ(hid.ReadReport(buffer, 64), 0u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(buffer[i], 0x33) << i;
    }

    // A count above one report's payload (the low 8 bits of 255) copies no
    // more than the 64 bytes a report carries: the guard bytes stay.
    std::array<std::uint8_t, 256> guarded{};
    guarded.fill(0xEE);
    pad.Send(longReport);
    ASSERT_EQ(hid.ReadReport(guarded.data(), 255), 0u);
    EXPECT_EQ(guarded[63], 0x33);
    for (std::size_t i = 64; i < guarded.size(); ++i) {
        ASSERT_EQ(guarded[i], 0xEE) << i;
    }
}

TEST_F(HidChannel, ReadResultsWithoutAReport) {
    RawPad pad(m_Dir.Path(), "6b3e-1a30.sock");
    CHid hid;
    std::uint8_t buffer[64];
    // Never opened: no read handle, no wait; no write handle either.
    EXPECT_EQ(hid.ReadReport(buffer, 64), READ_NO_HANDLE);
    EXPECT_EQ(hid.WriteReport(buffer, 5), 0);

    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    ASSERT_EQ(hid.OpenChannel(), 1);
    EXPECT_EQ(hid.GetReadTimeout(), 200u);
    hid.SetReadTimeout(10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hid.ReadReport(buffer, 64), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);

    // The pad goes away: the read tells it apart from a time-out.
    pad.Leave();
    EXPECT_EQ(hid.ReadReport(buffer, 64), READ_DEVICE_GONE);
    EXPECT_TRUE(hid.ChannelDisconnected());
    EXPECT_EQ(hid.WriteReport(buffer, 5), 0);
}

// The receive waits by itself; a signal cuts that wait short, which must cost
// neither the report channel nor the rest of the wait.
TEST_F(HidChannel, SignalsDuringAReadAreNeitherAnErrorNorItsEnd) {
    RawPad pad(m_Dir.Path(), "6b3e-1a30.sock");
    CHid hid;
    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    ASSERT_EQ(hid.OpenChannel(), 1);
    struct sigaction action {};
    action.sa_handler = [](int) {};  // no SA_RESTART: the receive returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t reader = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        for (int i = 0; i < 5 && !done; ++i) {
            std::this_thread::sleep_for(20ms);
            if (!done) ::pthread_kill(reader, SIGUSR1);
        }
    });
    std::uint8_t buffer[64];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hid.ReadReport(buffer, 64), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_FALSE(hid.ChannelDisconnected());
}

TEST_F(HidChannel, TwoOpensLeaveOnePairOfConnections) {
    RawPad pad(m_Dir.Path(), "4f7d-1a30.sock");
    CHid hid;
    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    // Detection leaves nothing open.
    ASSERT_TRUE(pad.WaitFor([](auto&, int open) { return open == 0; }));
    ASSERT_EQ(hid.OpenChannel(), 1);
    ASSERT_EQ(hid.OpenChannel(), 1);
    EXPECT_TRUE(pad.WaitFor([](auto&, int open) { return open == 2; }));
    // Settle: no third connection lingers.
    EXPECT_FALSE(pad.WaitFor([](auto&, int open) { return open != 2; }, 100ms));
}

TEST_F(HidChannel, TableOrderDecidesBetweenRows) {
    // Enumeration order puts the bootloader first; the table puts row 0 first.
    RawPad boot(m_Dir.Path(), "0000-boot-6b3e-1a30.sock.x");  // not a pad: wrong pattern
    RawPad bootloader(m_Dir.Path(), "6b3e-1a30-a.sock");
    RawPad application(m_Dir.Path(), "6b3e-1a01-z.sock");
    CHid hid;
    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    EXPECT_EQ(hid.DeviceType, 1);
    EXPECT_EQ(hid.Protocol, PadProtocol::ApplicationFrames);
    EXPECT_EQ(hid.CurrentDevice.Load().productId, 0x1A01);
    EXPECT_EQ(hid.DevicePath(), application.Path().string());
}

TEST_F(HidChannel, DetectionThatFindsNothingClearsOnlyTheCurrentRow) {
    RawPad pad(m_Dir.Path(), "6b3e-1a30.sock");
    CHid hid;
    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    EXPECT_EQ(hid.Protocol, PadProtocol::BootCommands);
    ASSERT_EQ(hid.OpenChannel(), 1);

    RawPad stranger(m_Dir.Path(), "1234-5678.sock");
    hid.SetPathFilter(stranger.Path().string());
    EXPECT_EQ(hid.FindSupportedDevice(), 0);
    EXPECT_EQ(hid.m_bDetected, 0);
    EXPECT_EQ(hid.Protocol, PadProtocol::BootCommands);
    EXPECT_EQ(hid.DeviceType, 3);
    EXPECT_EQ(hid.CurrentDevice.Load().DeviceType, 0);
    EXPECT_EQ(hid.DevicePath(), pad.Path().string());

    // The next report uses the 65-byte framing and turns hid.DeviceType into 0.
    const std::uint8_t payload[] = {1, 2, 3};
    ASSERT_NE(hid.WriteReport(payload, 3), 0);
    EXPECT_EQ(hid.DeviceType, 0);
    ASSERT_TRUE(pad.WaitFor([](auto& received, int) { return received.size() == 1; }));
    EXPECT_EQ(pad.Received()[0].size(), 65u);
    EXPECT_EQ(pad.Received()[0][0], 0x00) << "no report ID";
}

TEST_F(HidChannel, AnEmptyOrMissingDirectoryHoldsNoInterfaces) {
    {
        std::ofstream(m_Dir.Path() / "6b3e-1a30.sock") << "not a socket";
        CHid hid;
        EXPECT_EQ(hid.FindSupportedDevice(), 0);
    }
    ::setenv("KORVEX_HID_EMULATOR_DIR", (m_Dir.Path() / "missing").c_str(), 1);
    CHid hid;
    EXPECT_EQ(hid.FindSupportedDevice(), 0);
    EXPECT_TRUE(hid.ListSupportedInterfaces().empty());
}

// Takes the monitor's events as its owner does, when its descriptor is
// readable, until `count` have come.
bool WaitForEvents(HotplugMonitor& monitor, std::vector<std::uint32_t>& events, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd descriptor{monitor.Fd(), POLLIN, 0};
        if (::poll(&descriptor, 1, 100) > 0)
            for (const std::uint32_t event : monitor.TakeEvents()) events.push_back(event);
    }
    return events.size() >= count;
}

TEST_F(HidChannel, SocketsComingAndGoingAreArrivalAndRemoval) {
    CHid hid;
    // No detection starts a monitor; the first registration does, later ones keep it.
    EXPECT_EQ(hid.FindSupportedDevice(), 0);
    EXPECT_EQ(hid.DeviceNotifications(), nullptr);
    ASSERT_EQ(hid.RegisterHidNotification(), 1);
    HotplugMonitor* monitor = hid.DeviceNotifications();
    ASSERT_NE(monitor, nullptr);
    ASSERT_EQ(hid.RegisterHidNotification(), 1);
    EXPECT_EQ(hid.DeviceNotifications(), monitor);

    std::vector<std::uint32_t> events;
    auto pad = std::make_unique<RawPad>(m_Dir.Path(), "6b3e-1a30.sock");
    ASSERT_TRUE(WaitForEvents(*monitor, events, 1));
    EXPECT_EQ(events[0], DBT_DEVICEARRIVAL);
    pad.reset();
    ASSERT_TRUE(WaitForEvents(*monitor, events, 2));
    EXPECT_EQ(events[1], DBT_DEVICEREMOVECOMPLETE);
}

}  // namespace
