/*
 * Listens on a Unix socket and serves it from one background thread, started by the constructor
 * and ended by Leave. Serve accepts connections and stores what arrives, while the test thread
 * sends, takes copies or waits for a condition. Both sides share the connection list and the
 * received datagrams under m_Mutex, and m_Changed signals each round of socket activity.
 */
#pragma once

// The smallest peer on the emulator interface: a socket that records every
// datagram it receives and sends what a test tells it to. The device-link tests
// use it to see the exact bytes of the framing, below any protocol.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RawPad {
public:
    using Bytes = std::vector<std::uint8_t>;

    RawPad(const std::filesystem::path& dir, const std::string& fileName) : m_Path(dir / fileName) {
        const std::filesystem::path temporary = dir / ("." + fileName + ".tmp");
        m_Listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, temporary.c_str(), sizeof address.sun_path - 1);
        ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_Listener, 16);
        // The socket is bound and listening under a hidden temporary name first, so whoever finds
        // the final name can connect straight away.
        std::filesystem::rename(temporary, m_Path);
        ::pipe(m_Wake);
        m_Thread = std::thread([this] { Serve(); });
    }

    ~RawPad() { Leave(); }

    // Removes the socket file and closes every connection, as an unplugged pad.
    void Leave() {
        // Joinable only until the first call, so the destructor may follow an explicit Leave
        // without closing descriptors twice.
        if (m_Thread.joinable()) {
            std::error_code ignored;
            std::filesystem::remove(m_Path, ignored);
            const char stop = 1;
            ::write(m_Wake[1], &stop, 1);
            // Once the thread has ended, nothing else changes m_Connections, so the descriptors
            // can be closed without the lock.
            m_Thread.join();
            for (int fd : m_Connections) ::close(fd);
            ::close(m_Listener);
            ::close(m_Wake[0]);
            ::close(m_Wake[1]);
        }
    }

    void Send(const Bytes& datagram) {
        std::lock_guard lock(m_Mutex);
        for (int fd : m_Connections)
            ::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    std::vector<Bytes> Received() const {
        std::lock_guard lock(m_Mutex);
        return m_Received;
    }

    int OpenConnections() const {
        std::lock_guard lock(m_Mutex);
        return static_cast<int>(m_Connections.size());
    }

    // Waits until the predicate holds over (received datagrams, open connections).
    template <typename Predicate>
    bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(m_Mutex);
        // The predicate runs with m_Mutex held, so it must use its two arguments; calling
        // Received, OpenConnections or Send from it would deadlock.
        return m_Changed.wait_for(lock, timeout, [&] {
            return predicate(m_Received, static_cast<int>(m_Connections.size()));
        });
    }

    const std::filesystem::path& Path() const { return m_Path; }

private:
    void Serve() {
        for (;;) {
            // Rebuilt each round: slot 0 is the wake pipe, slot 1 the listener, and connections
            // start at slot 2. The lock is released before poll, so Send and the readers are not
            // held up while it blocks.
            std::vector<pollfd> fds{{m_Wake[0], POLLIN, 0}, {m_Listener, POLLIN, 0}};
            {
                std::lock_guard lock(m_Mutex);
                for (int fd : m_Connections) fds.push_back({fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            // Checked first, so a stop request ends the thread without reading datagrams still
            // queued.
            if (fds[0].revents) return;
            std::lock_guard lock(m_Mutex);
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) m_Connections.push_back(fd);
            }
            // Walks the polled snapshot, not m_Connections, so erasing a closed connection cannot
            // upset the loop. One accepted just above is polled from the next round on.
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                std::uint8_t buffer[512];
                const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    // Each recv takes one whole datagram, so one entry here matches one send by
                    // the peer, up to the 512 bytes of the buffer.
                    m_Received.emplace_back(buffer, buffer + got);
                } else if (got == 0 || (got < 0 && errno != EAGAIN)) {
                    ::close(fds[i].fd);
                    m_Connections.erase(
                        std::remove(m_Connections.begin(), m_Connections.end(), fds[i].fd),
                        m_Connections.end());
                }
            }
            m_Changed.notify_all();
        }
    }

    std::filesystem::path m_Path;
    int m_Listener = -1;
    int m_Wake[2] = {-1, -1};
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<int> m_Connections;
    std::vector<Bytes> m_Received;
    std::thread m_Thread;
};
