#pragma once

// The bootloader of a DeviceType 3 pad: answers boot requests and keeps the flash.

#include <cstdint>
#include <optional>
#include <span>

#include "FlashModel.h"
#include "PadOptions.h"
#include "PadState.h"

namespace pademu {

inline constexpr std::uint8_t kBootPacketMark = 0x05;
inline constexpr std::uint16_t kBootCmdWriteBlock = 0x02;
inline constexpr std::uint16_t kBootCmdWriteImage = 0x03;
inline constexpr std::uint16_t kBootCmdErase = 0x04;
inline constexpr std::uint16_t kBootCmdReset = 0x07;
inline constexpr std::uint16_t kBootCmdGetInfo = 0xC0;
inline constexpr std::uint16_t kBootStatusDone = 0x0000;
inline constexpr std::uint16_t kBootStatusBusy = 0x0010;
inline constexpr std::size_t kBootMaxData = 46;

class BootFirmware {
public:
    BootFirmware(const PadOptions& options, FlashModel& flash, PadCounts& counts)
        : options_(options), flash_(flash), counts_(counts) {}

    void Handle(const Payload& request, Reaction& reaction);

private:
    void Erase(std::uint32_t address, std::uint32_t total_len, Reaction& reaction);

    const PadOptions& options_;
    FlashModel& flash_;
    PadCounts& counts_;

    struct PendingErase {
        std::uint32_t address;
        std::uint32_t total_len;
        unsigned busy_left;
    };
    // A busy erase is finished by a later request for the same range; another range starts anew.
    std::optional<PendingErase> pending_erase_;
};

// A boot response payload: 0x00, the mark, the 16-byte header, then the data.
Payload BootResponse(std::uint16_t status, std::uint16_t cmd_params, std::uint32_t total_len,
                     std::uint32_t address, std::span<const std::uint8_t> data);

}  // namespace pademu
