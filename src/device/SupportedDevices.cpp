/*
 * Linear lookups in SUPPORTED_DEVICES, by ID pair or by type; the first match wins.
 */
#include "device/SupportedDevices.h"

SupportedDevice SupportedDeviceOf(std::uint16_t vendorId, std::uint16_t productId) {
    for (const auto& row : SUPPORTED_DEVICES)
        if (row.vendorId == vendorId && row.productId == productId) return row;
    return {};
}

SupportedDevice SupportedDeviceOfType(std::uint8_t deviceType) {
    for (const auto& row : SUPPORTED_DEVICES)
        if (row.DeviceType == deviceType) return row;
    // No match yields a default value, not an error.
    return {};
}
