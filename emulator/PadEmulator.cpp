#include "PadEmulator.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "AppFirmware.h"
#include "BootFirmware.h"
#include "Replay.h"

namespace pademu {

using Clock = std::chrono::steady_clock;

namespace {

// A length far beyond any report means the stream has lost its framing.
constexpr std::size_t kMaxStreamReport = 1024;

std::string ErrnoText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// How many bytes of `report_length`-byte datagrams one writer of a sequenced-packet socket may
// leave unread before its next write waits: the kernel charges each to the writer's send buffer
// with its overhead, so it is measured on a pair of this machine's sockets, not worked out.
std::size_t QueuedBytesThatStopAWriter(std::size_t report_length) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return SIZE_MAX;
    const std::vector<std::uint8_t> report(report_length);
    while (::send(pair[0], report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    int queued = 0;
    const bool known = ::ioctl(pair[1], SIOCINQ, &queued) == 0 && queued > 0;
    ::close(pair[0]);
    ::close(pair[1]);
    return known ? static_cast<std::size_t>(queued) : SIZE_MAX;
}

}  // namespace

struct PadEmulator::Impl {
    Impl(std::string dir, PadOptions opts) : directory(std::move(dir)), options(std::move(opts)) {
        vendor_id = options.vendor_id;
        product_id = options.product_id;
        if (options.flash_version_word) {
            const std::uint32_t word = *options.flash_version_word;
            const std::array<std::uint8_t, 4> bytes{
                static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
            flash.Write(options.info.application_version_flash_address & ~kAtmcuAddressBit, bytes,
                        false);
        }
        BecomeFirmware(options.DeviceType(), options.application_version);
    }

    struct Pending {
        Clock::time_point due;
        bool leave = false;
        std::vector<std::uint8_t> report;
        std::string note;
        bool answer = false;
    };

    // Fixed at construction.
    const std::string directory;
    const PadOptions options;
    const Clock::time_point origin = Clock::now();

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::uint64_t generation = 0;

    // Everything below is guarded by `mutex`.
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    int device_type = 0;
    std::string socket_path;  // empty while gone
    int listen_fd = -1;
    std::vector<int> connections;
    // TCP only: bytes of a connection's stream not yet making up a whole report.
    std::map<int, std::vector<std::uint8_t>> stream_input;
    std::deque<Pending> pending;
    std::optional<Clock::time_point> come_back_at;
    std::optional<Clock::time_point> reappear_at;  // a vanished pad, back as it was
    FlashModel flash;
    PadCounts counts;
    AppTransfer transfer;
    std::vector<TranscriptEntry> transcript;
    std::vector<std::string> faults;
    std::unique_ptr<BootFirmware> boot;
    std::unique_ptr<AppFirmware> app;
    std::unique_ptr<ReplayFirmware> replay;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> come_back_ids;
    bool reading_stopped = false;

    // Owned by Start/Stop.
    int wake_fd = -1;
    std::thread server;

    void BecomeFirmware(int type, std::uint32_t version) {
        device_type = type;
        boot.reset();
        app.reset();
        if (options.replay) {
            if (!replay) replay = std::make_unique<ReplayFirmware>(options.replay);
        } else if (type == 3) {
            boot = std::make_unique<BootFirmware>(options, flash, counts);
        } else if (type != 0) {
            app = std::make_unique<AppFirmware>(options, type, version, counts, transfer);
        }
    }

    void Note(std::string text) {
        transcript.push_back({Clock::now(), Direction::kEvent, {}, std::move(text)});
    }

    void Fault(std::string text) {
        ++counts.protocol_faults;
        Note("fault: " + text);
        faults.push_back(std::move(text));
    }

    bool Appear(std::string& error) {
        const std::string file_name =
            SocketFileName(vendor_id, product_id, options.name, options.tcp);
        const std::string final_path = directory + "/" + file_name;
        // A name that does not match the pattern, so nobody connects before listen().
        const std::string hidden_path = directory + "/." + file_name + ".tmp";
        const int fd = options.tcp ? ListenTcp(hidden_path, error)
                                   : ListenUnix(hidden_path, final_path, error);
        if (fd < 0) return false;
        if (::rename(hidden_path.c_str(), final_path.c_str()) != 0) {
            error = ErrnoText("rename", hidden_path);
            ::unlink(hidden_path.c_str());
            ::close(fd);
            return false;
        }
        listen_fd = fd;
        socket_path = final_path;
        ++counts.appearances;
        char ids[32];
        std::snprintf(ids, sizeof ids, "%04x:%04x", vendor_id, product_id);
        Note(std::string("present as ") + ids + " DeviceType " + std::to_string(device_type) +
             " at " + file_name);
        return true;
    }

    // A listening TCP socket on a free loopback port, whose number goes into the file.
    int ListenTcp(const std::string& hidden_path, std::string& error) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = ErrnoText("TCP socket for", hidden_path);
            return -1;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            error = ErrnoText("bind or listen on loopback for", hidden_path);
            ::close(fd);
            return -1;
        }
        std::ofstream file(hidden_path, std::ios::trunc);
        file << ntohs(address.sin_port) << "\n";
        file.close();
        if (!file) {
            error = ErrnoText("write the port into", hidden_path);
            ::unlink(hidden_path.c_str());
            ::close(fd);
            return -1;
        }
        return fd;
    }

