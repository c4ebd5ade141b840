#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

// Vendor and product ID of an emulator socket file name (VVVV-PPPP[-NAME].sock),
// or nothing when the name does not follow the pattern.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseEmulatorSocketName(
    std::string_view name);
