#pragma once

// Success, or why not: what kind of failure, what failed in words with the
// numbers that matter, each layer putting its own context in front ("erase
// 0x01020000+0x8000: the pad answered status 0x0003"), and the status word a
// pad answered when one came. The kind is what callers decide on; the words
// are for the user and the log.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

enum class ResultKind : std::uint8_t {
    Ok,
    // A report could not be written to a pad that is still there.
    WriteFailed,
    // A read failed with an error: neither a report nor a time-out.
    ReadFailed,
    // The answer owed did not come in time, or the pad kept answering busy.
    TimedOut,
    // The pad was unplugged or its channel closed, whichever step noticed it.
    PadGone,
    // The pad does not take the request: it answered another status, or its
    // row says it takes no such request.
    Refused,
    // A request or an answer that does not fit where the exchange stands: an
    // answer nobody was owed, one that is not of the protocol, a frame the
    // run was not asked for.
    OutOfStep,
    // The user's stop ended the command.
    Stopped,
};

class Result {
public:
    Result() = default;
    static Result Fail(ResultKind kind, std::string reason,
                       std::optional<std::uint32_t> padStatus = {}) {
        Result result;
        // A failure always has a kind that says so.
        result.m_Kind = kind == ResultKind::Ok ? ResultKind::OutOfStep : kind;
        result.m_Reason = std::move(reason);
        result.m_PadStatus = padStatus;
        return result;
    }

    bool Ok() const { return m_Kind == ResultKind::Ok; }
    explicit operator bool() const { return Ok(); }
    ResultKind Kind() const { return m_Kind; }
    const std::string& Reason() const { return m_Reason; }
    std::optional<std::uint32_t> PadStatus() const { return m_PadStatus; }

    // The same failure seen from the layer above: "context: reason".
    Result Within(const std::string& context) const {
        if (Ok()) return *this;
        return Fail(m_Kind, context + ": " + m_Reason, m_PadStatus);
    }
    // The same failure, its words and status kept, as another kind.
    Result As(ResultKind kind) const {
        if (Ok()) return *this;
        return Fail(kind, m_Reason, m_PadStatus);
    }

private:
    ResultKind m_Kind = ResultKind::Ok;
    std::string m_Reason;
    std::optional<std::uint32_t> m_PadStatus;
};
