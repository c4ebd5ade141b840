// Pad emulators as HID interfaces: one SOCK_SEQPACKET socket per interface in a
// directory, one datagram per report (see docs/emulator-interface.md).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "device/EmulatorNames.h"
#include "device/HidBackend.h"

namespace {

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
        const ssize_t sent = ::send(m_Fd, report.data(), report.size(), MSG_NOSIGNAL);
        return sent == static_cast<ssize_t>(report.size());
    }

    ReadOutcome Read(std::span<std::uint8_t> report, int timeoutMs, bool) override {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd descriptor{m_Fd, POLLIN, 0};
            const int ready =
                ::poll(&descriptor, 1, static_cast<int>(std::max<long>(0, left.count())));
            if (ready < 0) {
                if (errno == EINTR) continue;  // a signal is not an unplug
                return ReadOutcome::Error;
            }
            if (ready == 0) {
                if (Clock::now() < deadline) continue;
                return ReadOutcome::Timeout;
            }
            std::uint8_t datagram[256];
            const ssize_t got = ::recv(m_Fd, datagram, sizeof datagram, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return errno == ECONNRESET ? ReadOutcome::Disconnected : ReadOutcome::Error;
            }
            if (got == 0) return ReadOutcome::Disconnected;
            // Shorter datagrams are zero-padded, longer ones cut to the framing.
            std::fill(report.begin(), report.end(), 0);
            std::copy_n(datagram,
                        std::min<std::size_t>(static_cast<std::size_t>(got), report.size()),
                        report.begin());
            return ReadOutcome::Report;
        }
    }

private:
    int m_Fd;
};

class EmulatorBackend final : public HidBackend {
public:
    explicit EmulatorBackend(std::string directory) : m_Directory(std::move(directory)) {}

    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> found;
        std::error_code error;
        std::filesystem::directory_iterator it(m_Directory, error);
        if (error) return found;
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            const auto ids = ParseEmulatorSocketName(name);
            if (!ids) continue;
            struct stat info {};
            if (::stat(entry.path().c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
            found.push_back({entry.path().string(), ids->first, ids->second});
        }
        std::sort(
            found.begin(), found.end(),
            [](const HidInterfaceInfo& a, const HidInterfaceInfo& b) { return a.path < b.path; });
        return found;
    }

    std::string Attachment(const std::string& path) override {
        // An emulated pad that comes back after a reset keeps its NAME (or its
        // lack of one): that is where it is attached.
        const std::string name = std::filesystem::path(path).filename().string();
        if (!ParseEmulatorSocketName(name)) return {};
        const std::string_view rest = std::string_view(name).substr(9);
        const std::string_view padName =
            rest.starts_with('-') ? rest.substr(1, rest.size() - 1 - std::strlen(".sock"))
                                  : std::string_view();
        return "emulator:" + std::string(padName);
    }

    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) override {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path) {
            if (error) *error = "socket path is empty or too long";
            return nullptr;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (error) *error = std::strerror(errno);
            return nullptr;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (error) *error = std::strerror(errno);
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

std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseEmulatorSocketName(
    std::string_view name) {
    // VVVV-PPPP.sock or VVVV-PPPP-NAME.sock
    constexpr std::string_view kSuffix = ".sock";
    if (name.size() < 9 + kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix)
        return std::nullopt;
    if (name[4] != '-') return std::nullopt;
    const std::string_view rest = name.substr(9, name.size() - 9 - kSuffix.size());
    if (!rest.empty() && (rest[0] != '-' || rest.size() < 2)) return std::nullopt;
    auto hex4 = [](std::string_view digits) -> std::optional<std::uint16_t> {
        std::uint16_t value = 0;
        for (char c : digits) {
            int nibble;
            if (c >= '0' && c <= '9')
                nibble = c - '0';
            else if (c >= 'a' && c <= 'f')
                nibble = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                nibble = c - 'A' + 10;
            else
                return std::nullopt;
            value = static_cast<std::uint16_t>(value << 4 | nibble);
        }
        return value;
    };
    const auto vendor = hex4(name.substr(0, 4));
    const auto product = hex4(name.substr(5, 4));
    if (!vendor || !product) return std::nullopt;
    return std::make_pair(*vendor, *product);
}

std::unique_ptr<HidBackend> CreateEmulatorBackend(const std::string& directory) {
    return std::make_unique<EmulatorBackend>(directory);
}
