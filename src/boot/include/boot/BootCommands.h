#pragma once

// Flash commands of the bootloader, sent and answered through the pad's
// BootExchange. Each succeeds once the bootloader has answered with status 0
// for the command that was sent, in an answer that can be its own, and
// otherwise says why, with the command's address and length in front: a
// refusal of the command in flight ends it at once. BootEraseFlash also fails
// once `run` is Idle: it is meant for a running update, which a stop sets idle.
// The writes carry `mcuAddressBit` (0 or kAtMcuAddressBit) in their address.

#include <atomic>
#include <cstdint>

#include "boot/BootExchange.h"
#include "boot/BootPacket.h"
#include "support/Result.h"

// Whether an update runs. Idle also while a stop was asked of the run that has
// not ended yet: the run's loops look at it to give up.
enum class UpdateRun : std::uint8_t { Running, Idle };

[[nodiscard]] Result BootEraseFlash(BootExchange& boot, const std::atomic<UpdateRun>& run,
                                    std::uint32_t address, std::uint32_t length);
[[nodiscard]] Result BootWriteFlash(BootExchange& boot, std::uint32_t mcuAddressBit,
                                    const std::uint8_t* data, std::uint32_t address,
                                    std::uint32_t len, std::uint32_t total_len, bool image);
// Writes the 4-byte version word, least significant byte first, at versionAddress.
[[nodiscard]] Result BootSetVersion(BootExchange& boot, std::uint32_t mcuAddressBit,
                                    std::uint32_t versionAddress, std::uint32_t version);
// Sends the reset and reads once; an answer that is not its done says so.
[[nodiscard]] Result BootResetGamepad(BootExchange& boot);
