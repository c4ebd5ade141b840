#pragma once

// Every report the pad received or sent, in order, with the time it crossed the socket, plus
// the pad's own events (came, left, dropped an answer) so that a failing test can be read.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pademu {

enum class Direction { kToPad, kFromPad, kEvent };

struct TranscriptEntry {
    std::chrono::steady_clock::time_point time;
    Direction direction;
    std::vector<std::uint8_t> bytes;  // the whole datagram, report-ID byte first
    std::string note;                 // for events, and for reports the pad did something odd with
};

// One line per entry: milliseconds since `origin`, direction, length and hex bytes (trailing zero
// bytes are summarised, a 65-byte report is mostly padding).
std::string FormatTranscript(const std::vector<TranscriptEntry>& entries,
                             std::chrono::steady_clock::time_point origin);

std::string HexBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace pademu
