#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/HidBackend.h"

// Vendor and product ID of an emulator file name (VVVV-PPPP[-NAME]<suffix>), or
// nothing when the name does not follow the pattern.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseEmulatorFileName(
    std::string_view name, std::string_view suffix);

// A Unix-socket pad: VVVV-PPPP[-NAME].sock.
inline std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseEmulatorSocketName(
    std::string_view name) {
    return ParseEmulatorFileName(name, ".sock");
}

// Where an emulated pad is attached: its NAME (or its lack of one), which a pad
// that comes back after a reset keeps. Empty when the file name does not follow
// the pattern.
std::string EmulatorAttachment(std::string_view fileName, std::string_view suffix);

// The emulated pads in `directory`: every file named VVVV-PPPP[-NAME]<suffix>
// that is itself of `type` (a link to one is not), sorted by path so that every
// scan lists them in one order. Empty when the directory cannot be read.
std::vector<HidInterfaceInfo> ScanEmulatorDirectory(const std::string& directory,
                                                    std::string_view suffix,
                                                    std::filesystem::file_type type);
