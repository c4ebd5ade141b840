#pragma once

// Little-endian access to report and package bytes. The emulator keeps its own helpers on
// purpose: it is the peer that checks the tool's bytes, so it must not share the tool's encoders.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace pademu {

template <std::size_t Offset, std::size_t N>
constexpr std::uint16_t ReadU16Le(const std::array<std::uint8_t, N>& bytes) {
    static_assert(Offset + 2 <= N, "read past the end of the buffer");
    return static_cast<std::uint16_t>(bytes[Offset] | (bytes[Offset + 1] << 8));
}

template <std::size_t Offset, std::size_t N>
constexpr std::uint32_t ReadU32Le(const std::array<std::uint8_t, N>& bytes) {
    static_assert(Offset + 4 <= N, "read past the end of the buffer");
    return static_cast<std::uint32_t>(bytes[Offset]) |
           (static_cast<std::uint32_t>(bytes[Offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[Offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[Offset + 3]) << 24);
}

template <std::size_t Offset, std::size_t N>
constexpr void WriteU16Le(std::array<std::uint8_t, N>& bytes, std::uint16_t value) {
    static_assert(Offset + 2 <= N, "write past the end of the buffer");
    bytes[Offset] = static_cast<std::uint8_t>(value);
    bytes[Offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

template <std::size_t Offset, std::size_t N>
constexpr void WriteU32Le(std::array<std::uint8_t, N>& bytes, std::uint32_t value) {
    static_assert(Offset + 4 <= N, "write past the end of the buffer");
    bytes[Offset] = static_cast<std::uint8_t>(value);
    bytes[Offset + 1] = static_cast<std::uint8_t>(value >> 8);
    bytes[Offset + 2] = static_cast<std::uint8_t>(value >> 16);
    bytes[Offset + 3] = static_cast<std::uint8_t>(value >> 24);
}

// Runtime offsets (package files): nothing when the field does not lie wholly inside the bytes.
inline std::optional<std::uint16_t> ReadU16LeAt(std::span<const std::uint8_t> bytes,
                                                std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return std::nullopt;
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline std::optional<std::uint32_t> ReadU32LeAt(std::span<const std::uint8_t> bytes,
                                                std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
    return static_cast<std::uint32_t>(bytes[offset]) |
           (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

}  // namespace pademu
