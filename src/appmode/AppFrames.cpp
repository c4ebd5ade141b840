/*
 * Builds application-mode frames and writes them to the pad as HID reports, each led by a count of
 * the frame bytes that follow. Firmware frames go through SendFirmwarePacket, which cuts data
 * frames into pieces and sends other commands as one report; the start and mode-switch commands
 * are ready-made short reports. Write and read failures become Results that pass through
 * OnChannel, so a lost pad is told apart from a plain failure. SendModeSwitch opens the channel
 * itself, while the other sends expect it open.
 */
#include "appmode/AppFrames.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "device/Hid.h"
#include "support/ByteOrder.h"
#include "support/Trace.h"

namespace {

// Counts 00, type, the two body-length bytes and one parameter byte, but not the count byte
// itself.
constexpr std::uint8_t kShortFrameLength = 5;
constexpr std::size_t kFirmwareInfoLength = 28;

Result Written(CHid& hid, int written) {
    if (written) return {};
    return OnChannel(hid, Result::Fail(ResultKind::WriteFailed, "the report could not be written"));
}

// One report: the count of frame bytes that follow, then those bytes.
Result WriteFramePiece(CHid& hid, std::span<const std::uint8_t> piece) {
    // At most 63 frame bytes fit behind the count, and the rest would be dropped without an error.
    // Callers stay below that: the firmware description makes a 35-byte frame, and data pieces
    // stop at kAppMaxPiece.
    std::array<std::uint8_t, 64> payload{};
    const std::size_t bytes = std::min(piece.size(), payload.size() - 1);
    payload[0] = static_cast<std::uint8_t>(bytes);
    std::copy_n(piece.begin(), bytes, payload.begin() + 1);
    return Written(hid, hid.WriteReport(payload.data(), static_cast<std::uint32_t>(bytes + 1)));
}

}  // namespace

Result SendAppCommand(CHid& hid, std::uint8_t type, std::uint8_t parameter) {
    const std::array<std::uint8_t, 6> payload{kShortFrameLength, 0x00, type, 0x01, 0x00, parameter};
    return Written(hid, hid.WriteReport(payload.data(), payload.size()));
}

Result SendFirmwarePacket(CHid& hid, std::uint8_t command, const std::uint8_t* data, int length) {
    // A null pointer or a length of zero or less gives a bare 5-byte command frame, which is how
    // the end command is sent.
    const std::size_t dataLength =
        (length > 0 && data != nullptr) ? static_cast<std::size_t>(length) : 0;
    std::vector<std::uint8_t> frame(dataLength > 0 ? dataLength + 7 : 5, 0);
    frame[0] = 0x00;
    frame[1] = APP_FRAME_FIRMWARE;
    if (dataLength > 0) {
        // The body length covers the command byte and the data-length field as well as the data:
        // 32 data bytes give a body length of 35, a data length of 32 and a frame of 39 bytes.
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
        // The first piece that fails ends the send, although earlier pieces of the same frame may
        // already have gone out.
        if (Result written = WriteFramePiece(hid, whole.subspan(offset, pieceLength)); !written) {
            DebugOutput("WriteHid error\n");
            return written;
        }
        DebugOutput("WriteHid %d btye sucessful\n", static_cast<int>(pieceLength));
    }
    return {};
}

Result SendFirmwareInfo(CHid& hid, std::uint32_t version, std::uint32_t desAddress,
                        std::uint32_t desLen) {
    // Bytes 12-27 carry nothing the pad is known to read; they go out as zero.
    std::array<std::uint8_t, kFirmwareInfoLength> data{};
    korvex::WriteU32Le(data, 0, version);
    korvex::WriteU32Le(data, 4, desAddress);
    korvex::WriteU32Le(data, 8, desLen);
    return SendFirmwarePacket(hid, APP_CMD_FIRMWARE_INFO, data.data(),
                              static_cast<int>(data.size()));
}

Result SendModeSwitch(CHid& hid) {
    // Checked before the channel is opened, so a refused pad sees no traffic at all.
    if (!hid.FramedDevice().modeSwitchOnly)
        return Result::Fail(ResultKind::Refused, "the pad takes no mode switch");
    if (std::string error; !hid.OpenChannel(&error))
        return Result::Fail(ResultKind::WriteFailed, "the channel did not open: " + error);
    // The report's zero fill completes the short frame with parameter 0.
    const std::array<std::uint8_t, 4> payload{kShortFrameLength, 0x00, APP_FRAME_MODE_SWITCH, 0x01};
    Result written = Written(hid, hid.WriteReport(payload.data(), payload.size()));
    if (written)
        TRACE_DLG("WriteHid OK\n");
    else
        TRACE_DLG("WriteHid error\n");
    return written;
}

Result ReadAppFrame(CHid& hid, std::span<std::uint8_t, 64> buffer) {
    const std::uint32_t code =
        hid.ReadReport(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    // Zero is the read's success code; any other is sorted into a ResultKind and kept in hex in
    // the message.
    if (code == 0) return {};
    return OnChannel(hid, Result::Fail(ReadResultKind(code),
                                       FormatText("recv() failed with error code 0x%x", code)));
}
