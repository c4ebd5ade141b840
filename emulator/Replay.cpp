/*
 * Plays the pad's side of a recorded exchange. Parsing turns one JSON object per line into steps,
 * a written report with the reads that followed it on the same interface, and a recording of
 * several interfaces can be split into one per interface. ReplayFirmware then walks the steps with
 * next_ as its position: an incoming report that matches yields the recorded answers, and one that
 * does not ends the replay with a fault and makes the pad leave.
 */
#include "Replay.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace pademu {

namespace {

// The value of "key" in one line of our own flat JSON: a string or a number
// (with `string_only`, a string).
std::optional<std::string> Field(const std::string& line, const std::string& key,
                                 bool string_only = false) {
    // The quotes are part of the search, so a key "id" does not match inside "vid".
    const std::string quoted = "\"" + key + "\"";
    std::size_t at = line.find(quoted);
    if (at == std::string::npos) return std::nullopt;
    at = line.find_first_not_of(" \t", at + quoted.size());
    if (at == std::string::npos || line[at] != ':') return std::nullopt;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos) return std::nullopt;
    if (line[at] == '"') {
        // Escapes as the recorder writes them: \" \\ and \u00XX.
        std::string value;
        for (std::size_t i = at + 1; i < line.size(); ++i) {
            if (line[i] == '"') return value;
            if (line[i] != '\\') {
                value += line[i];
                continue;
            }
            // Steps to the escaped character; a line that ends in a backslash has no value.
            if (++i == line.size()) return std::nullopt;
            if (line[i] == 'u') {
                if (i + 4 >= line.size()) return std::nullopt;
                const std::string digits = line.substr(i + 1, 4);
                // Checked first because stoul would take a sign, blanks or a 0x prefix, and throws
                // when it finds no digits.
                if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return std::nullopt;
                const unsigned long code = std::stoul(digits, nullptr, 16);
                if (code > 0x7F) return std::nullopt;
                value += static_cast<char>(code);
                i += 4;
            } else {
                value += line[i];
            }
        }
        return std::nullopt;
    }
    if (string_only) return std::nullopt;
    // An unquoted value runs to the next comma, brace or blank and is returned as raw text: 12}
    // gives 12.
    const std::size_t end = line.find_first_of(",} \t", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Two digits make one byte, in either case: 0aFF gives 0A FF. Empty text succeeds with no bytes,
// so callers that need some must check. After a bad digit, bytes holds the part before it.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // The casts matter: isxdigit is undefined for negative values, which a plain char above 7F
        // can be.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// The ID is written high digits first, so 6b3e becomes 0x6B3E. The length check ensures that both
// bytes exist, and id is untouched on failure.
bool ParseId(const std::optional<std::string>& text, std::uint16_t& id) {
    std::vector<std::uint8_t> bytes;
    if (!text || text->size() != 4 || !ParseHex(*text, bytes)) return false;
    id = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
}

std::string Byte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

}  // namespace

// Stops at the first bad line and names it in error; recording then holds the steps read up to
// there.
bool ParseRecording(const std::string& text, Recording& recording, std::string& error) {
    recording.steps.clear();
    std::istringstream lines(text);
    std::string line;
    unsigned number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // Blank lines are skipped but counted, so the numbers in messages match the file. The \r
        // covers files with Windows line ends.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        std::uint16_t vendor_id = 0;
        std::uint16_t product_id = 0;
        if (!ParseId(Field(line, "vid"), vendor_id) || !ParseId(Field(line, "pid"), product_id)) {
            error = where + "vid and pid must be four hex digits";
            return false;
        }
        const std::optional<std::string> direction = Field(line, "dir");
        if (!direction || (*direction != "write" && *direction != "read")) {
            error = where + "dir must be \"write\" or \"read\"";
            return false;
        }
        std::vector<std::uint8_t> report;
        const std::optional<std::string> hex = Field(line, "report");
        if (!hex || !ParseHex(*hex, report) || report.empty() || report.size() > 256) {
            error = where + "report must be 1 to 256 bytes in hex";
            return false;
        }
        std::string iface;
        // Tells a missing iface, which leaves the name empty, from one that is present but not a
        // string, which is an error.
        if (line.find("\"iface\"") != std::string::npos) {
            const std::optional<std::string> value = Field(line, "iface", true);
            if (!value) {
                error = where + "iface must be a string";
                return false;
            }
            iface = *value;
        }
        // A write opens a new step with no answers yet. Its line number is kept for the message
        // Handle gives on a mismatch.
        if (*direction == "write") {
            recording.steps.push_back(
                {vendor_id, product_id, std::move(report), {}, number, std::move(iface)});
            continue;
        }
        // Read after the last write to the same interface: pads of one run take turns.
        for (auto step = recording.steps.rbegin(); step != recording.steps.rend(); ++step) {
            // Searched from the end: after a write on A and then one on B, a read on A goes to A's
            // write although B's is newer.
            if (step->iface != iface) continue;
            step->answers.push_back(std::move(report));
            break;
        }
        // A report read before the tool wrote anything answered nothing: dropped.
    }
    if (recording.steps.empty()) {
        error = "the recording holds no written report";
        return false;
    }
    return true;
}

