/*
 * Carries out the bootloader's erase, write, version and reset commands over a BootExchange. Each
 * one sends a packet, reads the answer and turns the reading into a Result that names the command
 * and its address. They differ in patience: erase repeats its request and waits through busy
 * answers, write sends once and polls for the answer, and reset reads a single time. The public
 * functions wrap these steps in OnChannel, and the version word is stored as an ordinary 4-byte
 * write.
 */
#include "boot/BootCommands.h"

#include <array>
#include <optional>
#include <string>

#include "boot/BootExchange.h"
#include "boot/BootPacket.h"
#include "device/Hid.h"
#include "support/ByteOrder.h"
#include "support/Clock.h"
#include "support/Trace.h"

namespace {

// Must stay a power of two, because the rounding in EraseFlash masks with kEraseUnit - 1.
constexpr std::uint32_t kEraseUnit = 0x8000;
constexpr std::uint32_t kErasePauseMs = 1000;
constexpr unsigned kEraseSilentCycles = 10;
// A busy answer restarts the silent count; this bounds the erase as a whole.
constexpr std::uint32_t kEraseBusyLimitMs = 60000;
constexpr std::uint32_t kPollPauseMs = 5;
// With kPollPauseMs before each read, a silent pad is given at least half a second to answer.
constexpr unsigned kWriteCycles = 100;

void DumpRecvBuffer(BootExchange& boot, const char* title) {
    TRACE_DUMP_DLG(title, boot.Recv().data(), static_cast<std::uint16_t>(boot.Recv().size()));
}

// In an answer, cmd holds the status and cmd_params the command being answered, as the message in
// ResetGamepad spells out.
void TraceUnexpectedResponse(const BootPacketHeader& response) {
    TRACE_DLG(
        "-------------------------------------------header_ptr cmd 0x%x cmd_params 0x%x "
        "----------------------------------- error\r\n",
        response.cmd, response.cmd_params);
}

// Sends the erase request and reads once per round. Done, a refusal, a broken exchange or a failed
// send ends it; after any other reading the same request goes out again. The stop flag and the
// overall time limit are checked before each read.
Result EraseFlash(BootExchange& boot, const std::atomic<UpdateRun>& run, std::uint32_t address,
                  std::uint32_t length) {
    // Rounds up to whole erase units: 0x8001 becomes 0x10000, while 0x8000 and 0 stay as they are.
    // A length above 0xFFFF8000 would wrap to 0.
    const std::uint32_t regionLength = (length + (kEraseUnit - 1)) & ~(kEraseUnit - 1);
    const std::string context = FormatText("erase 0x%08x+0x%x", address, regionLength);
    const BootRequest request =
        BuildBootPacket(nullptr, 0, address, regionLength, BOOT_CMD_ERASE, 0);
    // Each pause runs from the moment its request went to the channel.
    PauseClock::time_point sent = PauseClock::now();
    if (Result first = boot.Send(request); !first) return first.Within(context);
    // Starts once and is not renewed by busy answers, unlike the silent count.
    const PauseDeadline busyLimit(kEraseBusyLimitMs);
    PauseUntil(sent, kErasePauseMs);
    unsigned count = 0;
    for (;;) {
        // The user's stop ends the wait at once.
        if (run.load() == UpdateRun::Idle)
            return Result::Fail(ResultKind::Stopped, context + ": stopped");
        if (busyLimit.Passed()) {
            TRACE_DLG("erase still busy after %u ms\n", kEraseBusyLimitMs);
            return Result::Fail(ResultKind::TimedOut,
                                FormatText("%s: the pad still answered busy after %u ms",
                                           context.c_str(), kEraseBusyLimitMs),
                                BOOT_STATUS_BUSY);
        }
        const BootExchange::Reading reading = boot.Read();
        if (reading != BootExchange::Reading::Nothing) DumpRecvBuffer(boot, nullptr);
        switch (reading) {
            case BootExchange::Reading::Done:
                TRACE_DLG("count=%d\n", count);
                return {};
            case BootExchange::Reading::Busy:
                // The count still rises to 1 at the end of this round, so nine further silent
                // rounds after a busy answer reach the limit of ten.
                count = 0;
                TRACE_DLG("BOOT is busy!\n");
                break;
            case BootExchange::Reading::Refused:
                TraceUnexpectedResponse(boot.LastAnswer());
                return boot.Refused(context);
            case BootExchange::Reading::Broken:
                return boot.Failure().Within(context);
            // Silence and an answer that is no bootloader response both count as a silent round.
            default:
                break;
        }
        sent = PauseClock::now();
        if (Result again = boot.Send(request); !again) return again.Within(context);
        PauseUntil(sent, kErasePauseMs);
        ++count;
        TRACE_DLG("count=%d\n", count);
        if (count >= kEraseSilentCycles) {
            TRACE_DLG("count=%d\n", count);
            return boot.Unanswered(context, FormatText("to %u requests", kEraseSilentCycles));
        }
    }
}

// Sends the block once and then only reads, up to kWriteCycles times; the data is never repeated.
// Silence and foreign reports each use up a read, while Done, Refused, Busy or Broken settles the
// result at once.
Result WriteFlash(BootExchange& boot, std::uint32_t mcuAddressBit, const std::uint8_t* data,
                  std::uint32_t address, std::uint32_t len, std::uint32_t total_len, bool image) {
    // The bit is merged before the packet and the messages are built, so logged addresses include
    // it.
    address |= mcuAddressBit;
    const std::string context = FormatText("write 0x%08x+0x%x", address, len);
    const std::uint16_t cmd = image ? BOOT_CMD_WRITE_IMAGE : BOOT_CMD_WRITE_BLOCK;
    // Failures inside the write go through here, so the log names the address and length whatever
    // the cause; the Result passes unchanged.
    const auto failed = [&](Result why) {
        LogLine("[Write error]address=0x%x len=0x%x\n", address, len);
        return why;
    };
    // The first pause runs from the moment the request went to the channel, so
    // sending it counts inside the pause; each later one from the read before it.
    PauseClock::time_point pauseFrom = PauseClock::now();
    if (Result request = boot.Send(BuildBootPacket(data, len, address, total_len, cmd, 0));
        !request)
        return failed(request.Within(context));
    for (unsigned cycle = 0; cycle < kWriteCycles; ++cycle) {
        PauseUntil(pauseFrom, kPollPauseMs);
        const BootExchange::Reading reading = boot.Read();
        pauseFrom = PauseClock::now();
        switch (reading) {
            case BootExchange::Reading::Nothing:
                continue;
            case BootExchange::Reading::Done:
                return {};
            case BootExchange::Reading::Broken:
                return failed(boot.Failure().Within(context));
            // Traced below, then reading goes on: a report of another kind says nothing about this
            // write.
            case BootExchange::Reading::NotBootResponse:
                break;
            default: {
                const BootPacketHeader& response = boot.LastAnswer();
                TraceUnexpectedResponse(response);
                TRACE_DLG("cmd:%x %x cmd_params:%x %x\n", response.cmd, 0, response.cmd_params,
                          cmd);
                break;
            }
        }
        DumpRecvBuffer(boot, nullptr);
        // The pad said no to this very command: no later answer may stand for it.
        if (reading == BootExchange::Reading::Refused || reading == BootExchange::Reading::Busy)
            return failed(boot.Refused(context));
    }
    LogLine("[Write error]address=0x%x len=0x%x\n", address, len);
    TRACE_DLG(
        "-------------------------------------------BootWriteFlash 0x%x len 0x%x "
        "----------------------------------- error\r\n",
        address, len);
    // Silence from a pad that was unplugged must not be reported as a pad that failed to answer.
    if (boot.Hid().ChannelDisconnected())
        return Result::Fail(ResultKind::PadGone, context + ": the pad has gone");
    return boot.Unanswered(context, FormatText("in %u reads", kWriteCycles));
}

// One request and one read, with no retry: silence is reported as TimedOut straight away, and it
// is up to the caller what that means after a reset.
Result ResetGamepad(BootExchange& boot) {
    if (Result request = boot.Send(BuildBootPacket(nullptr, 0, 0, 0, BOOT_CMD_RESET, 0)); !request)
        return request.Within("reset");
    switch (boot.Read()) {
        case BootExchange::Reading::Nothing:
            return Result::Fail(ResultKind::TimedOut, "reset: no answer");
        case BootExchange::Reading::NotBootResponse:
            return Result::Fail(ResultKind::OutOfStep,
                                "reset: the answer was not a bootloader response");
        case BootExchange::Reading::Done:
            return {};
        case BootExchange::Reading::Broken:
            return boot.Failure().Within("reset");
        // Leaves Refused and Busy, which both end as Refused with the pad's status attached.
        default:
            break;
    }
    const BootPacketHeader response = boot.LastAnswer();
    TraceUnexpectedResponse(response);
    DumpRecvBuffer(boot, nullptr);
    return Result::Fail(ResultKind::Refused,
                        FormatText("reset: the pad answered status 0x%04x for command 0x%x",
                                   unsigned{response.cmd}, unsigned{response.cmd_params}),
                        response.cmd);
}

}  // namespace

