// Pad emulators over loopback TCP: a file VVVV-PPPP[-NAME].tcp in the emulator
// directory holds the port a pad listens on at 127.0.0.1; each report travels
// as a 2-byte little-endian length and the report, report-ID byte first (see
// docs/emulator-interface.md). Windows uses it because it has no Unix
// sequenced-packet sockets; on Linux it is built too, so that it is tested there.

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "device/EmulatorNames.h"
#include "device/HidBackend.h"
#include "device/TimedRead.h"
#include "support/ByteOrder.h"

namespace {

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket socket) {
    ::closesocket(socket);
}
int SocketError() {
    return ::WSAGetLastError();
}
bool Interrupted(int) {
    return false;
}
bool ResetByPeer(int code) {
    return code == WSAECONNRESET || code == WSAECONNABORTED;
}
bool InProgress(int code) {
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}
int PollOne(Socket socket, int timeoutMs, short events = POLLRDNORM) {
    WSAPOLLFD descriptor{socket, events, 0};
    return ::WSAPoll(&descriptor, 1, timeoutMs);
}
bool SetBlocking(Socket socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}
void ShutDown(Socket socket) {
    ::shutdown(socket, SD_BOTH);
}
constexpr int kSendFlags = 0;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket socket) {
    ::close(socket);
}
int SocketError() {
    return errno;
}
bool Interrupted(int code) {
    return code == EINTR;
}
bool ResetByPeer(int code) {
    return code == ECONNRESET || code == EPIPE;
}
bool InProgress(int code) {
    return code == EINPROGRESS;
}
int PollOne(Socket socket, int timeoutMs, short events = POLLIN) {
    pollfd descriptor{socket, events, 0};
    return ::poll(&descriptor, 1, timeoutMs);
}
bool SetBlocking(Socket socket, bool blocking) {
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 &&
           ::fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}
void ShutDown(Socket socket) {
    ::shutdown(socket, SHUT_RDWR);
}
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

std::string SocketErrorText(const char* what, int code) {
#if defined(_WIN32)
    return std::string(what) + ": socket error " + std::to_string(code);
#else
    return std::string(what) + ": " + std::strerror(code);
#endif
}

// Winsock needs starting once per process; nothing needs it on Linux.
bool StartSockets() {
#if defined(_WIN32)
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
#else
    return true;
#endif
}

// A report is at most 65 bytes; a length far above that means the stream lost
// its framing, which no later read can recover.
constexpr std::size_t kMaxFrame = 1024;
constexpr int kSendTimeoutMs = 2000;

class TcpConnection final : public HidConnection {
public:
    explicit TcpConnection(Socket socket) : m_Socket(socket) {}
    ~TcpConnection() override { CloseSocket(m_Socket); }

    bool Write(std::span<const std::uint8_t> report) override {
        if (report.size() > kMaxFrame) return false;
        std::vector<std::uint8_t> frame(2 + report.size());
        korvex::WriteU16Le(frame, 0, static_cast<std::uint16_t>(report.size()));
        std::copy(report.begin(), report.end(), frame.begin() + 2);
        // One writer at a time keeps frames whole on the stream.
        std::lock_guard lock(m_WriteMutex);
        if (m_Closed) return false;
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const auto chunk = ::send(m_Socket, reinterpret_cast<const char*>(frame.data() + sent),
                                      static_cast<int>(frame.size() - sent), kSendFlags);
            if (chunk > 0) {
                sent += static_cast<std::size_t>(chunk);
                continue;
            }
            if (chunk < 0 && Interrupted(SocketError())) continue;
            // A send that timed out may have put part of the frame on the
            // stream, and after a time-out Winsock leaves the socket in no
            // known state: any later frame would be read from the middle of
            // this one. The connection is closed instead; for the tool the
            // pad behind it is gone.
            m_Closed = true;
            ShutDown(m_Socket);
            return false;
        }
        return true;
    }

    ReadOutcome Read(std::span<std::uint8_t> report, int timeoutMs, bool) override {
        return ReadWithTimeout(timeoutMs, [&](std::chrono::microseconds wait) {
            if (m_Closed) return ReadStep::Disconnected;
            if (m_Broken) return ReadStep::Error;
            if (TakeFrame(report)) return ReadStep::Report;
            if (m_Broken) return ReadStep::Error;
            const int ready = PollOne(m_Socket, WaitMilliseconds(wait));
            if (ready < 0) return Interrupted(SocketError()) ? ReadStep::Again : ReadStep::Error;
            if (ready == 0) return ReadStep::Waited;
            std::array<char, 512> chunk{};
            const auto got = ::recv(m_Socket, chunk.data(), static_cast<int>(chunk.size()), 0);
            if (got == 0) return ReadStep::Disconnected;  // the pad closed its end
            if (got < 0) {
                const int code = SocketError();
                if (Interrupted(code)) return ReadStep::Again;
                return ResetByPeer(code) ? ReadStep::Disconnected : ReadStep::Error;
            }
            m_Pending.insert(m_Pending.end(), chunk.begin(), chunk.begin() + got);
            return ReadStep::Again;  // the frame may be whole now
        });
    }

