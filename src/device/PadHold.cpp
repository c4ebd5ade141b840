/*
 * Hashes a place with 64-bit FNV-1a into sixteen hex digits.
 */
#include "device/PadHold.h"

#include <cstdio>

std::string PadHoldName(const std::string& place) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : place) {
        // Unsigned first: a negative char would sign-extend into the high bits.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}
