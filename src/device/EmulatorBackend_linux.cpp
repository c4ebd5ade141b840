// Pad emulators as HID interfaces: one SOCK_SEQPACKET socket per interface in a
// directory, one datagram per report (see docs/emulator-interface.md).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "device/EmulatorNames.h"
#include "device/HidBackend.h"
#include "device/TimedRead.h"

namespace {

// A pad that has left a whole socket buffer of reports unread for this long
// has stopped reading: the write fails, so that the run's own bound on a silent
// pad and the user's stop still come round.
constexpr int kSendTimeoutMs = 1000;

class SocketConnection final : public HidConnection {
public:
    explicit SocketConnection(int fd) : m_Fd(fd) {}
    ~SocketConnection() override {
        // Closing a socket with unread reports resets the pad's end, and the
        // pad then loses what we wrote last (a write-only connection never
        // reads the reports every connection gets). Reports unread at close
        // are of no use to anyone, so they are dropped first.
        std::uint8_t datagram[256];
        while (::recv(m_Fd, datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
        }
        ::close(m_Fd);
    }

    bool Write(std::span<const std::uint8_t> report) override {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
        for (;;) {
            // Without waiting first: the socket has room nearly always.
            const ssize_t sent =
                ::send(m_Fd, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) return sent == static_cast<ssize_t>(report.size());
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd descriptor{m_Fd, POLLOUT, 0};
            // A signal is not a refusal; the deadline still holds.
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return false;
        }
    }

    ReadOutcome Read(std::span<std::uint8_t> report, int timeoutMs, bool) override {
        // The receive waits by itself, bounded by the socket's receive time-out:
        // one system call per report where a poll before it made two. The
        // time-out is set only when it changes, which is after a signal or a
        // time-out that came early, both rare.
        return ReadWithTimeout(timeoutMs, [&](std::chrono::microseconds wait) {
            std::uint8_t datagram[256];
            ssize_t got;
            if (wait.count() <= 0) {
                got = ::recv(m_Fd, datagram, sizeof datagram, MSG_DONTWAIT);
            } else {
                if (!SetReceiveTimeout(wait)) return ReadStep::Error;
                got = ::recv(m_Fd, datagram, sizeof datagram, 0);
            }
            if (got < 0) {
                const int error = errno;
                if (error == EINTR) return ReadStep::Again;
                // The socket's time-out counts in clock ticks, so it may end a
                // little before the deadline.
                if (error == EAGAIN || error == EWOULDBLOCK) return ReadStep::Waited;
                return error == ECONNRESET ? ReadStep::Disconnected : ReadStep::Error;
            }
            if (got == 0) return ReadStep::Disconnected;
            // Shorter datagrams are zero-padded, longer ones cut to the framing.
            std::fill(report.begin(), report.end(), 0);
            std::copy_n(datagram,
                        std::min<std::size_t>(static_cast<std::size_t>(got), report.size()),
                        report.begin());
            return ReadStep::Report;
        });
    }

private:
    bool SetReceiveTimeout(std::chrono::microseconds wait) {
        if (wait == m_ReceiveTimeout) return true;
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
        limit.tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000);
        if (::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
        m_ReceiveTimeout = wait;
        return true;
    }

    int m_Fd;
    // The socket's receive time-out as last set; zero (none) when opened.
    std::chrono::microseconds m_ReceiveTimeout{0};
};

// Connects `fd` to the pad at `address`, waiting at most `bound` for room in
// its backlog. A Unix socket's connect() has no state in progress to poll for:
// without blocking it only fails (EAGAIN) while the backlog is full. Blocking,
// it waits for room by the socket's send time-out and wakes as soon as there
// is some, so that time-out is the bound. Writes never wait in send()
// (MSG_DONTWAIT), so the time-out left on the socket changes nothing after.
bool ConnectWithin(int fd, const sockaddr_un& address, std::chrono::milliseconds bound,
                   std::string* error) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() > 0) {
            timeval limit{};
            limit.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
            limit.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
            if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
                if (error) *error = std::strerror(errno);
                return false;
            }
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        const int code = errno;
        // A signal leaves the socket unconnected; the deadline still holds.
        if (code == EINTR && Clock::now() < deadline) continue;
        if (error) {
            *error = code == EAGAIN || code == EINTR
                         ? "the pad accepts no connection: its backlog stayed full for " +
                               std::to_string(bound.count()) + " ms"
                         : std::string(std::strerror(code));
        }
        return false;
    }
}

class EmulatorBackend final : public HidBackend {
public:
    explicit EmulatorBackend(std::string directory) : m_Directory(std::move(directory)) {}

    std::vector<HidInterfaceInfo> Enumerate() override {
        return ScanEmulatorDirectory(m_Directory, ".sock", std::filesystem::file_type::socket);
    }

    std::string Attachment(const std::string& path) override {
        // An emulated pad that comes back after a reset keeps its NAME (or its
        // lack of one): that is where it is attached.
        return EmulatorAttachment(std::filesystem::path(path).filename().string(), ".sock");
    }

    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) override {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path) {
            if (error) *error = "socket path is empty or too long";
            return nullptr;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // connect() follows links; a pad's entry is its socket itself.
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0) {
            if (error) *error = std::strerror(errno);
            return nullptr;
        }
        if (!S_ISSOCK(entry.st_mode)) {
            if (error) *error = "not a socket";
            return nullptr;
        }
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (error) *error = std::strerror(errno);
            return nullptr;
        }
        if (!ConnectWithin(fd, address, ConnectBound(), error)) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<SocketConnection>(fd);
    }

    std::string EmulatorDirectory() const override { return m_Directory; }

private:
    std::string m_Directory;
};

}  // namespace

std::unique_ptr<HidBackend> CreateEmulatorBackend(const std::string& directory) {
    return std::make_unique<EmulatorBackend>(directory);
}