private:
    // Moves one whole frame from the stream into `report`, zero-padded or cut to
    // the framing as a datagram would be.
    bool TakeFrame(std::span<std::uint8_t> report) {
        if (m_Pending.size() < 2) return false;
        const std::size_t length = korvex::ReadU16Le(m_Pending, 0);
        if (length > kMaxFrame) {
            m_Broken = true;
            return false;
        }
        if (m_Pending.size() < 2 + length) return false;
        std::fill(report.begin(), report.end(), 0);
        std::copy_n(m_Pending.begin() + 2, std::min(length, report.size()), report.begin());
        m_Pending.erase(m_Pending.begin(),
                        m_Pending.begin() + static_cast<std::ptrdiff_t>(2 + length));
        return true;
    }

    Socket m_Socket;
    std::mutex m_WriteMutex;
    std::vector<std::uint8_t> m_Pending;
    bool m_Broken = false;
    // A write failed and closed the connection.
    std::atomic<bool> m_Closed{false};
};

// Connects `socket` to the loopback `port` without blocking, waiting at most
// `bound` for the handshake: a pad whose backlog is full has its SYN dropped,
// and a blocking connect() would wait through the retries for good. The socket
// is left blocking again, as the writes expect.
bool ConnectWithin(Socket socket, const sockaddr_in& address, std::chrono::milliseconds bound,
                   std::string* error) {
    const std::string what = "connect to port " + std::to_string(ntohs(address.sin_port));
    if (!SetBlocking(socket, false)) {
        if (error) *error = SocketErrorText(what.c_str(), SocketError());
        return false;
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int code = SocketError();
        if (!InProgress(code) && !Interrupted(code)) {
            if (error) *error = SocketErrorText(what.c_str(), code);
            return false;
        }
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                if (error)
                    *error = what + ": the pad accepted no connection within " +
                             std::to_string(bound.count()) + " ms";
                return false;
            }
            const int ready = PollOne(socket, static_cast<int>(left.count()), POLLOUT);
            if (ready > 0) break;
            if (ready < 0 && !Interrupted(SocketError())) {
                if (error) *error = SocketErrorText(what.c_str(), SocketError());
                return false;
            }
        }
        int result = 0;
        socklen_t size = sizeof result;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) !=
                0 ||
            result != 0) {
            if (error) *error = SocketErrorText(what.c_str(), result != 0 ? result : SocketError());
            return false;
        }
    }
    if (!SetBlocking(socket, true)) {
        if (error) *error = SocketErrorText(what.c_str(), SocketError());
        return false;
    }
    return true;
}

// At most the first bytes of the regular file `path` itself: never what a link
// names, never a FIFO or a device that could hold the open or the read. False
// when it is no such file.
bool ReadFileStart(const std::string& path, std::span<char> buffer, std::size_t& got,
                   std::string& why) {
#if defined(_WIN32)
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() !=
        std::filesystem::file_type::regular) {
        why = "not a regular file";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        why = "cannot be opened";
        return false;
    }
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    got = static_cast<std::size_t>(file.gcount());
    return true;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ELOOP ? "a link, not a regular file" : std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        why = "not a regular file";
        return false;
    }
    got = 0;
    while (got < buffer.size()) {
        const ssize_t chunk = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (chunk < 0 && errno == EINTR) continue;
        if (chunk <= 0) break;
        got += static_cast<std::size_t>(chunk);
    }
    ::close(fd);
    return true;
#endif
}

// The port a pad's file names: decimal digits, 1 to 65535, a line end allowed.
// What the file holds otherwise is not repeated: the name may lead anywhere.
std::optional<std::uint16_t> ReadPort(const std::string& path, std::string* error) {
    // "65535\r\n" and one byte more, which tells a longer file apart.
    std::array<char, 8> start{};
    std::size_t got = 0;
    std::string why;
    if (!ReadFileStart(path, start, got, why)) {
        if (error) *error = "cannot read the port from " + path + ": " + why;
        return std::nullopt;
    }
    std::string_view text(start.data(), got);
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    const bool digits =
        got < start.size() && !text.empty() && text.size() <= 5 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long port = digits ? std::stoul(std::string(text)) : 0;
    if (port == 0 || port > 65535) {
        if (error) *error = path + " holds no port (1 to 65535)";
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

class TcpEmulatorBackend final : public HidBackend {
public:
    explicit TcpEmulatorBackend(std::string directory) : m_Directory(std::move(directory)) {}

    std::vector<HidInterfaceInfo> Enumerate() override {
        return ScanEmulatorDirectory(m_Directory, ".tcp", std::filesystem::file_type::regular);
    }

    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) override {
        if (!StartSockets()) {
            if (error) *error = "sockets cannot be started";
            return nullptr;
        }
        const auto port = ReadPort(path, error);
        if (!port) return nullptr;
        const Socket socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket == kNoSocket) {
            if (error) *error = SocketErrorText("socket", SocketError());
            return nullptr;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!ConnectWithin(socket, address, ConnectBound(), error)) {
            CloseSocket(socket);
            return nullptr;
        }
        // Reports are small and answered one by one: without this, Nagle's
        // algorithm holds a report back until the previous one is acknowledged.
        int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
        // A pad that stops reading must not hold a write for ever.
#if defined(_WIN32)
        const DWORD sendTimeout = kSendTimeoutMs;
#else
        const timeval sendTimeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
#endif
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeout),
                     sizeof sendTimeout);
        return std::make_unique<TcpConnection>(socket);
    }

    std::string Attachment(const std::string& path) override {
        return EmulatorAttachment(std::filesystem::path(path).filename().string(), ".tcp");
    }

    std::string EmulatorDirectory() const override {
        return m_Directory;
    }

private:
    std::string m_Directory;
};

}  // namespace

std::unique_ptr<HidBackend> CreateTcpEmulatorBackend(const std::string& directory) {
    return std::make_unique<TcpEmulatorBackend>(directory);
}
