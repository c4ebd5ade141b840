/*
 * Builds the text from the low 16 bits, then adds an optional beta suffix: 0x000300C8 gives "2.00
 * beta3" by default.
 */
#include "support/VersionText.h"

#include "support/Trace.h"

std::string FormatVersionWord(std::uint32_t versionWord, VersionFormat format) {
    const double number = static_cast<double>(static_cast<float>(versionWord & 0xFFFF) / 100.0f);
    std::string text = FormatText("%.*f", format.decimals, number);
    switch (format.beta) {
        case BetaShown::WhenSet:
            // Keeps all 16 beta bits: 0x01020000 shows beta258 here, but beta2 under
            // AlwaysLowByte.
            if (const unsigned beta = versionWord >> 16; beta != 0)
                text += FormatText(" beta%u", beta);
            break;
        case BetaShown::AlwaysLowByte:
            text += FormatText(" beta%u", (versionWord >> 16) & 0xFF);
            break;
        case BetaShown::Never:
            break;
    }
    return text;
}
