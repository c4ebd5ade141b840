/*
 * Turns a pad's recorded traffic into text, one line per entry, so that a run can be read
 * afterwards. FormatTranscript puts the time since the caller's origin and the direction first,
 * then the length and bytes that HexBytes renders, then the note. Neither function keeps state.
 */
#include "Transcript.h"

#include <cstdio>

namespace pademu {

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    // Folding starts from the end, so zeros between other bytes stay visible: 01 00 02 00 00
    // becomes "01 00 02 (2 x 00)". Input of zeros alone gives just the count, and empty input an
    // empty string.
    std::size_t shown = bytes.size();
    while (shown > 0 && bytes[shown - 1] == 0) --shown;
    std::string text;
    char hex[4];
    for (std::size_t i = 0; i < shown; ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += hex;
    }
    if (shown < bytes.size()) {
        // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) on a
        // chain of string additions.
        if (shown != 0) text += ' ';
        text += '(';
        text += std::to_string(bytes.size() - shown);
        text += " x 00)";
    }
    return text;
}

std::string FormatTranscript(const std::vector<TranscriptEntry>& entries,
                             std::chrono::steady_clock::time_point origin) {
    std::string text;
    char head[64];
    for (const TranscriptEntry& entry : entries) {
        const double ms = std::chrono::duration<double, std::milli>(entry.time - origin).count();
        const char* direction = entry.direction == Direction::kToPad     ? "tool->pad"
                                : entry.direction == Direction::kFromPad ? "pad->tool"
                                                                         : "event    ";
        std::snprintf(head, sizeof head, "%10.3f ms  %s  ", ms, direction);
        text += head;
        // An event carries no datagram, so its note follows the direction directly.
        if (entry.direction != Direction::kEvent) {
            text += '[';
            text += std::to_string(entry.bytes.size());
            text += "] ";
            text += HexBytes(entry.bytes);
            if (!entry.note.empty()) text += "  ; ";
        }
        text += entry.note;
        text += '\n';
    }
    return text;
}

}  // namespace pademu
