#include "device/SupportedDevices.h"

GuardedDevice g_CurrentDevice;
std::atomic<std::uint8_t> g_DeviceType{0};
std::atomic<int> g_BootMode{0};

std::uint8_t DeviceTypeOf(std::uint16_t vendorId, std::uint16_t productId) {
    for (const auto& row : SUPPORTED_DEVICES)
        if (row.vendorId == vendorId && row.productId == productId) return row.DeviceType;
    return 0;
}
