// The loopback-TCP emulator interface, which the Windows build uses, against
// the reference pad serving it: length-prefixed reports both ways, a boot-mode
// exchange, and a pad that vanishes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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

// A pad at a loopback port that never reads what it accepted, or never
// accepts: `backlog` 0 and one connection made fill its backlog, after which
// the kernel drops every new handshake.
class RawTcpPad {
public:
    RawTcpPad(const std::string& dir, const std::string& fileName, int receiveBuffer = 0) {
        m_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_Listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_Listener, 0);
        socklen_t size = sizeof m_Address;
        ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&m_Address), &size);
        const std::string temporary = dir + "/." + fileName + ".tmp";
        std::ofstream(temporary) << ntohs(m_Address.sin_port) << "\n";
        std::filesystem::rename(temporary, dir + "/" + fileName);
    }
    ~RawTcpPad() {
        for (const int fd : m_Sockets) ::close(fd);
        ::close(m_Listener);
    }

    // One connection made and not accepted: the backlog is full from then on.
    bool FillBacklog() {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_Sockets.push_back(client);
        return ::connect(client, reinterpret_cast<sockaddr*>(&m_Address), sizeof m_Address) == 0;
    }
    int Accept() {
        pollfd listener{m_Listener, POLLIN, 0};
        if (::poll(&listener, 1, 5000) <= 0) return -1;
        const int fd = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) m_Sockets.push_back(fd);
        return fd;
    }
    // Accepts until `run` has ended: lets a connect that waits go on, so that
    // a test of a tool that would wait for good still ends.
    template <typename Result>
    void AcceptUntilReady(std::future<Result>& run) {
        while (run.wait_for(10ms) != std::future_status::ready) {
            const int fd = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) m_Sockets.push_back(fd);
        }
    }

private:
    int m_Listener = -1;
    sockaddr_in m_Address{};
    std::vector<int> m_Sockets;
};

TEST_F(TcpEmulator, APadThatAcceptsNoConnectionHoldsNoOpen) {
    RawTcpPad pad(Dir(), "6b3e-1a30.tcp");
    ASSERT_TRUE(pad.FillBacklog());
    CHid hid(CreateTcpEmulatorBackend(Dir()));
    struct Found {
        std::vector<SupportedInterface> listed;
        int detected = -1;
    };
    std::future<Found> run = std::async(std::launch::async, [&hid] {
        Found found;
        found.listed = hid.ListSupportedInterfaces();
        found.detected = hid.FindSupportedDevice();
        return found;
    });
    // Far beyond the bound of the few connects made.
    const bool ended = run.wait_for(10s) == std::future_status::ready;
    pad.AcceptUntilReady(run);
    EXPECT_TRUE(ended) << "a connect waited for the handshake";
    const Found found = run.get();
    ASSERT_EQ(found.listed.size(), 1u);
    EXPECT_FALSE(found.listed[0].openable);
    EXPECT_NE(found.listed[0].openError.find("accepted no connection within"), std::string::npos)
        << found.listed[0].openError;
    EXPECT_EQ(found.detected, 0);
}

// A pad that stops reading: once the stream has no room, a write waits its
// bound and fails, and the connection is closed then, so that no later frame
// follows one that may have been cut in the middle. For the tool the pad is gone.
TEST_F(TcpEmulator, AWriteThatTimesOutClosesItsConnection) {
    RawTcpPad pad(Dir(), "6b3e-1a30.tcp", 4096);
    std::unique_ptr<HidBackend> backend = CreateTcpEmulatorBackend(Dir());
    std::string error;
    std::unique_ptr<HidConnection> connection = backend->Open(Dir() + "/6b3e-1a30.tcp", &error);
    ASSERT_NE(connection, nullptr) << error;
    const int accepted = pad.Accept();
    ASSERT_GE(accepted, 0);

    std::vector<std::uint8_t> report(65, 0x5A);
    std::size_t written = 0;
    while (written < 1'000'000 && connection->Write(report)) ++written;
    ASSERT_LT(written, 1'000'000u) << "the stream never ran out of room";
    EXPECT_FALSE(connection->Write(report)) << "a write after the failed one";
    std::array<std::uint8_t, 65> read{};
    EXPECT_EQ(connection->Read(read, 0, false), ReadOutcome::Disconnected);

    // The pad reads again: whole frames, at most one cut short, then the end.
    std::vector<std::uint8_t> stream;
    bool closed = false;
    for (;;) {
        pollfd entry{accepted, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0) break;
        std::uint8_t chunk[65536];
        const ssize_t got = ::recv(accepted, chunk, sizeof chunk, 0);
        if (got <= 0) {
            closed = true;
            break;
        }
        stream.insert(stream.end(), chunk, chunk + got);
    }
    EXPECT_TRUE(closed) << "the connection was left open after a failed write";
    std::size_t at = 0;
    std::size_t frames = 0;
    while (stream.size() - at >= 2 + report.size()) {
        ASSERT_EQ(stream[at] | (stream[at + 1] << 8), 65) << "frame " << frames;
        ASSERT_TRUE(std::equal(report.begin(), report.end(), stream.begin() + at + 2));
        at += 2 + report.size();
        ++frames;
    }
    EXPECT_GE(frames, written);
}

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
