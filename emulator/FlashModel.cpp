/*
 * Keeps the flash of both MCUs as sparse maps of 0x8000-byte regions, each with its bytes and a
 * flag per byte for whether it was written since the last erase. Write creates regions on demand
 * and Erase drops them, so Read fills in 0xFF wherever no region exists. Image writes also widen a
 * span per MCU, which WrittenImage uses to read the image back; an erase leaves that span alone.
 */
#include "FlashModel.h"

#include <algorithm>

namespace pademu {

namespace {

constexpr std::uint32_t kMcuAddressMask = ~kAtmcuAddressBit;
constexpr std::uint64_t kMcuSpaceEnd = 0x80000000u;

}  // namespace

void FlashModel::Erase(std::uint32_t address, std::uint32_t length) {
    // A length of 0 has no last byte: at address 0x8000 the end - 1 below would land in region 0,
    // before the first region, and give the map an inverted range.
    if (length == 0) return;
    Regions& regions = RegionsOf(McuOf(address));
    const std::uint64_t start = address & kMcuAddressMask;
    // The sum is 64-bit and stops at the end of the MCU's space, so an erase does not wrap as a
    // write does. Two bytes at 0x7FFF end at 0x8001 and touch regions 0 and 1.
    const std::uint64_t end = std::min<std::uint64_t>(start + length, kMcuSpaceEnd);
    const auto first_region = static_cast<std::uint32_t>(start / kEraseRegionSize);
    const auto last_region = static_cast<std::uint32_t>((end - 1) / kEraseRegionSize);
    // Erased regions read like fresh ones, so dropping them is the erase.
    regions.erase(regions.lower_bound(first_region), regions.upper_bound(last_region));
}

std::size_t FlashModel::Write(std::uint32_t address, std::span<const std::uint8_t> bytes,
                              bool image_write) {
    const Mcu mcu = McuOf(address);
    Regions& regions = RegionsOf(mcu);
    std::size_t overwritten = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The address wraps inside the MCU's own space; bit 31 never leaks into the other MCU.
        const std::uint32_t at = static_cast<std::uint32_t>(address + i) & kMcuAddressMask;
        Region& region = regions[at / kEraseRegionSize];
        const std::uint32_t offset = at % kEraseRegionSize;
        // Tested before the 0xFF shortcut, so writing 0xFF over a written cell counts as an
        // overwrite and is stored.
        if (region.written[offset]) ++overwritten;
        // Programming 0xFF into an erased cell leaves it erased: it may be written later.
        if (bytes[i] == 0xFF && !region.written[offset]) continue;
        region.written[offset] = true;
        region.bytes[offset] = bytes[i];
    }
    if (image_write && !bytes.empty()) {
        std::optional<Span>& span = mcu == Mcu::kMain ? main_image_ : atmcu_image_;
        const std::uint32_t first = address & kMcuAddressMask;
        // The end is exclusive. Writes of 46 bytes at 0x100 and at 0x200 give the span 0x100 to
        // 0x22E, and the gap between them is read from the flash later.
        const std::uint64_t end = std::uint64_t{first} + bytes.size();
        if (!span) {
            span = Span{first, end};
        } else {
            span->first = std::min(span->first, first);
            span->end = std::max(span->end, end);
        }
    }
    return overwritten;
}

std::vector<std::uint8_t> FlashModel::Read(std::uint32_t address, std::size_t length) const {
    const Regions& regions = RegionsOf(McuOf(address));
    std::vector<std::uint8_t> bytes(length, 0xFF);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t at = static_cast<std::uint32_t>(address + i) & kMcuAddressMask;
        const auto region = regions.find(at / kEraseRegionSize);
        if (region != regions.end()) bytes[i] = region->second.bytes[at % kEraseRegionSize];
    }
    return bytes;
}

std::vector<std::uint8_t> FlashModel::WrittenImage(Mcu mcu, std::uint32_t* first_address) const {
    const std::optional<Span>& span = mcu == Mcu::kMain ? main_image_ : atmcu_image_;
    // With no image write recorded, the caller's first_address stays unchanged.
    if (!span) return {};
    if (first_address != nullptr) *first_address = span->first;
    const std::uint32_t bit = mcu == Mcu::kAtmcu ? kAtmcuAddressBit : 0;
    return Read(span->first | bit, static_cast<std::size_t>(span->end - span->first));
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> FlashModel::WrittenRegions()
    const {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> held;
    for (const Mcu mcu : {Mcu::kMain, Mcu::kAtmcu}) {
        const std::uint32_t bit = mcu == Mcu::kAtmcu ? kAtmcuAddressBit : 0;
        for (const auto& [index, region] : RegionsOf(mcu)) {
            // A region is kept once anything was written into it; an 0xFF written into erased
            // cells makes one that holds nothing.
            if (region.written.none()) continue;
            held.emplace_back((index * kEraseRegionSize) | bit,
                              std::vector<std::uint8_t>(region.bytes.begin(), region.bytes.end()));
        }
    }
    return held;
}

}  // namespace pademu
