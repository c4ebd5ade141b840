#pragma once

// One application-mode run as the frames it may take and send. The pad leads
// the transfer and its frames carry no sequence number, so what a frame means
// depends on where the run stands: a start answer leads to the one choice of
// a run, a data request to the next block or the end command, and any frame
// that does not fit the phase is ignored and said why. Every frame the run
// sends goes through here, so that a block counts as sent only once its write
// went through. The update flow reads the reports, asks the user, reads the
// package and drives this; the session does neither.

#include <cstdint>
#include <span>
#include <string>

#include "support/Result.h"

class CHid;

enum class AppPhase : std::uint8_t {
    // No run: only a version answer means something (the version query).
    Idle,
    // The start request went out; the start answer leads to the choice.
    AwaitingStart,
    // The start answer came: the user chooses; nothing is sent meanwhile.
    Choosing,
    // The firmware description went out; the first data request opens the stream.
    Announced,
    // Blocks are being sent.
    Sending,
    // Every block went out; the next data request gets the end command.
    AllSent,
    // The end command went out: the pad took the image, unless it answers the
    // end with its failure frame.
    Ended,
    // The run ended otherwise (a failure, a refusal, a stop): no frame means anything more.
    Over,
};

// What one report from the pad asks of the run.
enum class AppCall : std::uint8_t {
    // Nothing: not an application frame, or a frame that does not fit the phase (`ignored`).
    None,
    // The start answer: the run's one choice of a package, then Announce or End.
    Choose,
    // The start answer of a pad that takes no firmware in application mode; the run is over.
    NeedBootMode,
    // A data request: SendBlock with the image's `length` bytes from `offset`.
    SendBlock,
    // The data request after the last block: SendEnd.
    SendEnd,
    // A data request before the start answer: a pad still inside an earlier transfer; over.
    EarlyData,
    // The pad reports that the update failed; over.
    PadFailed,
    // The pad's version word: `version`.
    Version,
};

struct AppDecision {
    AppCall call = AppCall::None;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t version = 0;
    // Why the frame was ignored, with what the run had sent; empty otherwise.
    std::string ignored;
};

class AppSession {
public:
    // The session writes through `hid`, which must outlive it.
    explicit AppSession(CHid& hid) : m_Hid(hid) {}

    // Sends the start request: from Idle to AwaitingStart; fails (and is over) when it was not
    // written. Each send fails with its frame's kind (WriteFailed, PadGone), a call out of its
    // phase with OutOfStep.
    Result Start();
    // What the report in `buffer` (a read's 64 bytes) asks of the run in its phase; moves the
    // phase along for the start answer and for the frames that end the run.
    AppDecision Take(std::span<const std::uint8_t, 64> buffer);
    // After a Choose: announces the confirmed image (version, address, length) to the pad. From
    // Choosing to Announced once written; fails (and is over) otherwise or in another phase.
    Result Announce(std::uint32_t version, std::uint32_t desAddress, std::uint32_t desLen);
    // After a SendBlock decision: sends `block`, which must be the bytes it asked for. Counted
    // as sent, and the phase moved on, only once written; fails (and is over) otherwise.
    Result SendBlock(std::span<const std::uint8_t> block);
    // After a SendEnd decision: sends the end command; Ended once written, over otherwise.
    Result SendEnd();
    // The run ended for a reason of its own (a stop, a cancelled choice, a failure above).
    void End() { MoveTo(AppPhase::Over); }

    AppPhase Phase() const { return m_Phase; }
    // The furthest phase the run reached before it was over.
    AppPhase Reached() const { return m_Reached; }
    // Image bytes the pad was sent, and the image's length once announced.
    std::uint32_t BytesSent() const { return m_Sent; }
    std::uint32_t ImageLength() const { return m_Length; }

private:
    AppDecision Ignore(const char* what) const;
    AppDecision NextBlock() const;
    // Ends the run with a failure of `kind`; PadGone once the channel has gone.
    Result Over(ResultKind kind, std::string reason);

    CHid& m_Hid;
    void MoveTo(AppPhase phase);

    AppPhase m_Phase = AppPhase::Idle;
    AppPhase m_Reached = AppPhase::Idle;
    std::uint32_t m_Length = 0;
    std::uint32_t m_Sent = 0;
};

const char* AppPhaseName(AppPhase phase);
