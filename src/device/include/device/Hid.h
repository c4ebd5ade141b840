#pragma once

// CHid: discovery of the supported pad and its HID report channel.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/HidBackend.h"
#include "device/HotplugMonitor.h"
#include "device/PadHold.h"
#include "device/SupportedDevices.h"
#include "support/Result.h"

// Read results besides 0 (a report arrived). 258 is the Win32 wait code
// itself: where <windows.h> came first, its WAIT_TIMEOUT is this value.
#ifndef WAIT_TIMEOUT
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
#endif
static_assert(WAIT_TIMEOUT == 258);
inline constexpr std::uint32_t READ_NO_HANDLE = 128;
// The read failed for another reason.
inline constexpr std::uint32_t READ_FAILED = 0xFFFFFFFF;
// The pad has gone: its interface closed the connection or was removed.
inline constexpr std::uint32_t READ_DEVICE_GONE = 0x48F;

// The kind of failure a read result is; Ok for a report.
constexpr ResultKind ReadResultKind(std::uint32_t readResult) {
    switch (readResult) {
        case 0:
            return ResultKind::Ok;
        case WAIT_TIMEOUT:
            return ResultKind::TimedOut;
        case READ_DEVICE_GONE:
            return ResultKind::PadGone;
        default:
            return ResultKind::ReadFailed;
    }
}

// One matching interface as `korvex-update-cli list` shows it.
struct SupportedInterface {
    int row = -1;
    HidInterfaceInfo info;
    bool openable = false;
    std::string openError;
    // Where it is attached (HidBackend::Attachment).
    std::string attachment;
};

class CHid {
public:
    CHid();
    explicit CHid(std::unique_ptr<HidBackend> backend);
    virtual ~CHid();
    CHid(const CHid&) = delete;
    CHid& operator=(const CHid&) = delete;

    // Discovery.
    int FindSupportedDevice();
    // Whether a supported pad is present, as FindSupportedDevice decides it, but
    // leaving the detected row, the path and the mode flag alone: while a worker
    // owns the channel, its framing and protocol must not change under it.
    int SupportedDevicePresent();
    int FindDevice(std::unique_ptr<HidConnection>& handle, std::uint16_t vendorId,
                   std::uint16_t productId);
    // Starts the hot-plug monitor of this channel's kind of pads, once; 1 when
    // one runs. Its owner takes the events (DeviceNotifications()).
    int RegisterHidNotification();
    HotplugMonitor* DeviceNotifications() const { return m_hDevNotify.get(); }

    // Report channel. 1 once both ends are open; 0 otherwise, with the
    // backend's reason in `error` when one is given. The open takes the hold
    // of the pad's place first (device/PadHold.h): while another program
    // holds it, nothing is opened and HeldBy() says who.
    int OpenChannel(std::string* error = nullptr);
    // After an OpenChannel that another program's hold refused: its process
    // ID (0 when it could not be told); nothing after any other open.
    std::optional<std::uint32_t> HeldBy() const;
    // The exchange that the last open began has ended: its hold is let go,
    // unless holds are kept. The handles stay open.
    void EndExchange();
    // Keeps every hold taken until this CHid ends: for a program whose one
    // exchange with the pad spans several opens (the command line's query,
    // update and check of the pad that comes back).
    void KeepHolds(bool keep);
    // Whether another program holds the place of the pad selected now: its
    // process ID, or nothing when it is free or ours. Takes no hold.
    std::optional<std::uint32_t> PlaceHeldElsewhere();
    void SetReadTimeout(std::uint32_t milliseconds);
    std::uint32_t GetReadTimeout() const { return m_ReadTimeout.load(); }
    int WriteReport(const std::uint8_t* payload, std::uint32_t count);
    // Copies min(count & 0xFF, 64) bytes: never more than one report's payload.
    std::uint32_t ReadReport(std::uint8_t* destination, std::uint32_t count);
    // Reads, without waiting, the input reports already queued and drops them;
    // returns how many there were. A protocol without sequence numbers calls it
    // before a request, so that an answer which came after its own request gave
    // up is not taken for the next one; `seen`, when given, gets each one's
    // payload (the bytes after the report ID, as ReadReport gives them) first.
    unsigned DropPendingReports(
        const std::function<void(std::span<const std::uint8_t>)>& seen = {});
    // Counts the opens of the channel: what a protocol keeps about the pad's
    // answers belongs to one open.
    std::uint64_t ChannelGeneration() const { return m_ChannelGeneration.load(); }

    // Extras for front ends: restrict discovery to one interface path (empty: any),
    // list every present interface of a supported pad, and tell whether the last
    // read found the pad gone.
    void SetPathFilter(std::string path);
    std::vector<SupportedInterface> ListSupportedInterfaces();
    bool ChannelDisconnected() const { return m_ChannelGone.load(); }
    std::string DevicePath() const;
    bool UsesEmulator() const { return !m_Backend->EmulatorDirectory().empty(); }

    // What the last detection found on this channel: the table row (all zero
    // after one that found nothing), the DeviceType of the last report framed,
    // and the protocol of the pad selected last, which, like the path the
    // channel opens, a detection that finds nothing leaves as it was. The row
    // is read on every report from either thread, so it is kept under a lock.
    GuardedDevice CurrentDevice;
    std::atomic<std::uint8_t> DeviceType{0};
    std::atomic<PadProtocol> Protocol{PadProtocol::NoPad};
    // The row of DeviceType: what the pad of the last report framed takes.
    SupportedDevice FramedDevice() const { return SupportedDeviceOfType(DeviceType); }

    std::atomic<int> m_bDetected{0};

private:
    // FindDevice's walk; only with `select` does a match become the current device.
    int MatchDevice(std::unique_ptr<HidConnection>& handle, std::uint16_t vendorId,
                    std::uint16_t productId, bool select);
    // Where the pad at `path` is attached, as a hold's key: its USB port,
    // which it keeps when it re-enumerates after a reset, or an emulated
    // pad's directory and NAME; its node only where neither can be told.
    std::string HoldPlace(const std::string& path) const;
    // Holds the place of m_DevicePath (m_Mutex held); false with the reason
    // when another program holds it.
    bool TakeHold(std::string& reason);

    std::unique_ptr<HidBackend> m_Backend;
    std::mutex m_DetectMutex;    // one detection at a time, from either thread
    mutable std::mutex m_Mutex;  // guards the handles, the path and the filter
    // Shared so that a reopen never closes a connection another thread reads.
    std::shared_ptr<HidConnection> m_hWrite;
    std::shared_ptr<HidConnection> m_hRead;
    std::string m_DevicePath;
    std::string m_PathFilter;
    std::atomic<std::uint32_t> m_ReadTimeout{10};
    std::atomic<bool> m_ChannelGone{false};
    std::atomic<std::uint64_t> m_ChannelGeneration{0};
    std::unique_ptr<HotplugMonitor> m_hDevNotify;
    // The holds this channel has taken, by place, and the program that
    // refused the last open; under m_Mutex.
    std::unique_ptr<PadHolds> m_PadHolds;
    std::map<std::string, std::unique_ptr<PadHold>> m_Held;
    bool m_KeepHolds = false;
    std::optional<std::uint32_t> m_HeldBy;
};

// A failure on a channel whose pad has gone is the pad's going, whichever step
// noticed it first: a write that found nobody, an answer that never came.
Result OnChannel(const CHid& hid, Result failure);
