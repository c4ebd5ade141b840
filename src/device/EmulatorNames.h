#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Vendor and product ID of an emulator file name (VVVV-PPPP[-NAME]<suffix>), or
// nothing when the name does not follow the pattern.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseEmulatorFileName(
    std::string_view name, std::string_view suffix);

// A Unix-socket pad: VVVV-PPPP[-NAME].sock.
inline std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseEmulatorSocketName(
    std::string_view name) {
    return ParseEmulatorFileName(name, ".sock");
}

// A loopback-TCP pad: VVVV-PPPP[-NAME].tcp, holding the port.
inline std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseEmulatorTcpName(
    std::string_view name) {
    return ParseEmulatorFileName(name, ".tcp");
}

// Where an emulated pad is attached: its NAME (or its lack of one), which a pad
// that comes back after a reset keeps. Empty when the file name does not follow
// the pattern.
std::string EmulatorAttachment(std::string_view fileName, std::string_view suffix);
