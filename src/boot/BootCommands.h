#pragma once

// Flash commands of the bootloader. Each returns true once the bootloader has
// answered with status 0 for the command that was sent. BootEraseFlash also
// ends with false once g_UpdateIdle is 1: it is meant for a running update.

#include <cstdint>

class CHid;

bool BootEraseFlash(CHid& hid, std::uint32_t address, std::uint32_t length);
bool BootWriteFlash(CHid& hid, const std::uint8_t* data, std::uint32_t address, std::uint32_t len,
                    std::uint32_t total_len, bool image);
// Writes the 4-byte version word, least significant byte first, at versionAddress.
bool BootSetVersion(CHid& hid, std::uint32_t versionAddress, std::uint32_t version);
bool BootResetGamepad(CHid& hid);