// Each command's failure goes out through OnChannel: a pad that went away
// mid-command reports as gone, not as the silence or the write it left behind.
Result BootEraseFlash(BootExchange& boot, const std::atomic<UpdateRun>& run, std::uint32_t address,
                      std::uint32_t length) {
    return OnChannel(boot.Hid(), EraseFlash(boot, run, address, length));
}

Result BootWriteFlash(BootExchange& boot, std::uint32_t mcuAddressBit, const std::uint8_t* data,
                      std::uint32_t address, std::uint32_t len, std::uint32_t total_len,
                      bool image) {
    return OnChannel(boot.Hid(),
                     WriteFlash(boot, mcuAddressBit, data, address, len, total_len, image));
}

Result BootResetGamepad(BootExchange& boot) {
    return OnChannel(boot.Hid(), ResetGamepad(boot));
}

Result BootSetVersion(BootExchange& boot, std::uint32_t mcuAddressBit, std::uint32_t versionAddress,
                      std::uint32_t version) {
    // The word is stored low byte first: version 0x01020304 goes out as 04 03 02 01.
    std::array<std::uint8_t, 4> word{};
    korvex::WriteU32Le(word, 0, version);
    // Written as a plain block, not as image data, and with length and total both 4, since the
    // word is a complete transfer of its own. It gets the same address bit, polling and lost-pad
    // handling as other writes.
    return BootWriteFlash(boot, mcuAddressBit, word.data(), versionAddress, 4, 4, false)
        .Within(FormatText("version word 0x%08x", version));
}
