#pragma once

// The bootloader's information record.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "boot/BootExchange.h"
#include "boot/BootPacket.h"
#include "support/Result.h"

class CHid;

struct GAMEAPD_INFO_T {
    static constexpr std::size_t kSize = 46;
    std::uint16_t pid = 0;
    std::uint8_t sub_pid = 0;
    std::uint32_t version = 0;
    std::array<std::uint32_t, 3> uid{};
    std::array<std::uint32_t, 3> boot_id{};
    std::uint32_t boot_id_flash_address = 0;
    std::uint32_t application_id_flash_address = 0;
    std::uint32_t application_version_flash_address = 0;
    std::uint16_t revision = 0;

    static GAMEAPD_INFO_T Decode(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, kSize> Encode() const;
};

// `stop`, when given and set, ends the query before its next read or resend.
// The request, sent through the pad's BootExchange, carries `mcuAddressBit` as
// its address. A failure says why: the request not written, the pad gone, a
// refusal, another answer (its command and status) or none in the reads allowed.
Result BootGetGamepadInfo(BootExchange& boot, std::uint32_t mcuAddressBit,
                          std::uint8_t* destination, std::uint32_t len,
                          const std::atomic<bool>* stop = nullptr);
