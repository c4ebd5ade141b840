#pragma once

// Flash of the pad's two MCUs. Address bit 31 selects the ATmcu; the other 31 bits are the
// address inside that MCU. Memory is kept only for regions that were written, so an erase of
// a huge range costs nothing.

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pademu {

enum class Mcu { kMain, kAtmcu };

inline constexpr std::uint32_t kAtmcuAddressBit = 0x80000000u;
inline constexpr std::uint32_t kEraseRegionSize = 0x8000;

inline Mcu McuOf(std::uint32_t address) {
    return (address & kAtmcuAddressBit) != 0 ? Mcu::kAtmcu : Mcu::kMain;
}

class FlashModel {
public:
    // Erases to 0xFF every region that [address, address + length) touches, within the MCU that
    // bit 31 selects. Fresh flash already counts as erased.
    void Erase(std::uint32_t address, std::uint32_t length);

    // Writes the bytes and returns how many of them had been written since their last erase.
    // Those bytes are overwritten all the same: the model keeps the last value written, which
    // makes a dump show what the tool sent rather than a bitwise AND nobody asked for.
    std::size_t Write(std::uint32_t address, std::span<const std::uint8_t> bytes, bool image_write);

    std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length) const;

    // Bytes of BOOT_CMD_WRITE_IMAGE writes of one MCU, from the lowest to the highest address
    // written, gaps as the flash holds them; the first address when anything was written.
    std::vector<std::uint8_t> WrittenImage(Mcu mcu, std::uint32_t* first_address) const;

    // Every erase region that holds a written byte, main MCU first, each as its first address
    // (bit 31 for the ATmcu) and its kEraseRegionSize bytes; the rest of the flash reads 0xFF.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> WrittenRegions() const;

private:
    struct Region {
        Region() { bytes.fill(0xFF); }
        std::array<std::uint8_t, kEraseRegionSize> bytes;
        std::bitset<kEraseRegionSize> written;
    };
    struct Span {
        std::uint32_t first = 0;
        std::uint64_t end = 0;
    };
    using Regions = std::map<std::uint32_t, Region>;

    Regions& RegionsOf(Mcu mcu) { return mcu == Mcu::kMain ? main_ : atmcu_; }
    const Regions& RegionsOf(Mcu mcu) const { return mcu == Mcu::kMain ? main_ : atmcu_; }

    Regions main_;
    Regions atmcu_;
    std::optional<Span> main_image_;
    std::optional<Span> atmcu_image_;
};

}  // namespace pademu
