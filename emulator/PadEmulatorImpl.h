#pragma once

// The emulator's state and its server thread, shared by the file that keeps
// the pad's behaviour (PadEmulator.cpp) and the one that keeps its sockets
// (PadEmulatorSockets.cpp).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AppFirmware.h"
#include "BootFirmware.h"
#include "PadEmulator.h"
#include "Replay.h"

namespace pademu {

using Clock = std::chrono::steady_clock;

struct PadEmulator::Impl {
    Impl(std::string dir, PadOptions opts);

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
    // Reports held back until the pad produces more answers: each goes out right in front of
    // the answer that brings its count to 0 (repeated answers' copies, late answers by count).
    std::vector<std::pair<unsigned, Pending>> held;
    // PadFaults::jam_before_block: answers held until the tool's writes find no room, the
    // queued bytes that means, and when reading starts again once they went.
    std::vector<Pending> jammed;
    std::size_t jam_limit = 0;
    std::optional<Clock::time_point> resume_reading_at;
    // USB gadget only: its configfs directory, the controller it is bound to (kept
    // across a reset, as a port is), its /dev/hidgN, and reports the host has not taken.
    std::string gadget_dir;
    std::string udc;
    std::string gadget_node;
    std::deque<std::vector<std::uint8_t>> gadget_out;

    // Owned by Start/Stop.
    int wake_fd = -1;
    std::thread server;

    // The pad (PadEmulator.cpp): its firmware, what it answers and when.
    void BecomeFirmware(int type, std::uint32_t version);
    void Note(std::string text);
    void Fault(std::string text);
    std::vector<std::uint8_t> Frame(const Payload& payload) const;
    Payload Garbage();
    // Late answers overtake nothing: every report keeps its place by due time.
    void Enqueue(Pending report);
    void Schedule(Reaction& reaction);
    // A report from the tool; `from_fd` is the connection it came on, -1 for the gadget's node.
    void Receive(const std::uint8_t* bytes, std::size_t size, std::size_t real_size,
                 int from_fd = -1);
    // PadFaults::interrupt_after_reports: the tool at the other end of `fd` is interrupted.
    void InterruptTool(int fd);
    void ComeBack();
    // Whether some connection holds as many unread bytes as jam_limit.
    bool WriterQueueFull() const;
    // Runs due reports and events; returns how long poll() may sleep.
    int RunDue();

    // Its sockets (PadEmulatorSockets.cpp): appearing, leaving, and the
    // server thread that accepts, reads and sends.
    bool Appear(std::string& error);
    // A listening TCP socket on a free loopback port, whose number goes into the file.
    int ListenTcp(const std::string& hidden_path, std::string& error);
    int ListenUnix(const std::string& hidden_path, const std::string& final_path,
                   std::string& error);
    void Leave(const std::string& why);
    void Broadcast(const Pending& report);
    void Serve();
    void Close(int fd);
    void Accept();
    void Read(int fd);
    // A TCP connection: 2-byte little-endian length, then the report.
    void ReadStream(int fd);

    // As a USB gadget (PadEmulatorGadget.cpp): appearing is a bind of the gadget
    // with the current IDs, leaving an unbind; the one "connection" is /dev/hidgN.
    bool GadgetCreate(std::string& error);
    bool GadgetBind(std::string& error);
    bool GadgetAppear(std::string& error);
    void GadgetLeave(const std::string& why);
    // Unbinds and removes the whole gadget; nothing of it stays in configfs.
    void GadgetRemove();
    void GadgetSend(const std::vector<std::uint8_t>& report);
    void GadgetFlush();
    void GadgetRead(int fd);
};

}  // namespace pademu
