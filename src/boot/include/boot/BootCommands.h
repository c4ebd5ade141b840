#pragma once

// Flash commands of the bootloader. Each returns true once the bootloader has
// answered with status 0 for the command that was sent; the answers land in
// `recv`. BootEraseFlash also ends with false once `idle` is 1: it is meant for
// a running update, which a stop sets idle. The writes carry `mcuAddressBit`
// (0 or kAtMcuAddressBit) in their address.

#include <atomic>
#include <cstdint>

#include "boot/BootPacket.h"

class CHid;

bool BootEraseFlash(CHid& hid, ReportBuffer& recv, const std::atomic<std::uint32_t>& idle,
                    std::uint32_t address, std::uint32_t length);
bool BootWriteFlash(CHid& hid, ReportBuffer& recv, std::uint32_t mcuAddressBit,
                    const std::uint8_t* data, std::uint32_t address, std::uint32_t len,
                    std::uint32_t total_len, bool image);
// Writes the 4-byte version word, least significant byte first, at versionAddress.
bool BootSetVersion(CHid& hid, ReportBuffer& recv, std::uint32_t mcuAddressBit,
                    std::uint32_t versionAddress, std::uint32_t version);
bool BootResetGamepad(CHid& hid, ReportBuffer& recv);
