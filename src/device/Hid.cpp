/*
 * Finds a supported pad among the backend's interfaces, claims it against other programs and
 * exchanges framed reports with it. Detection stores the device row, protocol and path;
 * OpenChannel then takes a hold on that path and opens separate writing and reading ends for the
 * report methods. m_Mutex guards the filter, path, handles and holds, but report I/O runs outside
 * it on a shared copy of the handle, so a slow read does not block the other methods. Detection
 * therefore has to succeed before OpenChannel, and EndExchange gives the holds back afterwards
 * unless KeepHolds is on.
 */
#include "device/Hid.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "device/HidRecorder.h"
#include "support/Trace.h"

CHid::CHid() : CHid(CreateHidBackend()) {}

// The recorder wraps whichever backend runs, so a session with a real pad and
// one with an emulator are recorded alike.
CHid::CHid(std::unique_ptr<HidBackend> backend)
    : m_Backend(RecordedBackend(std::move(backend))), m_PadHolds(CreatePadHolds()) {}

// The holds go last, so this object lets go of both channel ends before another program can claim
// the pad.
CHid::~CHid() {
    m_hDevNotify.reset();
    std::lock_guard lock(m_Mutex);
    m_hWrite.reset();
    m_hRead.reset();
    m_Held.clear();
}

// An empty path lifts the filter. MatchDevice reads it afresh on each call, so a change counts
// from the next row tried and leaves the current m_DevicePath alone.
void CHid::SetPathFilter(std::string path) {
    std::lock_guard lock(m_Mutex);
    m_PathFilter = std::move(path);
}

std::string CHid::DevicePath() const {
    std::lock_guard lock(m_Mutex);
    return m_DevicePath;
}

// Table order decides, not the order of enumeration: with pads of rows 0 and 3 attached, row 0
// wins. The handle only proves that the pad can be opened and is closed before returning;
// OpenChannel opens its own.
int CHid::FindSupportedDevice() {
    // The row is stored once, at the end: a worker that frames a report while a
    // device change re-runs detection must never see the cleared row of a pad
    // that is still there.
    std::lock_guard detecting(m_DetectMutex);
    SupportedDevice detected{};
    std::unique_ptr<HidConnection> handle;
    for (std::size_t row = 0; row < SUPPORTED_DEVICES.size(); ++row) {
        const SupportedDevice& device = SUPPORTED_DEVICES[row];
        const int found = FindDevice(handle, device.vendorId, device.productId);
        if (found) {
            TRACE_HID("[%d]VID=%04x PID=%04x Type=%d\n", static_cast<int>(row), device.vendorId,
                      device.productId, device.DeviceType);
            DeviceType = device.DeviceType;
            detected = device;
            break;
        }
    }
    // With no match this stores the empty row, while DeviceType, Protocol and m_DevicePath keep
    // the values of the last pad found.
    CurrentDevice.Store(detected);
    if (detected.Found()) {
        TRACE_HID("My Device detected.\n");
        m_bDetected = 1;
        handle.reset();
        return 1;
    }
    TRACE_HID("My Device not detected.\n");
    m_bDetected = 0;
    return 0;
}

// Asks the same question as FindSupportedDevice but changes m_bDetected alone, so it does not
// redirect a session to another path or framing.
int CHid::SupportedDevicePresent() {
    std::unique_ptr<HidConnection> handle;
    for (std::size_t row = 0; row < SUPPORTED_DEVICES.size(); ++row) {
        const SupportedDevice& device = SUPPORTED_DEVICES[row];
        if (MatchDevice(handle, device.vendorId, device.productId, false)) {
            TRACE_HID("[%d]VID=%04x PID=%04x Type=%d present\n", static_cast<int>(row),
                      device.vendorId, device.productId, device.DeviceType);
            m_bDetected = 1;
            return 1;
        }
    }
    TRACE_HID("My Device not detected.\n");
    m_bDetected = 0;
    return 0;
}

int CHid::FindDevice(std::unique_ptr<HidConnection>& handle, std::uint16_t vendorId,
                     std::uint16_t productId) {
    return MatchDevice(handle, vendorId, productId, true);
}

