#include "appmode/AppFrames.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "device/Hid.h"
#include "support/ByteOrder.h"
#include "support/Trace.h"

namespace {

constexpr std::uint8_t kShortFrameLength = 5;
constexpr std::size_t kFirmwareInfoLength = 28;

// One report: the count of frame bytes that follow, then those bytes.
int WriteFramePiece(CHid& hid, std::span<const std::uint8_t> piece) {
    std::array<std::uint8_t, 64> payload{};
    const std::size_t bytes = std::min(piece.size(), payload.size() - 1);
    payload[0] = static_cast<std::uint8_t>(bytes);
    std::copy_n(piece.begin(), bytes, payload.begin() + 1);
    return hid.WriteReport(payload.data(), static_cast<std::uint32_t>(bytes + 1));
}

}  // namespace

int SendAppCommand(CHid& hid, std::uint8_t type, std::uint8_t parameter) {
    const std::array<std::uint8_t, 6> payload{kShortFrameLength, 0x00, type, 0x01, 0x00, parameter};
    return hid.WriteReport(payload.data(), payload.size());
}

int SendFirmwarePacket(CHid& hid, std::uint8_t command, const std::uint8_t* data, int length) {
    const std::size_t dataLength =
        (length > 0 && data != nullptr) ? static_cast<std::size_t>(length) : 0;
    std::vector<std::uint8_t> frame(dataLength > 0 ? dataLength + 7 : 5, 0);
    frame[0] = 0x00;
    frame[1] = APP_FRAME_FIRMWARE;
    if (dataLength > 0) {
        korvex::WriteU16Le(frame, 2, static_cast<std::uint16_t>(dataLength + 3));
        frame[4] = command;
        korvex::WriteU16Le(frame, 5, static_cast<std::uint16_t>(dataLength));
        std::copy_n(data, dataLength, frame.begin() + 7);
    } else {
        korvex::WriteU16Le(frame, 2, 1);
        frame[4] = command;
    }

    if (command != APP_CMD_FIRMWARE_DATA) {
        DebugOutput("SendFirmwarePacket cmd %d\n", command);
        return WriteFramePiece(hid, frame);
    }

    // Data frames go out in pieces the pad's receive buffer takes; a block of
    // 32 bytes makes a 39-byte frame and so always fits in one.
    const std::span<const std::uint8_t> whole(frame);
    for (std::size_t offset = 0; offset < whole.size(); offset += kAppMaxPiece) {
        const std::size_t pieceLength = std::min<std::size_t>(kAppMaxPiece, whole.size() - offset);
        if (!WriteFramePiece(hid, whole.subspan(offset, pieceLength))) {
            DebugOutput("WriteHid error\n");
            return 0;
        }
        DebugOutput("WriteHid %d btye sucessful\n", static_cast<int>(pieceLength));
    }
    return 1;
}

int SendFirmwareInfo(CHid& hid, std::uint32_t version, std::uint32_t desAddress,
                     std::uint32_t desLen) {
    // Bytes 12-27 carry nothing the pad is known to read; they go out as zero.
    std::array<std::uint8_t, kFirmwareInfoLength> data{};
    korvex::WriteU32Le(data, 0, version);
    korvex::WriteU32Le(data, 4, desAddress);
    korvex::WriteU32Le(data, 8, desLen);
    return SendFirmwarePacket(hid, APP_CMD_FIRMWARE_INFO, data.data(),
                              static_cast<int>(data.size()));
}

int SendModeSwitch(CHid& hid) {
    if (!hid.FramedDevice().modeSwitchOnly) return 0;
    if (!hid.OpenChannel()) return 0;
    // The report's zero fill completes the short frame with parameter 0.
    const std::array<std::uint8_t, 4> payload{kShortFrameLength, 0x00, APP_FRAME_MODE_SWITCH, 0x01};
    if (hid.WriteReport(payload.data(), payload.size())) {
        TRACE_DLG("WriteHid OK\n");
        return 1;
    }
    TRACE_DLG("WriteHid error\n");
    return 0;
}
