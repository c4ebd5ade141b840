/*
 * Fetches the bootloader's information record and converts between its 46 raw bytes and a struct.
 * The query goes out through the pad's BootExchange, which decides whether a report answers it;
 * silence leads to a pause and a resend, within a fixed number of reads. On success the raw bytes
 * land in the caller's buffer in the layout that Decode takes; on failure that buffer is left
 * untouched.
 */
#include "boot/DeviceInfo.h"

#include <algorithm>
#include <optional>

#include "boot/BootPacket.h"
#include "device/Hid.h"
#include "support/ByteOrder.h"
#include "support/Clock.h"
#include "support/Trace.h"

using korvex::ReadU16Le;
using korvex::ReadU32Le;
using korvex::WriteU16Le;
using korvex::WriteU32Le;

namespace {

constexpr unsigned kInfoReads = 5;
constexpr std::uint32_t kResendPauseMs = 300;
// The record is the data area of the answer.
constexpr std::size_t kInfoOffset = 18;
// 18 is the two lead bytes plus the 16-byte header. The record then ends exactly at the end of the
// 64-byte report, so copying up to 46 bytes from there stays inside the buffer.
static_assert(kInfoOffset + GAMEAPD_INFO_T::kSize == 64);

}  // namespace

// Byte 3 belongs to no field: version starts at 4. The last field, revision, takes bytes 44 and
// 45.
GAMEAPD_INFO_T GAMEAPD_INFO_T::Decode(std::span<const std::uint8_t> bytes) {
    GAMEAPD_INFO_T info;
    info.pid = ReadU16Le(bytes, 0);
    info.sub_pid = bytes.size() > 2 ? bytes[2] : 0;
    info.version = ReadU32Le(bytes, 4);
    // uid lies at 8, 12 and 16, boot_id at 20, 24 and 28.
    for (std::size_t i = 0; i < 3; ++i) {
        info.uid[i] = ReadU32Le(bytes, 8 + 4 * i);
        info.boot_id[i] = ReadU32Le(bytes, 20 + 4 * i);
    }
    info.boot_id_flash_address = ReadU32Le(bytes, 32);
    info.application_id_flash_address = ReadU32Le(bytes, 36);
    info.application_version_flash_address = ReadU32Le(bytes, 40);
    info.revision = ReadU16Le(bytes, 44);
    return info;
}

// Mirrors the offsets of Decode. The array starts zeroed, so the unused byte 3 goes out as 0.
std::array<std::uint8_t, GAMEAPD_INFO_T::kSize> GAMEAPD_INFO_T::Encode() const {
    std::array<std::uint8_t, kSize> bytes{};
    WriteU16Le(bytes, 0, pid);
    bytes[2] = sub_pid;
    WriteU32Le(bytes, 4, version);
    for (std::size_t i = 0; i < 3; ++i) {
        WriteU32Le(bytes, 8 + 4 * i, uid[i]);
        WriteU32Le(bytes, 20 + 4 * i, boot_id[i]);
    }
    WriteU32Le(bytes, 32, boot_id_flash_address);
    WriteU32Le(bytes, 36, application_id_flash_address);
    WriteU32Le(bytes, 40, application_version_flash_address);
    WriteU16Le(bytes, 44, revision);
    return bytes;
}

namespace {

Result GetGamepadInfo(BootExchange& boot, std::uint32_t mcuAddressBit, std::uint8_t* destination,
                      std::uint32_t len, const std::atomic<bool>* stop) {
    // Without a stop flag the query can end only by its own reads and writes.
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    const char* const context = "information query";
    TRACE_DLG("BootGetGamepadInfo: len 0x%x\r\n", len);
    TRACE_DLG("sizeof(GAMEAPD_INFO_T)=%d\n", static_cast<int>(GAMEAPD_INFO_T::kSize));
    // Limits the copy alone. The request still asks for all 46 bytes, so a smaller len yields the
    // first part of the record.
    len = std::min<std::uint32_t>(len, GAMEAPD_INFO_T::kSize);
    if (Result request = boot.Send(BuildBootPacket(nullptr, GAMEAPD_INFO_T::kSize, mcuAddressBit,
                                                   GAMEAPD_INFO_T::kSize, BOOT_CMD_GET_INFO, 0));
        !request)
        return request.Within(context);
    // Each read uses up one of the five, also one that brings a busy status or another command's
    // answer.
    for (unsigned cycle = 0; cycle < kInfoReads && !stopped(); ++cycle) {
        const BootExchange::Reading reading = boot.Read();
        // Silence alone triggers a resend. It passes true because its short form differs in its
        // bytes from the first request: Send would otherwise take it for a new request and first
        // wait for the answer still owed.
        if (reading == BootExchange::Reading::Nothing) {
            TRACE_DLG("recv() failed with error code 0x%x\n", boot.LastReadCode());
            PauseMs(kResendPauseMs);
            // The stop may have been set during the pause, and then nothing more should be sent.
            if (stopped()) break;
            // The short form asks the same: its answer is as good as the first's.
            // A resend that cannot go out has nobody left to answer it.
            if (Result resend =
                    boot.Send(BuildBootPacket(nullptr, 0, 0, 0, BOOT_CMD_GET_INFO, 0), true);
                !resend)
                return resend.Within(context);
            continue;
        }
        TRACE_DUMP_DLG("info=", boot.Recv().data(), static_cast<std::uint16_t>(boot.Recv().size()));
        if (reading == BootExchange::Reading::Done) {
            std::copy_n(boot.Recv().begin() + kInfoOffset, len, destination);
            return {};
        }
        // Broken and Refused end the query at once. Busy, Other and NotBootResponse fall through
        // to the next read without a pause or a resend.
        if (reading == BootExchange::Reading::Broken) return boot.Failure().Within(context);
        if (reading == BootExchange::Reading::Refused) return boot.Refused(context);
    }
    // The reasons are tried in this order: a stop outranks a pad that has gone, and both outrank a
    // plain lack of answer.
    if (stopped()) return Result::Fail(ResultKind::Stopped, FormatText("%s: stopped", context));
    if (boot.Hid().ChannelDisconnected())
        return Result::Fail(ResultKind::PadGone, FormatText("%s: the pad has gone", context));
    return boot.Unanswered(context, FormatText("in %u reads", kInfoReads));
}

}  // namespace

// A pad that went away during the query reports as gone, whichever read or
// write noticed it.
Result BootGetGamepadInfo(BootExchange& boot, std::uint32_t mcuAddressBit,
                          std::uint8_t* destination, std::uint32_t len,
                          const std::atomic<bool>* stop) {
    return OnChannel(boot.Hid(), GetGamepadInfo(boot, mcuAddressBit, destination, len, stop));
}
