#pragma once

// A bare socket peer for the emulator tests: it speaks datagrams, nothing of the protocols.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pademu::testing {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Generous: only a broken emulator waits this long.
inline constexpr std::chrono::milliseconds kPatience = 10s;

// `leading` then zeros up to `length` bytes: how the tool frames every report.
inline Bytes Report(std::initializer_list<std::uint8_t> leading, std::size_t length = 65) {
    // Made at its full size and filled: GCC 12 warns falsely (-Warray-bounds) on
    // growing a vector made from a short list in an optimised build.
    Bytes report(std::max(length, leading.size()), 0);
    std::copy(leading.begin(), leading.end(), report.begin());
    report.resize(length);
    return report;
}

class RawClient {
public:
    explicit RawClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }

    bool Send(const Bytes& report) {
        return ::send(fd_, report.data(), report.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(report.size());
    }

    // The next report; nothing on time-out or when the pad closed the connection.
    std::optional<Bytes> Receive(std::chrono::milliseconds timeout = kPatience) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        Bytes buffer(512);
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            closed_ = true;
            return std::nullopt;
        }
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

    // True once the pad has closed this connection (reports still queued are read past).
    bool WaitClosed(std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) Receive(timeout);
        return closed_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

// A fresh directory for one test's sockets, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "padtest-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace pademu::testing
