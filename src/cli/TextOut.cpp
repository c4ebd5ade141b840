// What the command line writes of a text it did not make: a pad's path, a
// package's file name, the reasons that quote them. Such a text may hold any
// byte, and must neither break the line or the JSON document it is put in nor
// drive the terminal it is shown on.

#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/Commands.h"
#include "support/Trace.h"

namespace korvex::cli {

namespace {

// The code point of the well-formed UTF-8 sequence at `text[at]`, and its
// length; none for a byte that starts no such sequence (a stray continuation
// byte, an overlong form, a surrogate, a value past U+10FFFF, a cut sequence).
struct Utf8Char {
    char32_t codePoint = 0;
    std::size_t length = 0;
};
std::optional<Utf8Char> Utf8At(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return Utf8Char{lead, 1};
    std::size_t length = 0;
    // The second byte's range, which rules out overlong forms and surrogates.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return Utf8Char{codePoint, length};
}

// C0, DEL and C1: a terminal takes them for commands, a line's reader for its
// end or a field's.
bool IsControl(char32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

}  // namespace

std::string LineText(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<Utf8Char> next = Utf8At(text, at);
        const std::size_t length = next ? next->length : 1;
        if (next && !IsControl(next->codePoint)) {
            line.append(text, at, length);
        } else {
            for (std::size_t i = 0; i < length; ++i)
                line += FormatText("\\x%02x", static_cast<unsigned char>(text[at + i]));
        }
        at += length;
    }
    return line;
}

std::string LinesText(const std::string& text) {
    std::string lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines += LineText(text.substr(start, end - start)) + '\n';
    return lines + LineText(text.substr(start));
}

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<Utf8Char> next = Utf8At(text, at);
        if (!next) {
            // Not text: the one character that says so, never a character the
            // byte might have meant in some other encoding.
            quoted += "\\ufffd";
            ++at;
            continue;
        }
        if (next->codePoint == '"' || next->codePoint == '\\')
            quoted += std::string("\\") + static_cast<char>(next->codePoint);
        else if (IsControl(next->codePoint))
            quoted += FormatText("\\u%04x", static_cast<unsigned>(next->codePoint));
        else
            quoted.append(text, at, next->length);
        at += next->length;
    }
    return quoted + "\"";
}

}  // namespace korvex::cli
