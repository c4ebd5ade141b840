#include "boot/BootCommands.h"

#include <array>
#include <optional>
#include <string>

#include "boot/BootPacket.h"
#include "device/Hid.h"
#include "support/ByteOrder.h"
#include "support/Clock.h"
#include "support/Trace.h"

namespace {

constexpr std::uint32_t kEraseUnit = 0x8000;
constexpr std::uint32_t kErasePauseMs = 1000;
constexpr unsigned kEraseSilentCycles = 10;
// A busy answer restarts the silent count; this bounds the erase as a whole.
constexpr std::uint32_t kEraseBusyLimitMs = 60000;
constexpr std::uint32_t kPollPauseMs = 5;
constexpr unsigned kWriteCycles = 100;

bool ReadIntoRecvBuffer(CHid& hid, ReportBuffer& recv) {
    return hid.ReadReport(recv.data(), static_cast<std::uint32_t>(recv.size())) == 0;
}

void DumpRecvBuffer(const ReportBuffer& recv, const char* title) {
    TRACE_DUMP_DLG(title, recv.data(), static_cast<std::uint16_t>(recv.size()));
}

void TraceUnexpectedResponse(const BootPacketHeader& response) {
    TRACE_DLG(
        "-------------------------------------------header_ptr cmd 0x%x cmd_params 0x%x "
        "----------------------------------- error\r\n",
        response.cmd, response.cmd_params);
}

}  // namespace

Result BootEraseFlash(CHid& hid, ReportBuffer& recv, const std::atomic<UpdateRun>& run,
                      std::uint32_t address, std::uint32_t length) {
    const std::uint32_t regionLength = (length + (kEraseUnit - 1)) & ~(kEraseUnit - 1);
    const std::string context = FormatText("erase 0x%08x+0x%x", address, regionLength);
    hid.DropPendingReports();
    // Each pause runs from the moment its request went to the channel.
    PauseClock::time_point sent = PauseClock::now();
    if (Result request = SendBootPacket(hid, nullptr, 0, address, regionLength, BOOT_CMD_ERASE, 0);
        !request)
        return request.Within(context);
    const PauseDeadline busyLimit(kEraseBusyLimitMs);
    PauseUntil(sent, kErasePauseMs);
    unsigned count = 0;
    // The last answer that was neither done nor busy: what the silent end reports.
    std::optional<std::uint16_t> otherStatus;
    for (;;) {
        // The user's stop ends the wait at once.
        if (run.load() == UpdateRun::Idle) return Result::Fail(context + ": stopped");
        if (busyLimit.Passed()) {
            TRACE_DLG("erase still busy after %u ms\n", kEraseBusyLimitMs);
            return Result::Fail(FormatText("%s: the pad still answered busy after %u ms",
                                           context.c_str(), kEraseBusyLimitMs),
                                BOOT_STATUS_BUSY);
        }
        if (ReadIntoRecvBuffer(hid, recv)) {
            DumpRecvBuffer(recv, nullptr);
            const BootAnswer answer = ClassifyBootResponse(recv, BOOT_CMD_ERASE);
            if (answer == BootAnswer::Answered) {
                TRACE_DLG("count=%d\n", count);
                return {};
            }
            if (answer == BootAnswer::Busy) {
                count = 0;
                TRACE_DLG("BOOT is busy!\n");
            }
            if (answer == BootAnswer::Mismatch) otherStatus = BootResponseHeader(recv).cmd;
        }
        sent = PauseClock::now();
        if (Result request =
                SendBootPacket(hid, nullptr, 0, address, regionLength, BOOT_CMD_ERASE, 0);
            !request)
            return request.Within(context);
        PauseUntil(sent, kErasePauseMs);
        ++count;
        TRACE_DLG("count=%d\n", count);
        if (count >= kEraseSilentCycles) {
            TRACE_DLG("count=%d\n", count);
            if (otherStatus)
                return Result::Fail(FormatText("%s: the pad answered status 0x%04x",
                                               context.c_str(), unsigned{*otherStatus}),
                                    *otherStatus);
            return Result::Fail(
                FormatText("%s: no answer to %u requests", context.c_str(), kEraseSilentCycles));
        }
    }
}

