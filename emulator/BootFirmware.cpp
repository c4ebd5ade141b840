/*
 * Plays the bootloader's side of the boot protocol. Handle decodes a request, applies it to the
 * flash and counters it shares with its owner, and leaves faults and answers in the caller's
 * Reaction instead of sending anything. Odd field values are logged as faults while the command
 * still runs, but a wrong mark, an overlong write or an unknown command gets no answer. Between
 * requests the class itself keeps only the pending erase, which the tool must ask for again until
 * its busy answers are used up.
 */
#include "BootFirmware.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "ByteOrder.h"

namespace pademu {

namespace {

// Payload offset of a request's data: after the mark and the 16-byte header.
constexpr std::size_t kRequestData = 17;
// A response carries one more byte in front of the mark.
constexpr std::size_t kResponseData = 18;

std::string Format(const char* format, auto... values) {
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

bool ZeroFrom(const Payload& payload, std::size_t offset) {
    return std::all_of(payload.begin() + static_cast<std::ptrdiff_t>(offset), payload.end(),
                       [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace

Payload BootResponse(std::uint16_t status, std::uint16_t cmd_params, std::uint32_t total_len,
                     std::uint32_t address, std::span<const std::uint8_t> data) {
    Payload payload{};
    payload[0] = 0x00;
    payload[1] = kBootPacketMark;
    WriteU16Le<2>(payload, status);
    WriteU16Le<4>(payload, cmd_params);
    // The clamp bounds the copy and the length field together: 60 bytes of data would give a
    // length of 46 and fill payload bytes 18 to 63.
    const std::size_t length = std::min(data.size(), kBootMaxData);
    WriteU32Le<6>(payload, static_cast<std::uint32_t>(length));
    WriteU32Le<10>(payload, total_len);
    WriteU32Le<14>(payload, address);
    std::copy_n(data.begin(), length, payload.begin() + kResponseData);
    return payload;
}

void BootFirmware::Handle(const Payload& request, Reaction& reaction) {
    if (request[0] != kBootPacketMark) {
        reaction.faults.push_back(
            Format("not a boot request: payload byte 0 is 0x%02x, not 0x05", request[0]));
        return;
    }
    // After the mark at byte 0 come cmd in bytes 1-2, cmd_params in 3-4, len in 5-8, total_len in
    // 9-12 and address in 13-16. A response holds these fields one byte later, with the status in
    // place of cmd and the request's cmd in the cmd_params slot.
    const std::uint16_t cmd = ReadU16Le<1>(request);
    const std::uint16_t cmd_params = ReadU16Le<3>(request);
    const std::uint32_t len = ReadU32Le<5>(request);
    const std::uint32_t total_len = ReadU32Le<9>(request);
    const std::uint32_t address = ReadU32Le<13>(request);
    ++counts_.boot_commands[cmd];
    if (cmd_params != 0) {
        reaction.faults.push_back(
            Format("boot request 0x%02x carries cmd_params 0x%04x, not 0", cmd, cmd_params));
    }
    const auto answer_done = [&](std::span<const std::uint8_t> data) {
        reaction.answers.push_back(
            {BootResponse(kBootStatusDone, cmd, total_len, address, data), true});
    };

    switch (cmd) {
        case kBootCmdGetInfo: {
            // The full query asks for 46 bytes; its re-send after a read error has every field 0.
            if (!(len == 46 && total_len == 46) && !(len == 0 && total_len == 0)) {
                reaction.faults.push_back(
                    Format("BOOT_CMD_GET_INFO with len 0x%x total_len 0x%x", len, total_len));
            }
            if (!ZeroFrom(request, kRequestData)) {
                reaction.faults.push_back("BOOT_CMD_GET_INFO carries data bytes");
            }
            const auto record = options_.info.Encode();
            answer_done(record);
            return;
        }
        case kBootCmdErase:
            if (len != 0 || !ZeroFrom(request, kRequestData)) {
                reaction.faults.push_back(Format("BOOT_CMD_ERASE with len 0x%x or data", len));
            }
            // A misaligned length is logged but still erased, in whole regions: 0x9000 bytes from
            // address 0 clear regions 0 and 1.
            if (total_len % kEraseRegionSize != 0) {
                reaction.faults.push_back(
                    Format("BOOT_CMD_ERASE total_len 0x%x is not a multiple of 0x8000", total_len));
            }
            Erase(address, total_len, reaction);
            return;
        case kBootCmdWriteBlock:
        case kBootCmdWriteImage: {
            // Must come first, because len is used below as an offset into the request and as the
            // length of a span over it. At 46 the last data byte is payload byte 62.
            if (len > kBootMaxData) {
                reaction.faults.push_back(Format(
                    "write 0x%02x at 0x%x: len 0x%x is above 46; not answered", cmd, address, len));
                return;
            }
            if (!ZeroFrom(request, kRequestData + len)) {
                reaction.faults.push_back(
                    Format("write 0x%02x at 0x%x: bytes after its %u data bytes are not 0", cmd,
                           address, len));
            }
            // Numbers start at 1 and leave out overlong writes. A refused write returns before
            // flash_.Write, so neither the flash nor the recorded image span changes.
            const unsigned number = ++counts_.writes_received;
            if (options_.faults.refused_writes.Contains(number)) {
                ++counts_.writes_refused;
                reaction.answers.push_back(
                    {BootResponse(options_.faults.refuse_status, cmd, total_len, address, {}),
                     true});
                return;
            }
            const std::span<const std::uint8_t> data(request.data() + kRequestData, len);
            const std::size_t overwritten = flash_.Write(address, data, cmd == kBootCmdWriteImage);
            if (overwritten != 0) {
                ++counts_.flash_overwrites;
                reaction.faults.push_back(Format(
                    "write 0x%02x at 0x%x len 0x%x: %zu bytes were not erased since last written",
                    cmd, address, len, overwritten));
            }
            answer_done({});
            return;
        }
        case kBootCmdReset:
            if (len != 0 || total_len != 0 || address != 0 || !ZeroFrom(request, kRequestData)) {
                reaction.faults.push_back("BOOT_CMD_RESET with fields that are not 0");
            }
            ++counts_.resets;
            if (options_.faults.refuse_reset) {
                reaction.answers.push_back(
                    {BootResponse(options_.faults.refuse_status, cmd, total_len, address, {}),
                     true});
                return;
            }
            answer_done({});
            // Schedule queues the departure behind the answers, so with equal due times the done
            // answer still goes out first. A refused reset returns above and the pad stays.
            reaction.leave = true;
            return;
        default:
            reaction.faults.push_back(Format("unknown boot command 0x%04x; not answered", cmd));
            return;
    }
}

// Each request moves the erase one step, and the flash changes only at the last one. With
// erase_busy_count 2, the first two requests for a range are answered busy and the third erases
// and answers done, so erases_received rises by 3 for that one range.
void BootFirmware::Erase(std::uint32_t address, std::uint32_t total_len, Reaction& reaction) {
    const auto answer = [&](std::uint16_t status) {
        reaction.answers.push_back(
            {BootResponse(status, kBootCmdErase, total_len, address, {}), true});
    };
    const unsigned number = ++counts_.erases_received;
    if (options_.faults.refused_erases.Contains(number)) {
        ++counts_.erases_refused;
        answer(options_.faults.refuse_status);
        return;
    }
    if (options_.faults.erase_busy_forever) {
        ++counts_.erase_busy_answers;
        answer(kBootStatusBusy);
        return;
    }
    // Address and length must both match. Asking for another range replaces the stored one, so
    // going back to the first starts its busy count again.
    if (!pending_erase_ || pending_erase_->address != address ||
        pending_erase_->total_len != total_len) {
        pending_erase_ = PendingErase{address, total_len, options_.erase_busy_count};
    }
    if (pending_erase_->busy_left > 0) {
        --pending_erase_->busy_left;
        ++counts_.erase_busy_answers;
        answer(kBootStatusBusy);
        return;
    }
    pending_erase_.reset();
    flash_.Erase(address, total_len);
    answer(kBootStatusDone);
}

}  // namespace pademu
