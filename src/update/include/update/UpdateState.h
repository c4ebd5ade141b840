#pragma once

#include <array>
#include <cstdint>

// The transfer in progress: the image being sent and the bytes of the package
// sent so far. Written by the firmware choice and by the worker; the UI thread
// leaves it alone while a worker runs.
struct UpdateStateRecord {
    std::array<std::uint8_t, 64> chunk{};
    std::uint32_t version = 0;
    std::uint32_t desLen = 0;
    std::uint32_t desAddress = 0;
    std::uint32_t bytesDone = 0;
};
