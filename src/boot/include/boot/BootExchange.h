#pragma once

// The one place that pairs the bootloader's answers with the requests they
// answer. An answer names only the command it answers, with no sequence
// number, so the exchange counts for each command the answers the pad still
// owes: one per request sent, less those read. An answer is taken for the
// request in flight only when every other request of its command that could
// still be answered is the same request sent again (a re-send); a different
// request of a command that is still owed answers waits for them, and counts
// those that have not come within a whole poll as lost, which the resends of
// the commands exist for. An answer that no request owes shows that the pad
// answers more than it is asked, or that an answer counted lost came after all;
// once one of its command has been taken for done, nothing taken since can be
// trusted, and the exchange fails from then on.
// One exchange at a time, as on the channel itself.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "boot/BootPacket.h"
#include "support/Result.h"

class CHid;

class BootExchange {
public:
    // What one read brought, seen from the request in flight.
    enum class Reading {
        Nothing,          // no report within the read time-out, or a read error
        NotBootResponse,  // a report without the bootloader's 00 05
        Other,            // an answer owed to another command, or one nobody owes
        Done,             // status 0 for the command in flight
        Busy,             // status 0x0010 for the command in flight
        Refused,          // any other status for the command in flight
        Broken,           // the pad answered more often than it was asked: see Failure()
    };

    BootExchange(CHid& hid, ReportBuffer& recv) : m_Hid(hid), m_Recv(recv) {}
    BootExchange(const BootExchange&) = delete;
    BootExchange& operator=(const BootExchange&) = delete;

    CHid& Hid() { return m_Hid; }
    ReportBuffer& Recv() { return m_Recv; }

    // Sends one request. First reads what already waits, accounting for each
    // answer; then, unless the request is the one sent last sent again (byte for
    // byte, or `resend` for a short form of it), waits while answers to an earlier
    // request of its command are owed, for as long as one write may poll, and
    // counts those that did not come as lost. Fails, naming the command, when the
    // request could not be written or once the exchange is broken.
    Result Send(const BootRequest& request, bool resend = false);
    // One read with the channel's read time-out, accounted for; the report is in
    // Recv() and the header of a boot response in LastAnswer().
    Reading Read();
    // The header of the last boot response read.
    const BootPacketHeader& LastAnswer() const { return m_LastAnswer; }
    // What the last ReadReport returned: 0 or its wait code.
    std::uint32_t LastReadCode() const { return m_LastReadCode; }
    // The answer that no request owed; only after a Broken reading or Send.
    Result Failure() const;
    // Whether such an answer came on this channel: an answer taken for done
    // since may not have been its own.
    bool Broken() const { return m_Unowed.has_value(); }
    // That answer itself, its status in `cmd`.
    const std::optional<BootPacketHeader>& UnowedAnswer() const { return m_Unowed; }
    // How many answers were counted lost on this channel.
    unsigned LostAnswers() const { return m_Lost; }
    // The command whose request went out last and has no answer of its own yet.
    std::optional<std::uint16_t> InFlight() const { return m_InFlight; }
    // Why the request in flight has no answer of its own, for `context`: that
    // none came `tries` ("in 100 reads"), with the command sent and the last
    // answer to another that came meanwhile (its command and status).
    Result Unanswered(const std::string& context, const std::string& tries) const;
    // The request in flight was answered with another status: `context`, the
    // command sent and the status answered.
    Result Refused(const std::string& context) const;

private:
    void ForgetOnNewChannel();
    // Books the report in the receive buffer against the answers owed.
    Reading Account();

    CHid& m_Hid;
    ReportBuffer& m_Recv;
    std::uint64_t m_Generation = 0;
    std::map<std::uint16_t, unsigned> m_Owed;
    std::set<std::uint16_t> m_TakenDone;
    unsigned m_Lost = 0;
    std::optional<BootRequest> m_LastRequest;
    std::optional<std::uint16_t> m_InFlight;
    BootPacketHeader m_LastAnswer;
    std::uint32_t m_LastReadCode = 0;
    // The last answer in the window of the request in flight that was not its own.
    std::optional<BootPacketHeader> m_LastOther;
    std::optional<BootPacketHeader> m_Unowed;
};
