#pragma once

// Frames of the application-mode protocol: a length byte, then 00, type, body
// length (u16), body.

#include <cstdint>
#include <span>

#include "support/Result.h"

class CHid;

inline constexpr std::uint8_t APP_FRAME_FIRMWARE = 22;
inline constexpr std::uint8_t APP_FRAME_START_ANSWER = 25;
inline constexpr std::uint8_t APP_FRAME_START_REQUEST = 26;
inline constexpr std::uint8_t APP_FRAME_POLL = 29;
inline constexpr std::uint8_t APP_FRAME_MODE_SWITCH = 80;

inline constexpr std::uint8_t APP_CMD_FIRMWARE_DATA = 0;
inline constexpr std::uint8_t APP_CMD_FIRMWARE_INFO = 1;
inline constexpr std::uint8_t APP_CMD_FIRMWARE_END = 2;
inline constexpr std::uint8_t APP_CMD_VERSION = 4;
inline constexpr std::uint8_t SET_FIRMWARE_DATA = 20;
inline constexpr std::uint8_t APP_CMD_UPDATE_FAILED = 21;
inline constexpr std::uint8_t APP_CMD_UPDATE_FAILED_ALT = 24;

inline constexpr int kAppDataBlock = 32;
inline constexpr int kAppMaxPiece = 39;

// Each send fails WriteFailed when a report could not be written, PadGone once
// a read has found the pad gone.
Result SendAppCommand(CHid& hid, std::uint8_t type, std::uint8_t parameter);
Result SendFirmwarePacket(CHid& hid, std::uint8_t command, const std::uint8_t* data, int length);
// The first image's version, address and length, as the transfer's start.
Result SendFirmwareInfo(CHid& hid, std::uint32_t version, std::uint32_t desAddress,
                        std::uint32_t desLen);
// Refused by a pad whose row takes no mode switch: nothing is sent to it.
Result SendModeSwitch(CHid& hid);
// One report from the pad into `buffer`: Ok, TimedOut, ReadFailed or PadGone.
Result ReadAppFrame(CHid& hid, std::span<std::uint8_t, 64> buffer);
