#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

struct SupportedDevice {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t DeviceType = 0;
    std::uint8_t pad = 0;
};

// Walked in this order; the row index is what the detection trace prints.
inline constexpr std::array<SupportedDevice, 4> SUPPORTED_DEVICES = {{
    {0x6B3E, 0x1A01, 1, 0},  // application mode, 64-byte reports with ID 0x81
    {0x6B3E, 0x1A02, 2, 0},  // application mode, only sent the mode switch
    {0x6B3E, 0x1A30, 3, 0},  // bootloader
    {0x4F7D, 0x1A30, 4, 0},  // application mode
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

// Returns the DeviceType of a vendor:product pair, 0 when the pair is not in the table.
std::uint8_t DeviceTypeOf(std::uint16_t vendorId, std::uint16_t productId);
