#include "boot/BootExchange.h"

#include <algorithm>

#include "device/Hid.h"
#include "support/ByteOrder.h"
#include "support/Clock.h"
#include "support/Trace.h"

namespace {

// Waiting for answers owed before a request takes as long as one write may poll.
constexpr unsigned kSettleCycles = 100;
constexpr std::uint32_t kSettlePauseMs = 5;

std::uint16_t CommandOf(const BootRequest& request) {
    return korvex::ReadU16Le(request.payload, 1);
}

bool SameRequest(const BootRequest& a, const BootRequest& b) {
    return a.count == b.count && a.payload == b.payload;
}

}  // namespace

void BootExchange::ForgetOnNewChannel() {
    const std::uint64_t generation = m_Hid.ChannelGeneration();
    if (generation == m_Generation) return;
    // Answers owed on an earlier connection can never come on this one.
    m_Generation = generation;
    m_Owed.clear();
    m_TakenDone.clear();
    m_Lost = 0;
    m_LastRequest.reset();
    m_InFlight.reset();
    m_LastOther.reset();
    m_Unowed.reset();
}

BootExchange::Reading BootExchange::Account() {
    if (ClassifyBootResponse(m_Recv, 0) == BootAnswer::NotBootResponse)
        return Reading::NotBootResponse;
    const BootPacketHeader answer = BootResponseHeader(m_Recv);
    m_LastAnswer = answer;
    const std::uint16_t command = answer.cmd_params;
    unsigned& owed = m_Owed[command];
    if (owed == 0) {
        TRACE_DLG("status 0x%x for command 0x%x, which no request is owed\n", answer.cmd, command);
        if (m_TakenDone.contains(command)) {
            m_Unowed = answer;
            return Reading::Broken;
        }
        // Of a command that nothing was taken for (another pad's bit flipped,
        // say): it can have passed for no answer.
        if (m_InFlight) m_LastOther = answer;
        return Reading::Other;
    }
    --owed;
    if (!m_InFlight || command != *m_InFlight) {
        if (m_InFlight) m_LastOther = answer;
        return Reading::Other;
    }
    // Every answer still owed to this command belongs to the request in flight
    // or to the same request sent before it: whichever it answers, it says the same.
    if (answer.cmd == BOOT_STATUS_DONE) {
        m_TakenDone.insert(command);
        m_InFlight.reset();
        return Reading::Done;
    }
    return answer.cmd == BOOT_STATUS_BUSY ? Reading::Busy : Reading::Refused;
}

Result BootExchange::Failure() const {
    if (!m_Unowed)
        return Result::Fail(ResultKind::OutOfStep, "the exchange with the pad is broken");
    return Result::Fail(
        ResultKind::OutOfStep,
        FormatText("the pad answered status 0x%04x for command 0x%02x, which no request "
                   "was owed: it answers more often than it is asked, so an answer taken for "
                   "done may have been another's",
                   unsigned{m_Unowed->cmd}, unsigned{m_Unowed->cmd_params}),
        m_Unowed->cmd);
}

Result BootExchange::Unanswered(const std::string& context, const std::string& tries) const {
    const unsigned sent = m_LastRequest ? CommandOf(*m_LastRequest) : 0;
    if (!m_LastOther)
        return Result::Fail(ResultKind::TimedOut,
                            FormatText("%s: no answer %s", context.c_str(), tries.c_str()));
    return Result::Fail(ResultKind::TimedOut,
                        FormatText("%s: command 0x%02x got no answer %s; the pad answered "
                                   "status 0x%04x for command 0x%02x",
                                   context.c_str(), sent, tries.c_str(), unsigned{m_LastOther->cmd},
                                   unsigned{m_LastOther->cmd_params}),
                        m_LastOther->cmd);
}

Result BootExchange::Refused(const std::string& context) const {
    const unsigned sent = m_LastRequest ? CommandOf(*m_LastRequest) : 0;
    return Result::Fail(ResultKind::Refused,
                        FormatText("%s: command 0x%02x refused: the pad answered status 0x%04x "
                                   "for command 0x%02x",
                                   context.c_str(), sent, unsigned{m_LastAnswer.cmd},
                                   unsigned{m_LastAnswer.cmd_params}),
                        m_LastAnswer.cmd);
}

BootExchange::Reading BootExchange::Read() {
    ForgetOnNewChannel();
    m_LastReadCode = m_Hid.ReadReport(m_Recv.data(), static_cast<std::uint32_t>(m_Recv.size()));
    if (m_LastReadCode != 0) return Reading::Nothing;
    return Account();
}

Result BootExchange::Send(const BootRequest& request, bool resend) {
    ForgetOnNewChannel();
    const std::uint16_t command = CommandOf(request);
    const std::string sending = FormatText("command 0x%02x", unsigned{command});
    if (Broken()) return Failure().Within(sending);
    resend = resend || (m_LastRequest && SameRequest(*m_LastRequest, request));
    // A re-send leaves what waits to be read: it answers the same request. Before
    // another request, what waits came before it and can only be owed to an
    // earlier one.
    if (!resend) {
        bool broken = false;
        m_InFlight.reset();
        m_Hid.DropPendingReports([&](std::span<const std::uint8_t> payload) {
            std::copy_n(payload.begin(), std::min(payload.size(), m_Recv.size()), m_Recv.begin());
            if (Account() == Reading::Broken) broken = true;
        });
        if (broken) return Failure().Within(sending);
    }
    if (!resend && m_Owed[command] > 0) {
        TRACE_DLG("waiting for %u answer(s) to an earlier command 0x%x\n", m_Owed[command],
                  command);
        PauseClock::time_point pauseFrom = PauseClock::now();
        for (unsigned cycle = 0; cycle < kSettleCycles && m_Owed[command] > 0; ++cycle) {
            PauseUntil(pauseFrom, kSettlePauseMs);
            const Reading reading = Read();
            pauseFrom = PauseClock::now();
            if (reading == Reading::Broken) return Failure().Within(sending);
        }
        // Answers still owed after a whole poll are lost, which is what the
        // commands' resends are for, and the request goes out. Should one come
        // after all, the pad has answered once more than it was asked from here
        // on: that shows as an answer no request owes, unless a later answer is
        // lost as well, which no count can tell from answers that came in order.
        if (m_Owed[command] > 0) {
            TRACE_DLG("%u answer(s) to an earlier command 0x%x counted lost\n", m_Owed[command],
                      command);
            m_Lost += m_Owed[command];
            m_Owed[command] = 0;
        }
    }
    // A re-send keeps what answered its earlier copies' window.
    if (!resend) m_LastOther.reset();
    if (Result sent = SendBootRequest(m_Hid, request); !sent) return sent;
    ++m_Owed[command];
    m_LastRequest = request;
    m_InFlight = command;
    return {};
}