    int ListenUnix(const std::string& hidden_path, const std::string& final_path,
                   std::string& error) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (hidden_path.size() >= sizeof address.sun_path) {
            error = "socket path too long for a Unix socket: " + hidden_path;
            return -1;
        }
        std::memcpy(address.sun_path, hidden_path.c_str(), hidden_path.size() + 1);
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

    void Leave(const std::string& why) {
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
        Note("left: " + why);
    }

    std::vector<std::uint8_t> Frame(const Payload& payload) const {
        const std::size_t length = ReportLengthOf(device_type);
        std::vector<std::uint8_t> report(length);
        report[0] = device_type == 1 ? 0x81 : 0x00;
        std::copy_n(payload.begin(), length - 1, report.begin() + 1);
        return report;
    }

    Payload Garbage() {
        // Bytes 0 and 1 rule out both a boot response (00 05) and an application frame (x 00).
        Payload payload{};
        std::uint32_t state = 0x9E3779B9u * (counts.garbage_sent + 1);
        for (std::uint8_t& byte : payload) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
        payload[0] = 0xEE;
        payload[1] = 0xEE;
        ++counts.garbage_sent;
        return payload;
    }

    // Late answers overtake nothing: every report keeps its place by due time.
    void Enqueue(Pending report) {
        const auto at = std::upper_bound(
            pending.begin(), pending.end(), report.due,
            [](const Clock::time_point& due, const Pending& queued) { return due < queued.due; });
        pending.insert(at, std::move(report));
    }

    void Schedule(Reaction& reaction) {
        for (const std::string& text : reaction.faults) Fault(text);
        if (reaction.stop_reading)
            for (const int fd : connections) ::shutdown(fd, SHUT_RD);
        const Clock::time_point now = Clock::now();
        const Clock::time_point normal_due = now + options.faults.answer_delay;
        for (Reaction::Answer& answer : reaction.answers) {
            const unsigned number = ++counts.answers_produced;
            std::string note = "answer #" + std::to_string(number);
            const bool late = options.faults.late_answers.Contains(number);
            const Clock::time_point due =
                late ? now + options.faults.late_answer_delay : normal_due;
            if (late) note += ", late";
            if (answer.boot_response && options.faults.wrong_cmd_params.Contains(number)) {
                answer.payload[4] ^= 0x01;  // cmd_params, low byte
                note += ", wrong cmd_params";
            }
            for (unsigned i = 0; i < options.faults.garbage_before_answer; ++i) {
                Enqueue({due, false, Frame(Garbage()), "garbage", false});
            }
            if (options.faults.drop_answers.Contains(number)) {
                ++counts.answers_dropped;
                Note(note + " dropped: " + HexBytes(Frame(answer.payload)));
                continue;
            }
            Enqueue({due, false, Frame(answer.payload), note, true});
        }
        for (std::vector<std::uint8_t>& report : reaction.reports) {
            const unsigned number = ++counts.answers_produced;
            Enqueue(
                {normal_due, false, std::move(report), "answer #" + std::to_string(number), true});
        }
        if (reaction.leave) Enqueue({normal_due, true, {}, "reset", false});
        if (reaction.come_back_as) come_back_ids = reaction.come_back_as;
    }

