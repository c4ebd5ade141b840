/*
 * Emulates the side of a pad that takes firmware while its normal firmware runs. Handle checks one
 * report's framing, then either counts a poll, answers a start request or passes a firmware frame
 * to HandleFirmwareFrame; answers, faults and flags are added to the caller's Reaction. The pad
 * sets the pace: firmware info opens a transfer and triggers the first block request, each
 * accepted block normally triggers the next, and the end command completes it. Transfer and
 * counters live in objects passed by reference, so their owner sees progress. The configured
 * faults bend this sequence at chosen blocks or polls.
 */
#include "AppFirmware.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ByteOrder.h"

namespace pademu {

namespace {

// The report's own length byte is not part of these four, which is why body offsets are written as
// 1 + kFrameHeader.
constexpr std::size_t kFrameHeader = 4;  // 0x00, type, u16 body length
constexpr std::size_t kInfoDataLength = 28;

// Text beyond 159 characters is cut by snprintf. Arguments go through C varargs, so pass only
// plain numbers and C strings that match the format.
std::string Format(const char* format, auto... values) {
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

}  // namespace

Payload AppFrame(std::uint8_t type, std::span<const std::uint8_t> body) {
    Payload payload{};
    // Frames this pad builds are at most 11 bytes; the cut only guards the buffer.
    const std::size_t body_length = std::min(body.size(), payload.size() - 1 - kFrameHeader);
    payload[0] = static_cast<std::uint8_t>(kFrameHeader + body_length);
    payload[1] = 0x00;
    payload[2] = type;
    WriteU16Le<3>(payload, static_cast<std::uint16_t>(body_length));
    std::copy_n(body.begin(), body_length, payload.begin() + 1 + kFrameHeader);
    return payload;
}

// Without data the length field is left out altogether, the same form HandleFirmwareFrame expects.
// A bare block request thus has a one-byte body and length byte 5; a version answer has 1 + 2 + 4
// body bytes and length byte 11.
Payload AppFirmwareFrame(std::uint8_t command, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> body{command};
    if (!data.empty()) {
        body.push_back(static_cast<std::uint8_t>(data.size()));
        body.push_back(static_cast<std::uint8_t>(data.size() >> 8));
        body.insert(body.end(), data.begin(), data.end());
    }
    return AppFrame(kAppFrameFirmware, body);
}

void AppFirmware::Handle(const Payload& request, Reaction& reaction) {
    // The length byte counts the frame bytes that follow it in the report.
    const std::size_t max_frame = device_type_ == 1 ? 62 : 63;
    const std::size_t frame_length = request[0];
    // The minimum of 5 is the header plus one body byte. Together with the equality check on the
    // body length below, it guarantees that request[5] belongs to the body.
    if (frame_length < kFrameHeader + 1 || frame_length > max_frame) {
        reaction.faults.push_back(
            Format("application report with length byte %zu (frames are 5..%zu bytes)",
                   frame_length, max_frame));
        return;
    }
    if (request[1] != 0x00) {
        reaction.faults.push_back(
            Format("not an application frame: frame byte 0 is 0x%02x", request[1]));
        return;
    }
    const std::uint8_t type = request[2];
    const std::uint16_t body_length = ReadU16Le<3>(request);
    if (kFrameHeader + body_length != frame_length) {
        reaction.faults.push_back(Format(
            "frame type %u: body length %u does not fit the length byte %zu (frames split over "
            "reports are not taken)",
            type, body_length, frame_length));
        return;
    }

    if (type == kAppFramePoll) {
        ++counts_.polls;
        ++polls_in_a_row_;
        // Once stuck, the pad sends a start answer on every Nth consecutive poll. The count
        // restarts after each one, so with N = 3 the third and sixth polls are answered.
        if (stuck_ && polls_in_a_row_ >= options_.faults.repeat_start_answer_every_polls) {
            polls_in_a_row_ = 0;
            SendStartAnswer(reaction);
            return;
        }
        if (request_outstanding_ && options_.resend_request_after_polls != 0 &&
            polls_in_a_row_ >= options_.resend_request_after_polls) {
            polls_in_a_row_ = 0;
            RequestBlock(reaction);
        }
        return;
    }
    // Any well-formed frame other than a poll breaks the run; frames refused above leave the count
    // as it was.
    polls_in_a_row_ = 0;

    switch (type) {
        case kAppFrameStartRequest: {
            ++counts_.start_requests;
            // These early requests bypass RequestBlock, so they neither mark a request as
            // outstanding, to be repeated on polls, nor set off the jam.
            for (unsigned i = 0; i < options_.faults.data_requests_before_start_answer; ++i) {
                ++counts_.data_requests_sent;
                reaction.answers.push_back({AppFirmwareFrame(kSetFirmwareData, {}), false});
            }
            SendStartAnswer(reaction);
            return;
        }
        case kAppFrameModeSwitch:
            ++counts_.mode_switch_requests;
            reaction.notes.push_back("mode switch request");
            return;
        case kAppFrameFirmware:
            HandleFirmwareFrame(request, body_length, reaction);
            return;
        default:
            reaction.faults.push_back(Format("unknown application frame type %u", type));
            return;
    }
}

void AppFirmware::HandleFirmwareFrame(const Payload& request, std::uint16_t body_length,
                                      Reaction& reaction) {
    const std::uint8_t command = request[5];
    std::size_t data_length = 0;
    // A one-byte body is a command alone. Otherwise a 16-bit data length follows, and it must
    // cover the rest exactly: 32 data bytes need body length 35. A stated length of zero is
    // refused, so an empty block has to use the one-byte form.
    if (body_length != 1) {
        data_length = ReadU16Le<6>(request);
        if (body_length < 3 || data_length == 0 || data_length + 3 != body_length) {
            reaction.faults.push_back(
                Format("firmware command %u: body length %u with data length %zu", command,
                       body_length, data_length));
            return;
        }
    }
    // The length byte is at most 63, so the data ends inside the payload.
    const std::span<const std::uint8_t> data(request.data() + 8, data_length);

    switch (command) {
        case kAppCmdVersion: {
            ++counts_.version_queries;
            if (!options_.answer_version_query) return;
            std::array<std::uint8_t, 4> version{};
            WriteU32Le<0>(version, version_);
            reaction.answers.push_back({AppFirmwareFrame(kAppCmdVersion, version), false});
            // The count drops after the answer is queued: with 2 old answers left, two queries
            // still get the old version and the third gets the new one.
            if (old_answers_left_ > 0 && --old_answers_left_ == 0) version_ = next_version_;
            return;
        }
        case kAppCmdFirmwareInfo: {
            if (data_length != kInfoDataLength) {
                reaction.faults.push_back(Format(
                    "APP_CMD_FIRMWARE_INFO with %zu data bytes, not 28; ignored", data_length));
                return;
            }
            // Only a pad set to repeat its start answer protects a running transfer this way, and
            // only once a block has arrived. In other cases a new info frame discards the transfer
            // and starts over.
            if (options_.faults.repeat_start_answer_after_blocks != 0 && transfer_.info &&
                transfer_.blocks > 0 && !transfer_.ended && !transfer_.failed) {
                // This pad repeated its start answer from inside a transfer it keeps.
                reaction.faults.push_back(
                    Format("APP_CMD_FIRMWARE_INFO with 0x%zx of 0x%x bytes received, in the "
                           "middle of the transfer; ignored",
                           transfer_.image.size(), transfer_.info->des_len));
                return;
            }
            std::array<std::uint8_t, kInfoDataLength> info{};
            std::copy(data.begin(), data.end(), info.begin());
            transfer_ = AppTransfer{};
            // Of the 28 bytes, only the first 12 are kept, as three 32-bit values.
            transfer_.info =
                FirmwareInfo{ReadU32Le<0>(info), ReadU32Le<4>(info), ReadU32Le<8>(info)};
            if (options_.faults.failure_after_blocks == 0u) {
                SendFailure(reaction);
            } else {
                RequestBlock(reaction);
            }
            return;
        }
        case kAppCmdFirmwareData: {
            if (!transfer_.info || transfer_.failed || transfer_.ended) {
                reaction.faults.push_back("APP_CMD_FIRMWARE_DATA while no transfer runs; ignored");
                return;
            }
            request_outstanding_ = false;
            // Blocks carry no offset here; a block's place in the image is simply its order of
            // arrival.
            transfer_.image.insert(transfer_.image.end(), data.begin(), data.end());
            ++transfer_.blocks;
            // The block just stored is already counted, so a setting of 3 fails on receipt of the
            // third block.
            if (options_.faults.failure_after_blocks == transfer_.blocks) {
                SendFailure(reaction);
            } else if (data.empty() && transfer_.image.size() < transfer_.info->des_len) {
                // The tool's package ended before desLen bytes; a real pad could never finish.
                reaction.faults.push_back(
                    Format("empty data block with 0x%zx of 0x%x bytes received",
                           transfer_.image.size(), transfer_.info->des_len));
                SendFailure(reaction);
            } else {
                if (options_.faults.repeat_start_answer_after_blocks == transfer_.blocks) {
                    SendStartAnswer(reaction);
                    if (options_.faults.repeat_start_answer_every_polls != 0) {
                        // Returning before RequestBlock leaves no request outstanding, so later
                        // polls bring start answers rather than a repeated block request.
                        stuck_ = true;
                        return;
                    }
                }
                // Also after the last block: the tool answers that request with the end command.
                RequestBlock(reaction);
                if (options_.faults.vanish_before_end &&
                    transfer_.image.size() >= transfer_.info->des_len) {
                    reaction.stop_reading = true;
                    reaction.leave = true;
                }
            }
            return;
        }
        case kAppCmdFirmwareEnd:
            // Cleared even if the end command is then refused, so polls stop repeating the last
            // block request.
            request_outstanding_ = false;
            if (!transfer_.info || transfer_.image.size() < transfer_.info->des_len) {
                reaction.faults.push_back(
                    Format("APP_CMD_FIRMWARE_END with 0x%zx bytes received of 0x%x",
                           transfer_.image.size(), transfer_.info ? transfer_.info->des_len : 0));
                return;
            }
            if (options_.faults.fail_end) {
                SendFailure(reaction);
                return;
            }
            // Further data blocks are faults from here until another info frame resets the
            // transfer.
            transfer_.ended = true;
            // A pad restarts into the firmware it received: from now on, or after the old
            // answers it was told to give, it reports its version.
            next_version_ = transfer_.info->version;
            old_answers_left_ = options_.old_version_answers_after_end;
            if (old_answers_left_ == 0) version_ = next_version_;
            return;
        default:
            reaction.faults.push_back(Format("unknown firmware command %u", command));
            return;
    }
}

void AppFirmware::RequestBlock(Reaction& reaction) {
    // blocks + 1 is the number of the block about to be requested, so a setting of 1 jams at the
    // first request. jammed_ limits this to once per object, even when polls repeat the same
    // request or a new transfer begins.
    if (!jammed_ && options_.faults.jam_before_block != 0 &&
        options_.faults.jam_before_block == transfer_.blocks + 1) {
        jammed_ = true;
        reaction.jam = true;
    }
    ++counts_.data_requests_sent;
    request_outstanding_ = true;
    reaction.answers.push_back({AppFirmwareFrame(kSetFirmwareData, {}), false});
}

void AppFirmware::SendStartAnswer(Reaction& reaction) {
    const std::uint8_t parameter = 0;
    reaction.answers.push_back({AppFrame(kAppFrameStartAnswer, {&parameter, 1}), false});
}

// Marks the transfer failed and drops the outstanding request, so polls do not revive it and
// further data is refused until new firmware info arrives.
void AppFirmware::SendFailure(Reaction& reaction) {
    ++counts_.failures_sent;
    transfer_.failed = true;
    request_outstanding_ = false;
    reaction.answers.push_back({AppFirmwareFrame(options_.faults.failure_command, {}), false});
}

}  // namespace pademu
