#pragma once

// The bootloader's command exchange: a mark byte and a 16-byte header, then up to
// 46 data bytes, in one report each way.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "support/Result.h"

class CHid;

inline constexpr std::uint8_t BOOT_PACKET_MARK = 0x05;
inline constexpr std::uint16_t BOOT_CMD_WRITE_BLOCK = 0x02;
inline constexpr std::uint16_t BOOT_CMD_WRITE_IMAGE = 0x03;
inline constexpr std::uint16_t BOOT_CMD_ERASE = 0x04;
inline constexpr std::uint16_t BOOT_CMD_RESET = 0x07;
inline constexpr std::uint16_t BOOT_CMD_GET_INFO = 0xC0;
inline constexpr std::uint16_t BOOT_STATUS_DONE = 0x0000;
inline constexpr std::uint16_t BOOT_STATUS_BUSY = 0x0010;
inline constexpr std::uint32_t kBootMaxData = 46;
inline constexpr std::uint32_t kAtMcuAddressBit = 0x80000000;

struct BootPacketHeader {
    static constexpr std::size_t kSize = 16;
    std::uint16_t cmd = 0;
    std::uint16_t cmd_params = 0;
    std::uint32_t len = 0;
    std::uint32_t total_len = 0;
    std::uint32_t address = 0;

    static BootPacketHeader Decode(std::span<const std::uint8_t> bytes);
    void Encode(std::span<std::uint8_t> bytes) const;
};

// Where a pad's report reads land: every read of either protocol, one per pad.
using ReportBuffer = std::array<std::uint8_t, 64>;

// One request as it goes to WriteReport: the payload and how many of its bytes
// to hand on (the mark and header, then the data when there is some).
struct BootRequest {
    std::array<std::uint8_t, 64> payload{};
    std::uint32_t count = 0;
};
// Builds one request; len above 46 becomes 46.
BootRequest BuildBootPacket(const std::uint8_t* data, std::uint32_t len, std::uint32_t address,
                            std::uint32_t total_len, std::uint16_t cmd, std::uint16_t cmd_params);

// Sends one request, with no accounting of its answers (BootExchange does that
// for the commands). Fails when the report could not be written to the pad.
Result SendBootPacket(CHid& hid, const std::uint8_t* data, std::uint32_t len, std::uint32_t address,
                      std::uint32_t total_len, std::uint16_t cmd, std::uint16_t cmd_params);
Result SendBootRequest(CHid& hid, const BootRequest& request);

// How a received buffer relates to a request with command code `cmd`.
enum class BootAnswer { NotBootResponse, Answered, Busy, Mismatch };
BootAnswer ClassifyBootResponse(std::span<const std::uint8_t> buffer, std::uint16_t cmd);
// The header of a response in `recv`: only where ClassifyBootResponse found one.
BootPacketHeader BootResponseHeader(const ReportBuffer& recv);
