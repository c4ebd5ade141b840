/*
 * Runs the emulated pad: Receive logs a report, fires the faults tied to its number and passes it
 * to the current firmware, whose Reaction Schedule turns into queued answers. RunDue sends what
 * has fallen due, carries out resets and returns, and says how long to sleep. Start makes the pad
 * appear and then launches the server thread; Stop wakes and joins it before taking the pad down.
 * The public getters copy state under the mutex, and WaitFor sleeps on the generation counter
 * until that state may have changed.
 */
#include "PadEmulator.h"

#include <linux/sockios.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>

#include "PadEmulatorImpl.h"

namespace pademu {

namespace {

// How many bytes of `report_length`-byte datagrams one writer of a sequenced-packet socket may
// leave unread before its next write waits: the kernel charges each to the writer's send buffer
// with its overhead, so it is measured on a pair of this machine's sockets, not worked out.
std::size_t QueuedBytesThatStopAWriter(std::size_t report_length) {
    // Fills a pair that nobody reads until a send would block, then asks how many bytes wait at
    // the other end. On failure the result is SIZE_MAX, a limit that no real queue reaches, so the
    // tool is simply never taken to be blocked.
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

PadEmulator::Impl::Impl(std::string dir, PadOptions opts)
    : directory(std::move(dir)), options(std::move(opts)) {
    vendor_id = options.vendor_id;
    product_id = options.product_id;
    if (options.flash_version_word) {
        const std::uint32_t word = *options.flash_version_word;
        const std::array<std::uint8_t, 4> bytes{
            static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
        // Bit 31 is cleared so that the word goes into the main MCU's flash, where VersionWord and
        // ComeBack read it. It is stored low byte first, and the false keeps it out of the
        // recorded image.
        flash.Write(options.info.application_version_flash_address & ~kAtmcuAddressBit, bytes,
                    false);
    }
    BecomeFirmware(options.DeviceType(), options.application_version);
}

// The old firmware object goes away with its own state, a half-finished erase for instance, while
// the flash, counters and transfer it only refers to stay. A replay is created once and kept, so
// its progress survives a reset. Type 0 without a replay leaves no firmware, and reports then get
// no answer.
void PadEmulator::Impl::BecomeFirmware(int type, std::uint32_t version) {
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

void PadEmulator::Impl::Note(std::string text) {
    transcript.push_back({Clock::now(), Direction::kEvent, {}, std::move(text)});
}

void PadEmulator::Impl::Fault(std::string text) {
    ++counts.protocol_faults;
    // The transcript entry copies the text before the last line moves it away.
    Note("fault: " + text);
    faults.push_back(std::move(text));
}

std::vector<std::uint8_t> PadEmulator::Impl::Frame(const Payload& payload) const {
    const std::size_t length = ReportLengthOf(device_type);
    // The report ID takes the first byte, so length - 1 payload bytes follow it and any payload
    // beyond that is cut.
    std::vector<std::uint8_t> report(length);
    report[0] = device_type == 1 ? 0x81 : 0x00;
    std::copy_n(payload.begin(), length - 1, report.begin() + 1);
    return report;
}

Payload PadEmulator::Impl::Garbage() {
    // Bytes 0 and 1 rule out both a boot response (00 05) and an application frame (x 00).
    Payload payload{};
    // Seeded from the number of garbage reports sent so far, so each one differs while a repeated
    // run sends the same bytes.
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

void PadEmulator::Impl::Enqueue(Pending report) {
    // upper_bound puts a report behind those already due at the same time. Schedule relies on
    // this: garbage stays in front of its answer and a reset behind the answers queued with it.
    const auto at = std::upper_bound(
        pending.begin(), pending.end(), report.due,
        [](const Clock::time_point& due, const Pending& queued) { return due < queued.due; });
    pending.insert(at, std::move(report));
}

// Turns one Reaction into timed queue entries. Answers are numbered from 1 over the whole run,
// dropped ones included, and the fault options pick them by that number. A late answer is timed
// from now by its own delay, which replaces the usual answer delay and the hold.
void PadEmulator::Impl::Schedule(Reaction& reaction) {
    for (const std::string& text : reaction.faults) Fault(text);
    for (std::string& text : reaction.notes) Note(std::move(text));
    if (reaction.stop_reading)
        for (const int fd : connections) ::shutdown(fd, SHUT_RD);
    const Clock::time_point now = Clock::now();
    const Clock::time_point normal_due = now + options.faults.answer_delay + reaction.hold;
    if (reaction.jam && !options.tcp) {
        reading_stopped = true;
        // Measured for the current report length; RunDue lets the jammed answers go once some
        // connection holds this many unread bytes.
        jam_limit = QueuedBytesThatStopAWriter(ReportLengthOf(device_type));
        Note("stops reading until the tool's writes find no room");
    }
    for (Reaction::Answer& answer : reaction.answers) {
        const unsigned number = ++counts.answers_produced;
        std::string note = "answer #" + std::to_string(number);
        const bool late = options.faults.late_answers.Contains(number);
        const Clock::time_point due = late ? now + options.faults.late_answer_delay : normal_due;
        if (late) note += ", late";
        if (answer.boot_response && options.faults.wrong_cmd_params.Contains(number)) {
            answer.payload[4] ^= 0x01;  // cmd_params, low byte
            note += ", wrong cmd_params";
        }
        // Comes before the drop test, so the garbage goes out even when the answer behind it is
        // dropped.
        for (unsigned i = 0; i < options.faults.garbage_before_answer; ++i) {
            Enqueue({due, false, Frame(Garbage()), "garbage", false});
        }
        if (options.faults.drop_answers.Contains(number)) {
            ++counts.answers_dropped;
            Note(note + " dropped: " + HexBytes(Frame(answer.payload)));
            continue;
        }
        // What was held back for this answer goes out just in front of it.
        for (auto it = held.begin(); it != held.end();) {
            // Each answer that is not dropped counts every held report down by one. With
            // late_answer_behind 2, a held answer #3 waits through #4 and goes out just before #5,
            // at the due time of #5. An answer is added to the list only after this loop, so it
            // does not count itself down.
            if (--it->first != 0) {
                ++it;
                continue;
            }
            it->second.due = due;
            Enqueue(std::move(it->second));
            it = held.erase(it);
        }
        Pending report{due, false, Frame(answer.payload), note, true};
        // Jammed answers skip the late and repeat handling below and wait outside the queue.
        if (reaction.jam && !options.tcp) {
            jammed.push_back(report);
            continue;
        }
        if (late && options.faults.late_answer_behind > 0) {
            held.emplace_back(options.faults.late_answer_behind, report);
        } else {
            Enqueue(report);
        }
        if (options.faults.repeated_answers.Contains(number)) {
            ++counts.answers_repeated;
            Pending copy = report;
            copy.note += ", repeated";
            if (options.faults.repeat_answer_delay) {
                copy.due += *options.faults.repeat_answer_delay;
                Enqueue(std::move(copy));
            } else {
                // Without a delay the copy is held with a count of 1, which sends it just in front
                // of the next answer that is not dropped.
                held.emplace_back(1, std::move(copy));
            }
        }
    }
    // These reports are already framed. They use up answer numbers, but the drop, late, repeat and
    // garbage options do not touch them.
    for (std::vector<std::uint8_t>& report : reaction.reports) {
        const unsigned number = ++counts.answers_produced;
        Enqueue({normal_due, false, std::move(report), "answer #" + std::to_string(number), true});
    }
    if (reaction.leave) Enqueue({normal_due, true, {}, "reset", false});
    if (reaction.come_back_as) come_back_ids = reaction.come_back_as;
}

void PadEmulator::Impl::InterruptTool(int fd) {
    if (options.faults.interrupt_tool) {
        options.faults.interrupt_tool();
        Note("interrupted the tool");
        return;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    // Peer credentials name a process only on a Unix socket. The pid must be positive, because
    // kill with 0 would signal the emulator's own process group and a negative value would address
    // other groups.
    if (options.tcp || options.usb_gadget || fd < 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
        Fault("cannot interrupt the tool: the report came on no Unix socket");
        return;
    }
    const int signal = options.faults.interrupt_signal;
    if (::kill(peer.pid, signal) != 0) {
        Fault("cannot interrupt the tool (process " + std::to_string(peer.pid) +
              "): " + std::strerror(errno));
        return;
    }
    Note("interrupted the tool (process " + std::to_string(peer.pid) + ") with signal " +
         std::to_string(signal));
}

// The report is logged and counted before anything else, so each trigger below compares with this
// report's own number, counted from 1. size is the number of bytes at hand, while real_size is
// what gets checked against the framing.
void PadEmulator::Impl::Receive(const std::uint8_t* bytes, std::size_t size, std::size_t real_size,
                                int from_fd) {
    std::vector<std::uint8_t> datagram(bytes, bytes + size);
    transcript.push_back({Clock::now(), Direction::kToPad, datagram, {}});
    ++counts.reports_received;
    const bool interrupting = options.faults.interrupt_after_reports == counts.reports_received;
    if (interrupting) InterruptTool(from_fd);
    if (options.faults.shrink_at_report == counts.reports_received) {
        // Both branches change the file in place, so a tool that already has it open meets the new
        // content or length.
        if (const auto& bytes = options.faults.replace_with) {
            std::ofstream file(options.faults.shrink_path, std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(bytes->data()),
                       static_cast<std::streamsize>(bytes->size()));
            Note((file ? "replaced " : "could not replace ") + options.faults.shrink_path +
                 " with " + std::to_string(bytes->size()) + " other bytes");
        } else {
            const int cut = ::truncate(options.faults.shrink_path.c_str(),
                                       static_cast<off_t>(options.faults.shrink_to));
            Note((cut == 0 ? "shrank " : "could not shrink ") + options.faults.shrink_path +
                 " to " + std::to_string(options.faults.shrink_to) + " bytes");
        }
    }
    if (options.tcp && options.faults.break_stream_after_reports == counts.reports_received) {
        // A length no report has: from here on the tool's reads of this stream fail.
        const std::uint8_t broken[] = {0xFF, 0xFF};
        // A full socket must not block the emulator, and a closed one must not raise SIGPIPE.
        for (const int fd : connections)
            ::send(fd, broken, sizeof broken, MSG_DONTWAIT | MSG_NOSIGNAL);
        Note("broke the stream after " + std::to_string(counts.reports_received) + " reports");
    }
    if (options.faults.stop_reading_after_reports == counts.reports_received) {
        reading_stopped = true;
        Note("stops reading after " + std::to_string(counts.reports_received) + " reports");
    }
    // Returning here means the firmware does not see this report: it changes no flash and gets no
    // answer.
    const unsigned limit = options.faults.disconnect_after_reports;
    if (limit != 0 && counts.reports_received == limit) {
        Leave("disconnect after " + std::to_string(limit) + " reports");
        return;
    }
    if (replay) {
        // The recording decides everything, the framing included.
        Reaction reaction;
        replay->Handle(datagram, reaction);
        if (interrupting) reaction.hold = options.faults.interrupt_hold;
        Schedule(reaction);
        return;
    }
    const std::size_t expected = ReportLengthOf(device_type);
    const std::uint8_t report_id = device_type == 1 ? 0x81 : 0x00;
    // A wrong length is only logged and the report is still handled, whereas one without its
    // report ID is dropped below.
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
    // The empty case was ruled out above, so the subtraction cannot wrap. With a framing of 64
    // bytes, a 10-byte datagram gives 9 payload bytes and a 70-byte one gives 63.
    std::copy_n(datagram.begin() + 1, std::min(datagram.size(), expected) - 1, payload.begin());
    Reaction reaction;
    if (boot) {
        boot->Handle(payload, reaction);
    } else if (app) {
        app->Handle(payload, reaction);
    }
    // Set after the firmware has run, so that it replaces any hold the firmware chose.
    if (interrupting) reaction.hold = options.faults.interrupt_hold;
    Schedule(reaction);
}

void PadEmulator::Impl::ComeBack() {
    come_back_at.reset();
    // IDs asked for by a reaction take precedence over the configured row and are used once. This
    // path changes the IDs and the device type but leaves the firmware objects as they are.
    if (come_back_ids) {
        std::tie(vendor_id, product_id) = *come_back_ids;
        come_back_ids.reset();
        device_type = DeviceTypeOf(vendor_id, product_id);
        std::string error;
        if (!Appear(error)) Fault("coming back: " + error);
        return;
    }
    const SupportedRow& row = kSupportedRows.at(static_cast<std::size_t>(options.come_back_row));
    vendor_id = row.vendor_id;
    product_id = row.product_id;
    // The returning pad reports the version now in the flash, so a tool that wrote a new image
    // sees its number. If the word was erased and not rewritten, it reads 0xFFFFFFFF.
    const auto word =
        flash.Read(options.info.application_version_flash_address & ~kAtmcuAddressBit, 4);
    const std::uint32_t version =
        static_cast<std::uint32_t>(word[0]) | (static_cast<std::uint32_t>(word[1]) << 8) |
        (static_cast<std::uint32_t>(word[2]) << 16) | (static_cast<std::uint32_t>(word[3]) << 24);
    BecomeFirmware(row.device_type, version);
    std::string error;
    if (!Appear(error)) Fault("coming back after reset: " + error);
}

bool PadEmulator::Impl::WriterQueueFull() const {
    for (const int fd : connections) {
        int queued = 0;
        if (::ioctl(fd, SIOCINQ, &queued) == 0 && static_cast<std::size_t>(queued) >= jam_limit)
            return true;
    }
    return false;
}

// Performs everything due and returns the milliseconds until the next deadline, with -1 for none.
// The time is read once, so entries that fall due during the pass wait for the next call.
int PadEmulator::Impl::RunDue() {
    const Clock::time_point now = Clock::now();
    while (!pending.empty() && pending.front().due <= now) {
        Pending next = std::move(pending.front());
        pending.pop_front();
        if (!next.leave) {
            Broadcast(next);
            continue;
        }
        Leave("reset");
        // With a delay of 0 this moment has already come, and the check further down brings the
        // pad back in the same pass.
        if (options.come_back_after_reset || come_back_ids)
            come_back_at = now + options.come_back_delay;
    }
    if (!jammed.empty() && WriterQueueFull()) {
        for (Pending& held : jammed) {
            // The sending loop has already run, so the answers are queued as due now and 0 makes
            // the caller come straight back to send them. Reading resumes only after jam_for,
            // which leaves the tool stuck in its write while the answers arrive.
            held.due = now;
            Enqueue(std::move(held));
        }
        jammed.clear();
        resume_reading_at = now + options.faults.jam_for;
        return 0;
    }
    if (resume_reading_at && *resume_reading_at <= now) {
        resume_reading_at.reset();
        reading_stopped = false;
        Note("reads again");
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
    if (resume_reading_at && (!wake || *resume_reading_at < *wake)) wake = resume_reading_at;
    if (!wake) return -1;
    // Rounding down would turn 0.4 ms into 0 and make the caller spin until the deadline; rounding
    // up waits 1 ms. The floor of 0 keeps an overdue deadline from looking like the -1 for none.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return static_cast<int>(std::max<decltype(wait)>(wait, 0));
}

PadEmulator::PadEmulator(std::string directory, PadOptions options)
    : impl_(std::make_unique<Impl>(std::move(directory), std::move(options))) {}

PadEmulator::~PadEmulator() {
    Stop();
}

// Calling it again while the server thread exists changes nothing and returns true. The pad
// appears before the thread starts, so SocketPath is already valid on return, and a failed eventfd
// takes the pad down again.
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

// Can be called repeatedly, as the destructor does after an explicit Stop. The join comes before
// the lock, since a server waiting for the mutex could otherwise not finish, and wake_fd is closed
// only once the thread no longer uses it.
void PadEmulator::Stop() {
    if (impl_->server.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(impl_->wake_fd, &one, sizeof one);
        impl_->server.join();
    }
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
    impl_->wake_fd = -1;
    std::lock_guard lock(impl_->mutex);
    // Cancels planned returns, so that no time is left at which a stopped pad would appear again.
    impl_->come_back_at.reset();
    impl_->reappear_at.reset();
    if (impl_->listen_fd >= 0 || !impl_->socket_path.empty()) impl_->Leave("stopped");
    impl_->GadgetRemove();
    // Raising the generation before notifying is what lets a waiter in WaitFor go on; a
    // notification alone would send it back to sleep.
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

std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> PadEmulator::WrittenRegions()
    const {
    std::lock_guard lock(impl_->mutex);
    return impl_->flash.WrittenRegions();
}

std::uint32_t PadEmulator::VersionWord() const {
    // Takes no lock here because ReadFlash does. The bytes are put together low byte first,
    // matching how the constructor stores the word.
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
    if (impl_->options.tcp || impl_->options.usb_gadget) return false;
    std::unique_lock lock(impl_->mutex);
    const std::size_t length = ReportLengthOf(impl_->device_type);
    // The measurement fills a socket pair of its own, so the mutex is released meanwhile and the
    // pad can go on working.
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
        // The predicate runs unlocked because the usual ones call Counts or IsPresent, which lock
        // the mutex themselves. It is tested again only when the generation moves, and one last
        // time at the deadline.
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
    // Counts arrivals, not replies: Receive raises the number before Schedule queues an answer, so
    // the answer may still be on its way. More reports than asked for also satisfy it.
    return WaitFor([&] { return Counts().reports_received >= count; }, timeout);
}

bool PadEmulator::WaitUntilGone(std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return !IsPresent(); }, timeout);
}

bool PadEmulator::WaitUntilPresent(std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return IsPresent(); }, timeout);
}

}  // namespace pademu
