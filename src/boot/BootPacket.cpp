/*
 * Turns bootloader requests into report payloads and reads the header back out of what the pad
 * returns. BuildBootPacket makes a request whole, so that a caller can keep it, compare it or send
 * it again; SendBootRequest writes it, and SendBootPacket does both in one call. On the way back
 * ClassifyBootResponse checks the size and the lead bytes, and only then may BootResponseHeader
 * decode at its fixed offset. Nothing here keeps state between calls.
 */
#include "boot/BootPacket.h"

#include <algorithm>

#include "device/Hid.h"
#include "support/ByteOrder.h"
#include "support/Trace.h"

using korvex::ReadU16Le;
using korvex::ReadU32Le;
using korvex::WriteU16Le;
using korvex::WriteU32Le;

namespace {

// A request: the mark, the header, then the data. A response has one 0x00 more in
// front of the mark, so everything in it sits one byte later.
constexpr std::size_t kRequestHeader = 1;
// 1 + 16 = 17, so a full 46 data bytes end at offset 62 of the 64.
constexpr std::size_t kRequestData = kRequestHeader + BootPacketHeader::kSize;
constexpr std::size_t kResponseHeader = 2;
static_assert(kRequestData + kBootMaxData < 64, "the last payload byte of a request stays 0");

}  // namespace

// The five fields fill the 16 bytes without a gap (2 + 2 + 4 + 4 + 4). Encode uses the same
// offsets, and a change to one needs the same change in the other.
BootPacketHeader BootPacketHeader::Decode(std::span<const std::uint8_t> bytes) {
    BootPacketHeader header;
    header.cmd = ReadU16Le(bytes, 0);
    header.cmd_params = ReadU16Le(bytes, 2);
    header.len = ReadU32Le(bytes, 4);
    header.total_len = ReadU32Le(bytes, 8);
    header.address = ReadU32Le(bytes, 12);
    return header;
}

void BootPacketHeader::Encode(std::span<std::uint8_t> bytes) const {
    WriteU16Le(bytes, 0, cmd);
    WriteU16Le(bytes, 2, cmd_params);
    WriteU32Le(bytes, 4, len);
    WriteU32Le(bytes, 8, total_len);
    WriteU32Le(bytes, 12, address);
}

BootRequest BuildBootPacket(const std::uint8_t* data, std::uint32_t len, std::uint32_t address,
                            std::uint32_t total_len, std::uint16_t cmd, std::uint16_t cmd_params) {
    BootRequest request;
    request.payload[0] = BOOT_PACKET_MARK;
    // Clamped before the header is built, so that the header's len and the bytes copied agree: 60
    // becomes 46 in both. total_len goes out as given.
    len = std::min(len, kBootMaxData);
    // The initializers follow the order of the struct's fields, which is not the order of this
    // function's parameters.
    const BootPacketHeader header{cmd, cmd_params, len, total_len, address};
    header.Encode(std::span(request.payload).subspan(kRequestHeader, BootPacketHeader::kSize));
    request.count = kRequestData;
    // Without data the header still carries the caller's len (the information
    // query asks for 46 bytes that way); only the mark and header go out.
    if (data != nullptr) {
        std::copy_n(data, len, request.payload.begin() + kRequestData);
        // With 4 data bytes count is 21, without data it is 17.
        request.count += len;
    }
    return request;
}

Result SendBootRequest(CHid& hid, const BootRequest& request) {
    // WriteReport signals success with a nonzero value, the reverse of ReadReport, whose 0 means
    // that a report came.
    if (hid.WriteReport(request.payload.data(), request.count) != 0) return {};
    return OnChannel(hid,
                     Result::Fail(ResultKind::WriteFailed,
                                  FormatText("command 0x%02x could not be written to the pad%s",
                                             korvex::ReadU16Le(request.payload, kRequestHeader),
                                             hid.ChannelDisconnected() ? ", which has gone" : "")));
}

Result SendBootPacket(CHid& hid, const std::uint8_t* data, std::uint32_t len, std::uint32_t address,
                      std::uint32_t total_len, std::uint16_t cmd, std::uint16_t cmd_params) {
    return SendBootRequest(hid, BuildBootPacket(data, len, address, total_len, cmd, cmd_params));
}

// BootExchange calls this with cmd 0 just to sort out foreign reports, so NotBootResponse must not
// depend on cmd. The size is tested first, which keeps the two index reads in range.
BootAnswer ClassifyBootResponse(std::span<const std::uint8_t> buffer, std::uint16_t cmd) {
    if (buffer.size() < kResponseHeader + BootPacketHeader::kSize || buffer[0] != 0x00 ||
        buffer[1] != BOOT_PACKET_MARK)
        return BootAnswer::NotBootResponse;
    // In an answer cmd holds the status and cmd_params the command being answered; in a request
    // cmd holds the command.
    const BootPacketHeader header =
        BootPacketHeader::Decode(buffer.subspan(kResponseHeader, BootPacketHeader::kSize));
    // No sequence number: any answer with the right status and code is taken.
    if (header.cmd_params != cmd) return BootAnswer::Mismatch;
    if (header.cmd == BOOT_STATUS_DONE) return BootAnswer::Answered;
    if (header.cmd == BOOT_STATUS_BUSY) return BootAnswer::Busy;
    // Another status for the right command also ends here, so Mismatch alone does not tell a
    // refusal from an answer to another command.
    return BootAnswer::Mismatch;
}

BootPacketHeader BootResponseHeader(const ReportBuffer& recv) {
    return BootPacketHeader::Decode(
        std::span(recv).subspan(kResponseHeader, BootPacketHeader::kSize));
}
