// The emulated pad's sockets: the file it appears as, the connections it
// accepts and reads, and the reports it sends to every one of them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "PadEmulatorImpl.h"

namespace pademu {

namespace {

// A length far beyond any report means the stream has lost its framing.
constexpr std::size_t kMaxStreamReport = 1024;

// Reads errno when called, so a failing path must call it before unlink or close, which may
// overwrite errno.
std::string ErrnoText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

// Builds the listening socket under a hidden name and renames it into place, so a pad that can be
// found can already be connected to. On failure it returns false with error set, and the
// descriptor and hidden file are gone. Gadget pads take a separate route and use no directory.
bool PadEmulator::Impl::Appear(std::string& error) {
    if (options.usb_gadget) return GadgetAppear(error);
    const std::string file_name = SocketFileName(vendor_id, product_id, options.name, options.tcp);
    const std::string final_path = directory + "/" + file_name;
    // A name that does not match the pattern, so nobody connects before listen().
    const std::string hidden_path = directory + "/." + file_name + ".tmp";
    const int fd =
        options.tcp ? ListenTcp(hidden_path, error) : ListenUnix(hidden_path, final_path, error);
    if (fd < 0) return false;
    // rename replaces a file left at the final path by an earlier run. A bound Unix socket stays
    // reachable through its renamed file, and for TCP the port file appears complete in one step.
    if (::rename(hidden_path.c_str(), final_path.c_str()) != 0) {
        error = ErrnoText("rename", hidden_path);
        ::unlink(hidden_path.c_str());
        ::close(fd);
        return false;
    }
    // State changes only after the rename, so a failed attempt leaves listen_fd, socket_path and
    // the count as they were.
    listen_fd = fd;
    socket_path = final_path;
    ++counts.appearances;
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendor_id, product_id);
    Note(std::string("present as ") + ids + " DeviceType " + std::to_string(device_type) + " at " +
         file_name);
    return true;
}

// Returns a listening descriptor that the caller must close, or -1 with error set. The file at
// hidden_path is plain text holding the port in decimal, which is how a client learns where to
// connect.
int PadEmulator::Impl::ListenTcp(const std::string& hidden_path, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = ErrnoText("TCP socket for", hidden_path);
        return -1;
    }
    // Zero initialisation leaves the port at 0, so bind lets the kernel pick a free one.
    // getsockname then overwrites address with the port chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The chain stops at the first call that fails, so errno still belongs to that call when the
    // message is built.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = ErrnoText("bind or listen on loopback for", hidden_path);
        ::close(fd);
        return -1;
    }
    std::ofstream file(hidden_path, std::ios::trunc);
    file << ntohs(address.sin_port) << "\n";
    // Closed before the test because buffered text may reach the disk only here; a full disk then
    // shows up in the stream state.
    file.close();
    if (!file) {
        error = ErrnoText("write the port into", hidden_path);
        ::unlink(hidden_path.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binding creates the file at hidden_path, so a failure after bind must unlink it as well as close
// the descriptor. final_path serves only the error message.
int PadEmulator::Impl::ListenUnix(const std::string& hidden_path, const std::string& final_path,
                                  std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps room for the terminating zero. With Linux's 108-byte sun_path the hidden path
    // may have 107 characters; it is 5 longer than the final one ("." and ".tmp"), so the final
    // path may have 102.
    if (hidden_path.size() >= sizeof address.sun_path) {
        error = "socket path too long for a Unix socket: " + hidden_path;
        return -1;
    }
    std::memcpy(address.sun_path, hidden_path.c_str(), hidden_path.size() + 1);
    // Sequenced packets keep report boundaries: one send is one report, and no length prefix is
    // needed as on TCP.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = ErrnoText("socket for", final_path);
        return -1;
    }
    ::unlink(hidden_path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = ErrnoText("bind", hidden_path);
        ::close(fd);
        return -1;
    }
    if (::listen(fd, 16) != 0) {
        error = ErrnoText("listen", hidden_path);
        ::unlink(hidden_path.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes the file away first, so no new client finds the pad while its sockets close. It empties
// connections and stream_input, so callers that loop over connections or hold a reference into
// stream_input must check again or return afterwards.
void PadEmulator::Impl::Leave(const std::string& why) {
    if (options.usb_gadget) {
        GadgetLeave(why);
        return;
    }
    // An empty path means the pad is not present, so a second leave in a row counts no departure.
    if (!socket_path.empty()) {
        ::unlink(socket_path.c_str());
        socket_path.clear();
        ++counts.departures;
    }
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    for (const int fd : connections) ::close(fd);
    connections.clear();
    stream_input.clear();
    pending.clear();
    held.clear();
    jammed.clear();
    resume_reading_at.reset();
    Note("left: " + why);
}

// The transcript entry and the answer count are made once per report, however many connections
// there are, even none. A slow or broken connection does not keep the report from the others.
void PadEmulator::Impl::Broadcast(const Pending& report) {
    transcript.push_back({Clock::now(), Direction::kFromPad, report.report, report.note});
    if (report.answer) ++counts.answers_sent;
    if (options.usb_gadget) {
        GadgetSend(report.report);
        return;
    }
    std::vector<std::uint8_t> frame;
    if (options.tcp) {
        // The prefix is the report's length without the prefix itself, low byte first, as
        // ReadStream expects: a 65-byte report is sent as 41 00 and then its 65 bytes.
        frame = {static_cast<std::uint8_t>(report.report.size()),
                 static_cast<std::uint8_t>(report.report.size() >> 8)};
        frame.insert(frame.end(), report.report.begin(), report.report.end());
    }
    const std::vector<std::uint8_t>& bytes = options.tcp ? frame : report.report;
    for (int& fd : connections) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process. MSG_DONTWAIT keeps a full queue from blocking the pad.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(bytes.size())) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ++counts.reports_lost;  // as a hidraw reader that does not keep up
        } else {
            // An error, or part of a frame: a stream cut mid-report has lost its framing.
            Close(fd);
            // Marked rather than erased, since erasing here would invalidate the loop's iterators.
            // The erase after the loop removes the marks.
            fd = -1;
        }
    }
    std::erase(connections, -1);
}

// The pad's event loop: it lists descriptors under the lock, polls without it so that other
// threads can reach the state, then handles events and due work under the lock again. It ends when
// wake_fd becomes readable or poll fails for a reason other than a signal.
void PadEmulator::Impl::Serve() {
    std::vector<pollfd> fds;
    // Zero makes the first poll return at once, so RunDue gets to set the real timeout before the
    // pad ever waits.
    int timeout = 0;
    for (;;) {
        fds.clear();
        // wake_fd must stay at index 0: the exit test reads fds[0] and the event loop starts at 1.
        fds.push_back({wake_fd, POLLIN, 0});
        {
            std::lock_guard lock(mutex);
            if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
            // A gadget's node also waits for the host to take the report it holds.
            const short out = gadget_out.empty() ? 0 : POLLOUT;
            // A connection with nothing to wait for is left out altogether. poll reports a hang-up
            // even when no events are asked for, so a closed peer would otherwise make it return
            // at once in each round while reading is stopped.
            for (const int fd : connections) {
                const short events = static_cast<short>((reading_stopped ? 0 : POLLIN) | out);
                if (events != 0) fds.push_back({fd, events, 0});
            }
            // What queues up unread changes no state: a look now and then lets
            // WaitFor see it.
            if (reading_stopped && (timeout < 0 || timeout > 10)) timeout = 10;
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        if ((fds[0].revents & POLLIN) != 0) return;
        std::lock_guard lock(mutex);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            // Compared with the current listen_fd, which is -1 once the pad has left. Connections
            // accepted here are not in fds yet and are polled from the next round on.
            if (fds[i].fd == listen_fd) {
                Accept();
            } else if (std::find(connections.begin(), connections.end(), fds[i].fd) !=
                       connections.end()) {
                // A leave may have closed this connection (and the fd number be reused by
                // an accept above), so the check above is done against the live list.
                if ((fds[i].revents & POLLOUT) != 0) GadgetFlush();
                // Everything but POLLOUT counts, so hang-ups and errors also reach Read, where
                // recv reports them and the connection is removed.
                if ((fds[i].revents & ~POLLOUT) != 0 && !reading_stopped) Read(fds[i].fd);
            }
        }
        // RunDue's result is the next poll timeout in milliseconds; a negative one means no limit.
        timeout = RunDue();
        ++generation;
        changed.notify_all();
    }
}

// Drops the partial frame with the descriptor, because the kernel may give the same number to the
// next connection. The entry in connections is left to the caller, since Broadcast calls this
// while looping over that list.
void PadEmulator::Impl::Close(int fd) {
    ::close(fd);
    stream_input.erase(fd);
}

// Takes waiting connections until accept4 fails; the listening socket is non-blocking, so an empty
// queue ends the loop instead of stalling the pad.
void PadEmulator::Impl::Accept() {
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (options.tcp) {
            // Answers go out one report at a time; Nagle would hold each one back.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        connections.push_back(fd);
        ++counts.connections_accepted;
        // The total is at least 1 here, so a setting of 0 never matches. It keeps counting across
        // a leave, so a setting of 3 fires at the third connection and not again after the pad is
        // back. Leave closes listen_fd, so the loop must stop.
        if (counts.connections_accepted == options.faults.vanish_after_connections) {
            Leave("vanish after " + std::to_string(counts.connections_accepted) + " connections");
            reappear_at = Clock::now() + options.faults.vanish_for;
            return;
        }
    }
}

void PadEmulator::Impl::Read(int fd) {
    if (options.usb_gadget) {
        GadgetRead(fd);
        return;
    }
    if (options.tcp) {
        ReadStream(fd);
        return;
    }
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        // MSG_TRUNC makes recv return the packet's full size even when the buffer is smaller: a
        // 300-byte report gives got = 300, and Receive gets the first 256 bytes with a real size
        // of 300.
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got <= 0) {
            Close(fd);
            std::erase(connections, fd);
            return;
        }
        const auto real_size = static_cast<std::size_t>(got);
        Receive(buffer.data(), std::min(real_size, buffer.size()), real_size, fd);
        if (reading_stopped) return;
        // A leave closes every connection, this one included.
        if (std::find(connections.begin(), connections.end(), fd) == connections.end()) return;
    }
}