Result BootWriteFlash(CHid& hid, ReportBuffer& recv, std::uint32_t mcuAddressBit,
                      const std::uint8_t* data, std::uint32_t address, std::uint32_t len,
                      std::uint32_t total_len, bool image) {
    address |= mcuAddressBit;
    const std::string context = FormatText("write 0x%08x+0x%x", address, len);
    const std::uint16_t cmd = image ? BOOT_CMD_WRITE_IMAGE : BOOT_CMD_WRITE_BLOCK;
    hid.DropPendingReports();
    // The first pause runs from the moment the request went to the channel, so
    // sending it counts inside the pause; each later one from the read before it.
    PauseClock::time_point pauseFrom = PauseClock::now();
    if (Result request = SendBootPacket(hid, data, len, address, total_len, cmd, 0); !request) {
        LogLine("[Write error]address=0x%x len=0x%x\n", address, len);
        return request.Within(context);
    }
    std::optional<std::uint16_t> otherStatus;
    for (unsigned cycle = 0; cycle < kWriteCycles; ++cycle) {
        PauseUntil(pauseFrom, kPollPauseMs);
        const bool got = ReadIntoRecvBuffer(hid, recv);
        pauseFrom = PauseClock::now();
        if (!got) continue;
        const BootAnswer answer = ClassifyBootResponse(recv, cmd);
        if (answer == BootAnswer::Answered) return {};
        if (answer != BootAnswer::NotBootResponse) {
            const BootPacketHeader response = BootResponseHeader(recv);
            TraceUnexpectedResponse(response);
            TRACE_DLG("cmd:%x %x cmd_params:%x %x\n", response.cmd, 0, response.cmd_params, cmd);
            otherStatus = response.cmd;
        }
        DumpRecvBuffer(recv, nullptr);
    }
    LogLine("[Write error]address=0x%x len=0x%x\n", address, len);
    TRACE_DLG(
        "-------------------------------------------BootWriteFlash 0x%x len 0x%x "
        "----------------------------------- error\r\n",
        address, len);
    if (hid.ChannelDisconnected()) return Result::Fail(context + ": the pad has gone");
    if (otherStatus)
        return Result::Fail(FormatText("%s: the pad answered status 0x%04x", context.c_str(),
                                       unsigned{*otherStatus}),
                            *otherStatus);
    return Result::Fail(FormatText("%s: no answer in %u reads", context.c_str(), kWriteCycles));
}

Result BootSetVersion(CHid& hid, ReportBuffer& recv, std::uint32_t mcuAddressBit,
                      std::uint32_t versionAddress, std::uint32_t version) {
    std::array<std::uint8_t, 4> word{};
    korvex::WriteU32Le(word, 0, version);
    return BootWriteFlash(hid, recv, mcuAddressBit, word.data(), versionAddress, 4, 4, false)
        .Within(FormatText("version word 0x%08x", version));
}

Result BootResetGamepad(CHid& hid, ReportBuffer& recv) {
    hid.DropPendingReports();
    if (Result request = SendBootPacket(hid, nullptr, 0, 0, 0, BOOT_CMD_RESET, 0); !request)
        return request.Within("reset");
    if (!ReadIntoRecvBuffer(hid, recv)) return Result::Fail("reset: no answer");
    const BootAnswer answer = ClassifyBootResponse(recv, BOOT_CMD_RESET);
    if (answer == BootAnswer::NotBootResponse)
        return Result::Fail("reset: the answer was not a bootloader response");
    if (answer == BootAnswer::Answered) return {};
    const BootPacketHeader response = BootResponseHeader(recv);
    TraceUnexpectedResponse(response);
    DumpRecvBuffer(recv, nullptr);
    return Result::Fail(FormatText("reset: the pad answered status 0x%04x for command 0x%x",
                                   unsigned{response.cmd}, unsigned{response.cmd_params}),
                        response.cmd);
}