// The recordings come out in the order in which their interfaces first appear, and steps keep
// their order within each.
std::vector<Recording> SplitByInterface(const Recording& recording) {
    std::vector<Recording> split;
    std::vector<std::string> interfaces;
    for (const ReplayStep& step : recording.steps) {
        const auto known = std::find(interfaces.begin(), interfaces.end(), step.iface);
        // Taken before the push_back, which may invalidate known. For a new interface it equals
        // the old number of interfaces, which is the index of the recording added below.
        const auto index = static_cast<std::size_t>(known - interfaces.begin());
        if (known == interfaces.end()) {
            interfaces.push_back(step.iface);
            split.emplace_back();
        }
        split[index].steps.push_back(step);
    }
    return split;
}

bool ReadRecording(const std::string& path, Recording& recording, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    // An empty file leaves text empty, and ParseRecording then reports that there is no written
    // report.
    text << file.rdbuf();
    if (!ParseRecording(text.str(), recording, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Index of the first step from next_ on that has an answer, or the number of steps when none is
// left.
std::size_t ReplayFirmware::NextAnswered() const {
    std::size_t index = next_;
    while (index < recording_->steps.size() && recording_->steps[index].answers.empty()) ++index;
    return index;
}

// Trailing steps without answers need not have been requested for the replay to be complete.
bool ReplayFirmware::Complete() const {
    return !mismatched_ && NextAnswered() == recording_->steps.size();
}

// Matches a report against the steps from next_ up to and including the next answered one. With
// next_ at 3 and steps 3 and 4 unanswered, the report may be step 3, 4 or 5, but not 6: an
// answered request cannot be skipped. After a mismatch, further reports are ignored.
void ReplayFirmware::Handle(const std::vector<std::uint8_t>& report, Reaction& reaction) {
    if (mismatched_) return;
    const std::vector<ReplayStep>& steps = recording_->steps;
    const std::size_t answered = NextAnswered();
    // Requests the pad left unanswered (the polls a tool sends after a read that
    // brought nothing) depend on timing: they may be missing or come again.
    for (std::size_t i = next_; i < steps.size() && i <= answered; ++i) {
        if (steps[i].request != report) continue;
        // Moves past the match and any unanswered steps skipped on the way to it.
        next_ = i + 1;
        reaction.reports = steps[i].answers;
        if (next_ < steps.size() && (steps[next_].vendor_id != steps[i].vendor_id ||
                                     steps[next_].product_id != steps[i].product_id)) {
            // The recorded pad came back under other ids, as after a reset.
            reaction.leave = true;
            reaction.come_back_as = std::make_pair(steps[next_].vendor_id, steps[next_].product_id);
        }
        return;
    }
    // A request the recording shows unanswered, at whatever position, is accepted without an
    // answer and without moving next_.
    for (const ReplayStep& step : steps) {
        if (step.answers.empty() && step.request == report) return;
    }
    // The pad goes, as the program does: a tool that waits for an answer must not
    // wait for ever.
    mismatched_ = true;
    reaction.leave = true;
    if (answered == steps.size()) {
        reaction.faults.push_back(
            "replay: a request after the last one; the recording ends after " +
            std::to_string(steps.size()) + " requests");
        return;
    }
    // The fault names the next answered step, counted from 1, and its line in the recording, even
    // if unanswered steps come before it.
    const ReplayStep& expected = steps[answered];
    std::string text = "replay: request " + std::to_string(answered + 1) + " of " +
                       std::to_string(steps.size()) + " (line " + std::to_string(expected.line) +
                       "): ";
    std::size_t byte = 0;
    while (byte < report.size() && byte < expected.request.size() &&
           report[byte] == expected.request[byte])
        ++byte;
    // byte is now the first difference. If one report is only the start of the other there is none
    // to show, so the sizes are given instead; they must differ, since an equal report would have
    // matched above.
    if (byte < report.size() && byte < expected.request.size()) {
        text += "byte " + std::to_string(byte) + " is " + Byte(report[byte]) +
                ", the recording has " + Byte(expected.request[byte]);
    } else {
        text += std::to_string(report.size()) + " bytes, the recording has " +
                std::to_string(expected.request.size());
    }
    reaction.faults.push_back(text);
}

}  // namespace pademu