    void Broadcast(const Pending& report) {
        transcript.push_back({Clock::now(), Direction::kFromPad, report.report, report.note});
        if (report.answer) ++counts.answers_sent;
        std::vector<std::uint8_t> frame;
        if (options.tcp) {
            frame = {static_cast<std::uint8_t>(report.report.size()),
                     static_cast<std::uint8_t>(report.report.size() >> 8)};
            frame.insert(frame.end(), report.report.begin(), report.report.end());
        }
        const std::vector<std::uint8_t>& bytes = options.tcp ? frame : report.report;
        for (int& fd : connections) {
            const ssize_t sent =
                ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent == static_cast<ssize_t>(bytes.size())) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ++counts.reports_lost;  // as a hidraw reader that does not keep up
            } else {
                // An error, or part of a frame: a stream cut mid-report has lost its framing.
                Close(fd);
                fd = -1;
            }
        }
        std::erase(connections, -1);
    }

    void Receive(const std::uint8_t* bytes, std::size_t size, std::size_t real_size) {
        std::vector<std::uint8_t> datagram(bytes, bytes + size);
        transcript.push_back({Clock::now(), Direction::kToPad, datagram, {}});
        ++counts.reports_received;
        if (options.faults.shrink_at_report == counts.reports_received) {
            const int cut = ::truncate(options.faults.shrink_path.c_str(),
                                       static_cast<off_t>(options.faults.shrink_to));
            Note((cut == 0 ? "shrank " : "could not shrink ") + options.faults.shrink_path +
                 " to " + std::to_string(options.faults.shrink_to) + " bytes");
        }
        if (options.faults.stop_reading_after_reports == counts.reports_received) {
            reading_stopped = true;
            Note("stops reading after " + std::to_string(counts.reports_received) + " reports");
        }
        const unsigned limit = options.faults.disconnect_after_reports;
        if (limit != 0 && counts.reports_received == limit) {
            Leave("disconnect after " + std::to_string(limit) + " reports");
            return;
        }
        if (replay) {
            // The recording decides everything, the framing included.
            Reaction reaction;
            replay->Handle(datagram, reaction);
            Schedule(reaction);
            return;
        }
        const std::size_t expected = ReportLengthOf(device_type);
        const std::uint8_t report_id = device_type == 1 ? 0x81 : 0x00;
        if (real_size != expected) {
            Fault("report of " + std::to_string(real_size) + " bytes, the framing is " +
                  std::to_string(expected));
        }
        if (size == 0 || datagram[0] != report_id) {
            Fault("report without report ID byte " + std::to_string(report_id) + "; ignored");
            return;
        }
        // Shorter reports read as zero-padded and longer ones are cut, as the tool reads ours.
        Payload payload{};
        std::copy_n(datagram.begin() + 1, std::min(datagram.size(), expected) - 1, payload.begin());
        Reaction reaction;
        if (boot) {
            boot->Handle(payload, reaction);
        } else if (app) {
            app->Handle(payload, reaction);
        }
        Schedule(reaction);
    }

    void ComeBack() {
        come_back_at.reset();
        if (come_back_ids) {
            std::tie(vendor_id, product_id) = *come_back_ids;
            come_back_ids.reset();
            device_type = DeviceTypeOf(vendor_id, product_id);
            std::string error;
            if (!Appear(error)) Fault("coming back: " + error);
            return;
        }
        const SupportedRow& row =
            kSupportedRows.at(static_cast<std::size_t>(options.come_back_row));
        vendor_id = row.vendor_id;
        product_id = row.product_id;
        const auto word =
            flash.Read(options.info.application_version_flash_address & ~kAtmcuAddressBit, 4);
        const std::uint32_t version = static_cast<std::uint32_t>(word[0]) |
                                      (static_cast<std::uint32_t>(word[1]) << 8) |
                                      (static_cast<std::uint32_t>(word[2]) << 16) |
                                      (static_cast<std::uint32_t>(word[3]) << 24);
        BecomeFirmware(row.device_type, version);
        std::string error;
        if (!Appear(error)) Fault("coming back after reset: " + error);
    }

    // Runs due reports and events; returns how long poll() may sleep.
    int RunDue() {
        const Clock::time_point now = Clock::now();
        while (!pending.empty() && pending.front().due <= now) {
            Pending next = std::move(pending.front());
            pending.pop_front();
            if (!next.leave) {
                Broadcast(next);
                continue;
            }
            Leave("reset");
            if (options.come_back_after_reset || come_back_ids)
                come_back_at = now + options.come_back_delay;
        }
        if (come_back_at && *come_back_at <= now) ComeBack();
        if (reappear_at && *reappear_at <= now) {
            reappear_at.reset();
            std::string error;
            if (!Appear(error)) Fault("coming back after vanishing: " + error);
        }
        std::optional<Clock::time_point> wake;
        if (!pending.empty()) wake = pending.front().due;
        if (come_back_at && (!wake || *come_back_at < *wake)) wake = come_back_at;
        if (reappear_at && (!wake || *reappear_at < *wake)) wake = reappear_at;
        if (!wake) return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
        return static_cast<int>(std::max<decltype(wait)>(wait, 0));
    }

    void Serve() {
        std::vector<pollfd> fds;
        int timeout = 0;
        for (;;) {
            fds.clear();
            fds.push_back({wake_fd, POLLIN, 0});
            {
                std::lock_guard lock(mutex);
                if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
                if (!reading_stopped)
                    for (const int fd : connections) fds.push_back({fd, POLLIN, 0});
                // What queues up unread changes no state: a look now and then lets
                // WaitFor see it.
                if (reading_stopped && (timeout < 0 || timeout > 10)) timeout = 10;
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
            if ((fds[0].revents & POLLIN) != 0) return;
            std::lock_guard lock(mutex);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == listen_fd) {
                    Accept();
                } else if (std::find(connections.begin(), connections.end(), fds[i].fd) !=
                           connections.end()) {
                    // A leave may have closed this connection (and the fd number be reused by
                    // an accept above), so the check above is done against the live list.
                    Read(fds[i].fd);
                }
            }
            timeout = RunDue();
            ++generation;
            changed.notify_all();
        }
    }

    void Close(int fd) {
        ::close(fd);
        stream_input.erase(fd);
    }

    void Accept() {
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
            if (counts.connections_accepted == options.faults.vanish_after_connections) {
                Leave("vanish after " + std::to_string(counts.connections_accepted) +
                      " connections");
                reappear_at = Clock::now() + options.faults.vanish_for;
                return;
            }
        }
    }

    void Read(int fd) {
        if (options.tcp) {
            ReadStream(fd);
            return;
        }
        std::array<std::uint8_t, 256> buffer{};
        for (;;) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (got <= 0) {
                Close(fd);
                std::erase(connections, fd);
                return;
            }
            const auto real_size = static_cast<std::size_t>(got);
            Receive(buffer.data(), std::min(real_size, buffer.size()), real_size);
            if (reading_stopped) return;
            // A leave closes every connection, this one included.
            if (std::find(connections.begin(), connections.end(), fd) == connections.end()) return;
        }
    }

    // A TCP connection: 2-byte little-endian length, then the report.
    void ReadStream(int fd) {
        std::array<std::uint8_t, 512> buffer{};
        for (;;) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (got <= 0) {
                Close(fd);
                std::erase(connections, fd);
                return;
            }
            std::vector<std::uint8_t>& input = stream_input[fd];
            input.insert(input.end(), buffer.begin(), buffer.begin() + got);
            while (input.size() >= 2) {
                const std::size_t length = input[0] | (static_cast<std::size_t>(input[1]) << 8);
                if (length > kMaxStreamReport) {
                    Fault("TCP report length " + std::to_string(length) + "; connection closed");
                    Close(fd);
                    std::erase(connections, fd);
                    return;
                }
                if (input.size() < 2 + length) break;
                const std::vector<std::uint8_t> report(input.begin() + 2,
                                                       input.begin() + 2 + length);
                input.erase(input.begin(), input.begin() + 2 + static_cast<std::ptrdiff_t>(length));
                Receive(report.data(), std::min<std::size_t>(length, 256), length);
                if (reading_stopped) return;
                // A leave closes every connection, this one included.
                if (std::find(connections.begin(), connections.end(), fd) == connections.end())
                    return;
            }
        }
    }
};