// Collects the bytes of one connection in stream_input and hands over complete frames. One recv
// may bring part of a frame or several, so what is left over stays there for the next call.
void PadEmulator::Impl::ReadStream(int fd) {
    std::array<std::uint8_t, 512> buffer{};
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got <= 0) {
            Close(fd);
            std::erase(connections, fd);
            return;
        }
        // This reference dies when Close or Leave drops the entry, so the paths below that may do
        // so return before input is used again.
        std::vector<std::uint8_t>& input = stream_input[fd];
        input.insert(input.end(), buffer.begin(), buffer.begin() + got);
        while (input.size() >= 2) {
            // Low byte first: 41 00 is 65, 00 02 is 512.
            const std::size_t length = input[0] | (static_cast<std::size_t>(input[1]) << 8);
            // Checked before waiting for the body, or a bad prefix could make the pad wait for up
            // to 65535 bytes. 1024 still passes, 1025 closes the connection.
            if (length > kMaxStreamReport) {
                Fault("TCP report length " + std::to_string(length) + "; connection closed");
                Close(fd);
                std::erase(connections, fd);
                return;
            }
            if (input.size() < 2 + length) break;
            // Copied out and removed from input before Receive runs, because a leave inside
            // Receive clears stream_input.
            const std::vector<std::uint8_t> report(input.begin() + 2, input.begin() + 2 + length);
            input.erase(input.begin(), input.begin() + 2 + static_cast<std::ptrdiff_t>(length));
            Receive(report.data(), std::min<std::size_t>(length, 256), length, fd);
            if (reading_stopped) return;
            // A leave closes every connection, this one included.
            if (std::find(connections.begin(), connections.end(), fd) == connections.end()) return;
        }
    }
}

}  // namespace pademu
