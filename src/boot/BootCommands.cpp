#include "boot/BootCommands.h"

#include <array>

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

// Header of the response in `recv`; call only for a boot response.
BootPacketHeader ResponseHeader(const ReportBuffer& recv) {
    return BootPacketHeader::Decode(std::span(recv).subspan(2, BootPacketHeader::kSize));
}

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

bool BootEraseFlash(CHid& hid, ReportBuffer& recv, const std::atomic<std::uint32_t>& idle,
                    std::uint32_t address, std::uint32_t length) {
    const std::uint32_t regionLength = (length + (kEraseUnit - 1)) & ~(kEraseUnit - 1);
    hid.DropPendingReports();
    // Each pause runs from the moment its request went to the channel.
    PauseClock::time_point sent = PauseClock::now();
    SendBootPacket(hid, nullptr, 0, address, regionLength, BOOT_CMD_ERASE, 0);
    const PauseDeadline busyLimit(kEraseBusyLimitMs);
    PauseUntil(sent, kErasePauseMs);
    unsigned count = 0;
    for (;;) {
        // The user's stop ends the wait at once.
        if (idle.load() == 1) return false;
        if (busyLimit.Passed()) {
            TRACE_DLG("erase still busy after %u ms\n", kEraseBusyLimitMs);
            return false;
        }
        if (ReadIntoRecvBuffer(hid, recv)) {
            DumpRecvBuffer(recv, nullptr);
            const BootAnswer answer = ClassifyBootResponse(recv, BOOT_CMD_ERASE);
            if (answer == BootAnswer::Answered) {
                TRACE_DLG("count=%d\n", count);
                return true;
            }
            if (answer == BootAnswer::Busy) {
                count = 0;
                TRACE_DLG("BOOT is busy!\n");
            }
        }
        sent = PauseClock::now();
        SendBootPacket(hid, nullptr, 0, address, regionLength, BOOT_CMD_ERASE, 0);
        PauseUntil(sent, kErasePauseMs);
        ++count;
        TRACE_DLG("count=%d\n", count);
        if (count >= kEraseSilentCycles) {
            TRACE_DLG("count=%d\n", count);
            return false;
        }
    }
}

bool BootWriteFlash(CHid& hid, ReportBuffer& recv, std::uint32_t mcuAddressBit,
                    const std::uint8_t* data, std::uint32_t address, std::uint32_t len,
                    std::uint32_t total_len, bool image) {
    address |= mcuAddressBit;
    const std::uint16_t cmd = image ? BOOT_CMD_WRITE_IMAGE : BOOT_CMD_WRITE_BLOCK;
    hid.DropPendingReports();
    // The first pause runs from the moment the request went to the channel, so
    // sending it counts inside the pause; each later one from the read before it.
    PauseClock::time_point pauseFrom = PauseClock::now();
    SendBootPacket(hid, data, len, address, total_len, cmd, 0);
    for (unsigned cycle = 0; cycle < kWriteCycles; ++cycle) {
        PauseUntil(pauseFrom, kPollPauseMs);
        const bool got = ReadIntoRecvBuffer(hid, recv);
        pauseFrom = PauseClock::now();
        if (!got) continue;
        const BootAnswer answer = ClassifyBootResponse(recv, cmd);
        if (answer == BootAnswer::Answered) return true;
        if (answer != BootAnswer::NotBootResponse) {
            const BootPacketHeader response = ResponseHeader(recv);
            TraceUnexpectedResponse(response);
            TRACE_DLG("cmd:%x %x cmd_params:%x %x\n", response.cmd, 0, response.cmd_params, cmd);
        }
        DumpRecvBuffer(recv, nullptr);
    }
    LogLine("[Write error]address=0x%x len=0x%x\n", address, len);
    TRACE_DLG(
        "-------------------------------------------BootWriteFlash 0x%x len 0x%x "
        "----------------------------------- error\r\n",
        address, len);
    return false;
}

bool BootSetVersion(CHid& hid, ReportBuffer& recv, std::uint32_t mcuAddressBit,
                    std::uint32_t versionAddress, std::uint32_t version) {
    std::array<std::uint8_t, 4> word{};
    korvex::WriteU32Le(word, 0, version);
    return BootWriteFlash(hid, recv, mcuAddressBit, word.data(), versionAddress, 4, 4, false);
}

bool BootResetGamepad(CHid& hid, ReportBuffer& recv) {
    hid.DropPendingReports();
    SendBootPacket(hid, nullptr, 0, 0, 0, BOOT_CMD_RESET, 0);
    if (!ReadIntoRecvBuffer(hid, recv)) return false;
    const BootAnswer answer = ClassifyBootResponse(recv, BOOT_CMD_RESET);
    if (answer == BootAnswer::NotBootResponse) return false;
    if (answer == BootAnswer::Answered) return true;
    TraceUnexpectedResponse(ResponseHeader(recv));
    DumpRecvBuffer(recv, nullptr);
    return false;
}
