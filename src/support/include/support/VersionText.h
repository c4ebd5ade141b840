#pragma once

// A version word as people read it: bits 0-15 the version in hundredths, bits
// 16-31 a beta number, 0 for a release.

#include <cstdint>
#include <string>

// The version word of a pad whose version address is erased: no version at
// all, whatever it would read as.
inline constexpr std::uint32_t kNoVersionWord = 0xFFFFFFFF;

enum class BetaShown {
    // " betaN" only when the beta number is not 0: titles, prompts, the command line.
    WhenSet,
    // " betaN" always, with bits 16-23 only: the information line of log.txt.
    AlwaysLowByte,
    // The version number alone.
    Never,
};

struct VersionFormat {
    int decimals = 2;
    BetaShown beta = BetaShown::WhenSet;
};

// "2.00", "2.00 beta3"; with {1, BetaShown::AlwaysLowByte}, "2.0 beta0". The
// number is the single-precision quotient the log has always printed, so 105
// shows as 1.0 with one decimal; with two decimals it always equals the exact one.
std::string FormatVersionWord(std::uint32_t versionWord, VersionFormat format = {});