PadEmulator::PadEmulator(std::string directory, PadOptions options)
    : impl_(std::make_unique<Impl>(std::move(directory), std::move(options))) {}

PadEmulator::~PadEmulator() {
    Stop();
}

bool PadEmulator::Start(std::string* error) {
    std::string message;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->server.joinable()) return true;
        if (!impl_->Appear(message)) {
            if (error != nullptr) *error = message;
            return false;
        }
    }
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake_fd < 0) {
        if (error != nullptr) *error = std::string("eventfd: ") + std::strerror(errno);
        std::lock_guard lock(impl_->mutex);
        impl_->Leave("start failed");
        return false;
    }
    impl_->server = std::thread([impl = impl_.get()] { impl->Serve(); });
    return true;
}

void PadEmulator::Stop() {
    if (impl_->server.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(impl_->wake_fd, &one, sizeof one);
        impl_->server.join();
    }
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
    impl_->wake_fd = -1;
    std::lock_guard lock(impl_->mutex);
    impl_->come_back_at.reset();
    impl_->reappear_at.reset();
    if (impl_->listen_fd >= 0 || !impl_->socket_path.empty()) impl_->Leave("stopped");
    ++impl_->generation;
    impl_->changed.notify_all();
}

std::string PadEmulator::SocketPath() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->socket_path;
}

