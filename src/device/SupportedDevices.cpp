#include "device/SupportedDevices.h"

std::uint8_t DeviceTypeOf(std::uint16_t vendorId, std::uint16_t productId) {
    for (const auto& row : SUPPORTED_DEVICES)
        if (row.vendorId == vendorId && row.productId == productId) return row.DeviceType;
    return 0;
}
