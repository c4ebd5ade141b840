#pragma once

// Firmware packages as the tool sends them, read here only to check what the pad received.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pademu {

class PadEmulator;

enum class ImageTarget { kMainMcu, kAtmcu, kOther };

struct PackageImage {
    std::uint32_t offset = 0;  // of the header in the file
    std::uint32_t version = 0;
    std::uint32_t des_address = 0;
    std::uint32_t des_len = 0;
    std::uint16_t pid = 0;
    ImageTarget target = ImageTarget::kOther;
    std::vector<std::uint8_t> payload;
};

inline constexpr std::size_t kImageHeaderSize = 28;
inline constexpr std::uint32_t kMainMcuAddress = 0x01020000;

// Images back to back from offset 0, each a 28-byte header and desLen payload bytes. Fewer than
// 28 bytes left, or a version of 0 in a header after the first, end the package. False with a
// message (numbers included) when a payload runs past the end of the bytes.
bool ParsePackage(std::span<const std::uint8_t> bytes, std::vector<PackageImage>& images,
                  std::string& error);
bool ReadPackageFile(const std::string& path, std::vector<PackageImage>& images,
                     std::string& error);

struct Verdict {
    bool match = false;
    std::string text;  // one line
};

// Boot mode: every main-MCU and ATmcu image lies in the flash at its address (ATmcu with bit 31)
// and the main image's version word at application_version_flash_address. Application mode: the
// transfer announced the first image, ended, and its bytes start with that image's payload.
Verdict VerifyPackage(const PadEmulator& pad, bool boot_mode,
                      const std::vector<PackageImage>& images);

}  // namespace pademu