// Takes the first interface that has the IDs, passes the filter and can be opened; one that will
// not open is passed over for the next. Interfaces with other IDs are opened too, and closed at
// the end of their turn. Only with select are m_DevicePath and Protocol updated.
int CHid::MatchDevice(std::unique_ptr<HidConnection>& handle, std::uint16_t vendorId,
                      std::uint16_t productId, bool select) {
    std::string filter;
    {
        std::lock_guard lock(m_Mutex);
        // Copied, so that the lock is not held while the backend enumerates and opens.
        filter = m_PathFilter;
    }
    for (const HidInterfaceInfo& info : m_Backend->Enumerate()) {
        if (!filter.empty() && info.path != filter) continue;
        std::string error;
        std::unique_ptr<HidConnection> opened = m_Backend->Open(info.path, &error);
        if (!opened) {
            // Skipped as any unopenable interface is, but a supported pad that the
            // user may not open deserves a word: it is the usual udev-rules problem.
            if (SupportedDeviceOf(info.vendorId, info.productId).Found())
                TRACE_HID("cannot open %s: %s\n", info.path.c_str(), error.c_str());
            continue;
        }
        TRACE_HID("HVID=%04x HPID=%04x SVID=%04x SPID=%04x\n", info.vendorId, info.productId,
                  vendorId, productId);
        if (info.vendorId == vendorId && info.productId == productId) {
            if (!select) {
                handle = std::move(opened);
                return 1;
            }
            {
                std::lock_guard lock(m_Mutex);
                m_DevicePath = info.path;
            }
            DebugOutput("m_DevicePath:%s\n", info.path.c_str());
            Protocol = SupportedDeviceOf(info.vendorId, info.productId).protocol;
            handle = std::move(opened);
            return 1;
        }
    }
    return 0;
}

// Covers pads that cannot be opened as well, with the reason in openError, and ignores the path
// filter.
std::vector<SupportedInterface> CHid::ListSupportedInterfaces() {
    std::vector<SupportedInterface> result;
    for (const HidInterfaceInfo& info : m_Backend->Enumerate()) {
        for (std::size_t row = 0; row < SUPPORTED_DEVICES.size(); ++row) {
            if (SUPPORTED_DEVICES[row].vendorId != info.vendorId ||
                SUPPORTED_DEVICES[row].productId != info.productId)
                continue;
            SupportedInterface entry;
            entry.row = static_cast<int>(row);
            entry.info = info;
            // The connection is a temporary that closes with this statement; only whether it
            // opened is kept.
            entry.openable = m_Backend->Open(info.path, &entry.openError) != nullptr;
            entry.attachment = m_Backend->Attachment(info.path);
            result.push_back(std::move(entry));
        }
    }
    return result;
}

// Repeated calls keep the first monitor. A failed creation leaves the pointer empty, so the next
// call tries again.
int CHid::RegisterHidNotification() {
    if (!m_hDevNotify) m_hDevNotify = HotplugMonitor::Create(m_Backend->EmulatorDirectory());
    return m_hDevNotify ? 1 : 0;
}

// Drops the old ends first, then claims the pad, then opens it twice. Returns 0 with the path, the
// failing step and the reason in error, which may be null.
int CHid::OpenChannel(std::string* error) {
    std::lock_guard lock(m_Mutex);
    m_hWrite.reset();
    m_hRead.reset();
    m_ChannelGone = false;
    // Counts attempts, not successes: it moves on even when the hold or an open fails below.
    ++m_ChannelGeneration;
    m_HeldBy.reset();
    std::string reason;
    // The path in front: a reason alone does not say which interface it was.
    const auto fail = [&](const char* end) {
        if (error != nullptr)
            *error =
                m_DevicePath + " (" + end + "): " + (reason.empty() ? "no reason given" : reason);
        return 0;
    };
    // The hold comes before both opens, so no channel is opened to a pad that another program has
    // claimed.
    if (!TakeHold(reason)) return fail("hold");
    std::unique_ptr<HidConnection> writer = m_Backend->Open(m_DevicePath, &reason);
    if (!writer) return fail("writing end");
    m_hWrite = std::move(writer);
    std::unique_ptr<HidConnection> reader = m_Backend->Open(m_DevicePath, &reason);
    if (!reader) return fail("reading end");
    m_hRead = std::move(reader);
    // Each new channel starts at 200 ms again, so SetReadTimeout has to come after OpenChannel to
    // have effect.
    m_ReadTimeout = 200;
    return 1;
}

