#pragma once

// Success, or why not: what failed in words with the numbers that matter, each
// layer putting its own context in front ("erase 0x01020000+0x8000: the pad
// answered status 0x0003"), and the status word a pad answered when one came.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

class Result {
public:
    Result() = default;
    static Result Fail(std::string reason, std::optional<std::uint32_t> padStatus = {}) {
        Result result;
        result.m_Failed = true;
        result.m_Reason = std::move(reason);
        result.m_PadStatus = padStatus;
        return result;
    }

    bool Ok() const { return !m_Failed; }
    explicit operator bool() const { return !m_Failed; }
    const std::string& Reason() const { return m_Reason; }
    std::optional<std::uint32_t> PadStatus() const { return m_PadStatus; }

    // The same failure seen from the layer above: "context: reason".
    Result Within(const std::string& context) const {
        if (!m_Failed) return *this;
        return Fail(context + ": " + m_Reason, m_PadStatus);
    }

private:
    bool m_Failed = false;
    std::string m_Reason;
    std::optional<std::uint32_t> m_PadStatus;
};