bool PadEmulator::IsPresent() const {
    return !SocketPath().empty();
}

std::uint16_t PadEmulator::VendorId() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->vendor_id;
}

std::uint16_t PadEmulator::ProductId() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->product_id;
}

std::vector<TranscriptEntry> PadEmulator::Transcript() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->transcript;
}

std::string PadEmulator::TranscriptText() const {
    return FormatTranscript(Transcript(), impl_->origin);
}

PadCounts PadEmulator::Counts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->counts;
}

std::vector<std::string> PadEmulator::Faults() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->faults;
}

std::vector<std::uint8_t> PadEmulator::ReadFlash(std::uint32_t address, std::size_t length) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->flash.Read(address, length);
}

std::vector<std::uint8_t> PadEmulator::WrittenImage(Mcu mcu, std::uint32_t* first_address) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->flash.WrittenImage(mcu, first_address);
}

std::uint32_t PadEmulator::VersionWord() const {
    const auto word =
        ReadFlash(impl_->options.info.application_version_flash_address & ~kAtmcuAddressBit, 4);
    return static_cast<std::uint32_t>(word[0]) | (static_cast<std::uint32_t>(word[1]) << 8) |
           (static_cast<std::uint32_t>(word[2]) << 16) |
           (static_cast<std::uint32_t>(word[3]) << 24);
}

bool PadEmulator::ReplayComplete() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->replay && impl_->replay->Complete();
}

AppTransfer PadEmulator::Transfer() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->transfer;
}

bool PadEmulator::WriterWouldWait() const {
    if (impl_->options.tcp) return false;
    std::unique_lock lock(impl_->mutex);
    const std::size_t length = ReportLengthOf(impl_->device_type);
    lock.unlock();
    const std::size_t limit = QueuedBytesThatStopAWriter(length);
    lock.lock();
    for (const int fd : impl_->connections) {
        int queued = 0;
        if (::ioctl(fd, SIOCINQ, &queued) == 0 && static_cast<std::size_t>(queued) >= limit)
            return true;
    }
    return false;
}

bool PadEmulator::WaitFor(const std::function<bool()>& predicate,
                          std::chrono::milliseconds timeout) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock lock(impl_->mutex);
    for (;;) {
        // Taken before testing, so a change between the test and the wait is not missed.
        const std::uint64_t seen = impl_->generation;
        lock.unlock();
        if (predicate()) return true;
        lock.lock();
        if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->generation != seen; })) {
            lock.unlock();
            return predicate();
        }
    }
}

bool PadEmulator::WaitForReportsReceived(unsigned count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return Counts().reports_received >= count; }, timeout);
}

bool PadEmulator::WaitUntilGone(std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return !IsPresent(); }, timeout);
}

bool PadEmulator::WaitUntilPresent(std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return IsPresent(); }, timeout);
}

}  // namespace pademu