// The key under which programs agree on one pad. A real pad on USB port 1-2.3 gives "port:1-2.3",
// which stays the same when a reset brings it back under another hidraw node; only without a port
// does the node path itself serve.
std::string CHid::HoldPlace(const std::string& path) const {
    const std::string attachment = m_Backend->Attachment(path);
    const std::string directory = m_Backend->EmulatorDirectory();
    if (directory.empty()) return attachment.empty() ? "node:" + path : "port:" + attachment;
    // A NAME tells pads apart within their directory only, and two programs
    // may spell one directory differently.
    std::error_code ignored;
    std::string folder = std::filesystem::weakly_canonical(directory, ignored).string();
    // weakly_canonical returns an empty path on error; the directory as given then stands in.
    if (folder.empty()) folder = directory;
    return "emulator:" + folder + "\n" + (attachment.empty() ? path : attachment);
}

// The caller must hold m_Mutex, as m_Held and m_HeldBy change here. False means one thing only:
// another program has the pad.
bool CHid::TakeHold(std::string& reason) {
    const std::string place = HoldPlace(m_DevicePath);
    // A hold from an earlier channel still counts, so reopening after a reset need not win the pad
    // again.
    if (m_Held.contains(place)) return true;
    HoldAttempt attempt = m_PadHolds->TryHold(place);
    if (attempt.hold) {
        m_Held.emplace(place, std::move(attempt.hold));
        return true;
    }
    if (attempt.heldElsewhere) {
        m_HeldBy = attempt.holderPid;
        reason =
            "the pad is in use by another program (PID " + std::to_string(attempt.holderPid) + ")";
        TRACE_HID("PID %u holds %s\n", attempt.holderPid, m_DevicePath.c_str());
        return false;
    }
    // A machine with nowhere to keep holds still updates its pads, as before
    // there were holds.
    TRACE_HID("no hold for %s: %s\n", m_DevicePath.c_str(), attempt.problem.c_str());
    return true;
}

std::optional<std::uint32_t> CHid::HeldBy() const {
    std::lock_guard lock(m_Mutex);
    return m_HeldBy;
}

// Releases the holds on all places gathered so far, but leaves the channel ends as they are.
void CHid::EndExchange() {
    std::lock_guard lock(m_Mutex);
    if (!m_KeepHolds) m_Held.clear();
}

// Switching this off releases nothing by itself; the next EndExchange does.
void CHid::KeepHolds(bool keep) {
    std::lock_guard lock(m_Mutex);
    m_KeepHolds = keep;
}

// A probe: a hold won here is not put into m_Held and ends with attempt. Nothing is returned when
// the pad is free, held by this object, or when holds cannot be kept at all.
std::optional<std::uint32_t> CHid::PlaceHeldElsewhere() {
    std::lock_guard lock(m_Mutex);
    const std::string place = HoldPlace(m_DevicePath);
    if (m_Held.contains(place)) return std::nullopt;
    const HoldAttempt attempt = m_PadHolds->TryHold(place);
    if (attempt.heldElsewhere) return attempt.holderPid;
    return std::nullopt;
}

void CHid::SetReadTimeout(std::uint32_t milliseconds) {
    m_ReadTimeout = milliseconds;
}

namespace {
// The report ID byte plus 64 bytes of payload.
constexpr std::size_t kReportBuffer = 65;
constexpr std::size_t kMaxReadPayload = 64;
// WriteReport and DropPendingReports lay spans of framing.length over buffers of this size with no
// check at run time, so a longer table row must fail the build.
static_assert(std::all_of(std::begin(SUPPORTED_DEVICES), std::end(SUPPORTED_DEVICES),
                          [](const SupportedDevice& device) {
                              return device.framing.length <= kReportBuffer;
                          }));
}  // namespace

