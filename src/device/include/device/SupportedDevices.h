#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

// Which protocol a pad speaks: the bootloader's commands or the application
// firmware's frames. NoPad is the empty row of a detection that found nothing.
enum class PadProtocol : std::uint8_t { NoPad, BootCommands, ApplicationFrames };

// How a report travels: its first byte is the report ID (0 for a pad without
// numbered reports) and `length` counts that byte.
struct ReportFraming {
    std::uint8_t reportId = 0x00;
    std::uint8_t length = 65;

    constexpr bool Numbered() const { return reportId != 0x00; }
};

struct SupportedDevice {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // The row's number as the trace and `list` print it; behaviour follows the
    // fields below, never this number.
    std::uint8_t DeviceType = 0;
    std::uint8_t pad = 0;
    PadProtocol protocol = PadProtocol::NoPad;
    ReportFraming framing{};
    // The firmware takes the request to switch to boot mode and nothing else:
    // no version query, no update in application mode.
    bool modeSwitchOnly = false;

    constexpr bool Found() const { return protocol != PadProtocol::NoPad; }
    // Whether the application-mode update can run on it.
    constexpr bool TakesApplicationUpdate() const {
        return protocol == PadProtocol::ApplicationFrames && !modeSwitchOnly;
    }
};

// Walked in this order; the row index is what the detection trace prints.
inline constexpr std::array<SupportedDevice, 4> SUPPORTED_DEVICES = {{
    {0x6B3E, 0x1A01, 1, 0, PadProtocol::ApplicationFrames, {0x81, 64}, false},
    {0x6B3E, 0x1A02, 2, 0, PadProtocol::ApplicationFrames, {0x00, 65}, true},
    {0x6B3E, 0x1A30, 3, 0, PadProtocol::BootCommands, {0x00, 65}, false},
    {0x4F7D, 0x1A30, 4, 0, PadProtocol::ApplicationFrames, {0x00, 65}, false},
}};

inline constexpr std::uint16_t kBootVendorId = 0x6B3E;
inline constexpr std::uint16_t kBootProductId = 0x1A30;

// A table row that one thread stores and others read.
class GuardedDevice {
public:
    SupportedDevice Load() const {
        std::lock_guard lock(m_Mutex);
        return m_Device;
    }
    void Store(const SupportedDevice& device) {
        std::lock_guard lock(m_Mutex);
        m_Device = device;
    }

private:
    mutable std::mutex m_Mutex;
    SupportedDevice m_Device;
};

// The row of a vendor:product pair; the empty row when the pair is not in the table.
SupportedDevice SupportedDeviceOf(std::uint16_t vendorId, std::uint16_t productId);
// The row that carries a DeviceType; the empty row for a number no row carries.
SupportedDevice SupportedDeviceOfType(std::uint8_t deviceType);
