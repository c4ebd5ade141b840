#pragma once

// One emulated pad served on a SOCK_SEQPACKET socket in a directory, as the tool's emulator
// interface describes it. Start() puts the socket in place and starts one serving thread;
// every accessor may be called from any thread while it runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FlashModel.h"
#include "PadOptions.h"
#include "PadState.h"
#include "Transcript.h"

namespace pademu {

class PadEmulator {
public:
    PadEmulator(std::string directory, PadOptions options);
    ~PadEmulator();  // stops
    PadEmulator(const PadEmulator&) = delete;
    PadEmulator& operator=(const PadEmulator&) = delete;

    // Binds under a hidden name, listens, renames into place and starts serving. False with a
    // message when the socket cannot be put in place.
    bool Start(std::string* error = nullptr);
    // Ends the serving thread, closes every connection and removes the socket file.
    void Stop();

    // The socket's full path while the pad is present, empty while it is gone.
    std::string SocketPath() const;
    bool IsPresent() const;
    // The identity the pad has now (a pad that came back after a reset has its new row's IDs).
    std::uint16_t VendorId() const;
    std::uint16_t ProductId() const;

    std::vector<TranscriptEntry> Transcript() const;
    std::string TranscriptText() const;  // times relative to the construction of the emulator
    PadCounts Counts() const;
    std::vector<std::string> Faults() const;  // protocol faults and flash overwrites, in order

    // Flash contents; address bit 31 selects the ATmcu. Fresh or erased bytes read 0xFF.
    std::vector<std::uint8_t> ReadFlash(std::uint32_t address, std::size_t length) const;
    // The bytes BOOT_CMD_WRITE_IMAGE wrote into one MCU, lowest to highest address written.
    std::vector<std::uint8_t> WrittenImage(Mcu mcu, std::uint32_t* first_address = nullptr) const;
    // Every erase region that holds a written byte, by its address (FlashModel::WrittenRegions).
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> WrittenRegions() const;
    // The main-MCU word at application_version_flash_address: what a reset pad reports as its
    // version (0xFFFFFFFF when nothing was written there).
    std::uint32_t VersionWord() const;
    // A replay pad has answered every answered request of its recording.
    bool ReplayComplete() const;
    // The application-mode transfer as received.
    AppTransfer Transfer() const;
    // A connection holds as many unread reports as the kernel queues for one writer, so a
    // tool's next write to it waits for room (Unix sockets only; after stop_reading_after_reports).
    bool WriterWouldWait() const;

    // Waits until `predicate` holds, re-testing it whenever the pad's state changes. The
    // predicate may call the accessors above. False when the time-out passed first.
    bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;
    bool WaitForReportsReceived(unsigned count, std::chrono::milliseconds timeout) const;
    bool WaitUntilGone(std::chrono::milliseconds timeout) const;
    bool WaitUntilPresent(std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pademu