// Sends the full framing length whatever the count: ID first, then payload, then zeros. Only the
// low 8 bits of count matter, capped at 64, so 100 copies 64 bytes and 0x100 copies none. A null
// payload sends zeros.
int CHid::WriteReport(const std::uint8_t* payload, std::uint32_t count) {
    const SupportedDevice device = CurrentDevice.Load();
    DeviceType = device.DeviceType;
    const std::size_t length = device.framing.length;
    std::array<std::uint8_t, kReportBuffer> report{};
    report[0] = device.framing.reportId;
    const std::size_t bytes = std::min<std::size_t>(count & 0xFF, kReportBuffer - 1);
    if (payload != nullptr) std::copy_n(payload, bytes, report.begin() + 1);
    // The shared copy keeps the connection alive if OpenChannel replaces m_hWrite during the
    // write.
    std::shared_ptr<HidConnection> writer;
    {
        std::lock_guard lock(m_Mutex);
        writer = m_hWrite;
    }
    if (!writer) return 0;
    return writer->Write(std::span<const std::uint8_t>(report.data(), length)) ? 1 : 0;
}

// Returns 0 for a report, otherwise a code for the kind of failure, and writes to destination only
// on success.
std::uint32_t CHid::ReadReport(std::uint8_t* destination, std::uint32_t count) {
    const SupportedDevice device = CurrentDevice.Load();
    DeviceType = device.DeviceType;
    const std::size_t length = device.framing.length;
    std::shared_ptr<HidConnection> reader;
    {
        std::lock_guard lock(m_Mutex);
        reader = m_hRead;
    }
    if (!reader) return READ_NO_HANDLE;
    // Larger than a report and zeroed, so a count beyond the framing yields zeros: at length 33, a
    // count of 64 gives 32 payload bytes and 32 zeros.
    std::array<std::uint8_t, 128> local{};
    const ReadOutcome outcome =
        reader->Read(std::span<std::uint8_t>(local.data(), length),
                     static_cast<int>(m_ReadTimeout.load()), device.framing.Numbered());
    switch (outcome) {
        case ReadOutcome::Report:
            break;
        case ReadOutcome::Timeout:
            return WAIT_TIMEOUT;
        case ReadOutcome::Disconnected:
            // Stays set for OpenChannel to clear, since later reads on this channel cannot bring
            // the pad back.
            m_ChannelGone = true;
            return READ_DEVICE_GONE;
        case ReadOutcome::Error:
            return READ_FAILED;
    }
    // At most one report's payload: the caller's count (low 8 bits, as
    // documented) can name more than its 64-byte buffer holds.
    const std::size_t bytes = std::min<std::size_t>(count & 0xFF, kMaxReadPayload);
    std::copy_n(local.begin() + 1, bytes, destination);
    return 0;
}

// Reads with no wait until nothing is pending, so that a stale report is not taken for the answer
// to the next request. Returns how many were dropped.
unsigned CHid::DropPendingReports(const std::function<void(std::span<const std::uint8_t>)>& seen) {
    // A pad that floods the channel must not hold the caller here for ever; what
    // is left after this many is read past like any mismatch.
    constexpr unsigned kMostDropped = 64;
    const ReportFraming framing = CurrentDevice.Load().framing;
    std::shared_ptr<HidConnection> reader;
    {
        std::lock_guard lock(m_Mutex);
        reader = m_hRead;
    }
    if (!reader) return 0;
    std::array<std::uint8_t, kReportBuffer> report{};
    const std::span<std::uint8_t> framed(report.data(), framing.length);
    unsigned dropped = 0;
    while (dropped < kMostDropped) {
        const ReadOutcome outcome = reader->Read(framed, 0, framing.Numbered());
        if (outcome == ReadOutcome::Disconnected) m_ChannelGone = true;
        if (outcome != ReadOutcome::Report) break;
        ++dropped;
        if (seen) {
            // The callback gets 64 bytes without the report ID, padded with zeros when the report
            // is shorter.
            std::array<std::uint8_t, kMaxReadPayload> payload{};
            std::copy_n(report.begin() + 1, std::min(framed.size() - 1, payload.size()),
                        payload.begin());
            seen(payload);
        }
        ::TraceHexDump("Hid", __LINE__, "dropped, it came before its request:", report.data() + 1,
                       static_cast<std::uint16_t>(framed.size() - 1));
    }
    return dropped;
}

// Turns a failure into PadGone when the channel was lost, so that an unplug is not reported as a
// protocol fault. Success passes through even if the pad has gone since.
Result OnChannel(const CHid& hid, Result failure) {
    if (!failure.Ok() && hid.ChannelDisconnected()) return failure.As(ResultKind::PadGone);
    return failure;
}
