// What the command line writes of a text it did not make: a pad's path, a
// package's file name, the reasons that quote them. Such a text may hold any
// byte, and must neither break the line or the JSON document it is put in nor
// drive the terminal it is shown on, nor show there as another text.

#include <algorithm>
#include <cstdint>
#include <iterator>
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

// Unicode's format characters (general category Cf, as of Unicode 15.1). They
// show nothing, so that a name holding one looks like another; the
// bidirectional controls among them (U+202A-U+202E, U+2066-U+2069) reorder
// what follows them on the line, the rest of the line included.
struct CodePointRange {
    char32_t first;
    char32_t last;
};
constexpr CodePointRange kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsFormat(char32_t codePoint) {
    // The first range that does not end before the code point.
    const auto* range =
        std::partition_point(std::begin(kFormatCharacters), std::end(kFormatCharacters),
                             [codePoint](const CodePointRange& r) { return r.last < codePoint; });
    return range != std::end(kFormatCharacters) && range->first <= codePoint;
}

// What a line or a JSON string never holds as it is.
bool IsEscaped(char32_t codePoint) {
    return IsControl(codePoint) || IsFormat(codePoint);
}

// JSON's escape of a code point: \uXXXX, beyond U+FFFF its surrogate pair.
std::string JsonEscape(char32_t codePoint) {
    if (codePoint <= 0xFFFF) return FormatText("\\u%04x", static_cast<unsigned>(codePoint));
    const char32_t offset = codePoint - 0x10000;
    return FormatText("\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (offset >> 10)),
                      static_cast<unsigned>(0xDC00 + (offset & 0x3FF)));
}

}  // namespace

std::string LineText(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<Utf8Char> next = Utf8At(text, at);
        const std::size_t length = next ? next->length : 1;
        if (next && !IsEscaped(next->codePoint)) {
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
        else if (IsEscaped(next->codePoint))
            quoted += JsonEscape(next->codePoint);
        else
            quoted.append(text, at, next->length);
        at += next->length;
    }
    return quoted + "\"";
}

}  // namespace korvex::cli
