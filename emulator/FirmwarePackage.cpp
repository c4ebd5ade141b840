/*
 * Splits a firmware package into its images and compares them with what an emulated pad received.
 * ReadPackageFile loads the bytes and hands them to ParsePackage, which walks the headers and
 * gives each image a target. VerifyPackage then takes one of two paths: in boot mode it reads the
 * flash back at each image's address, otherwise it checks the recorded application transfer
 * against the first image alone. Both paths compare bytes through Difference and report the first
 * problem they meet.
 */
#include "FirmwarePackage.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "ByteOrder.h"
#include "FlashModel.h"
#include "PadEmulator.h"

namespace pademu {

namespace {

std::string Format(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

const char* TargetName(ImageTarget target) {
    switch (target) {
        case ImageTarget::kMainMcu:
            return "main MCU";
        case ImageTarget::kAtmcu:
            return "ATmcu";
        case ImageTarget::kOther:
            break;
    }
    return "other";
}

// "" when equal, else where the first difference lies.
std::string Difference(std::span<const std::uint8_t> got, std::span<const std::uint8_t> want) {
    // Only the common length is compared, and bytes that got holds beyond want are ignored: five
    // bytes against a package of three match when the first three agree. A shorter got is reported
    // only if all of its bytes agree, since a differing byte says more.
    const std::size_t common = std::min(got.size(), want.size());
    const auto [g, w] =
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common), want.begin());
    if (g != got.begin() + static_cast<std::ptrdiff_t>(common)) {
        const auto at = static_cast<std::size_t>(g - got.begin());
        return Format("first difference at offset 0x%zx: pad 0x%02x, package 0x%02x", at, *g, *w);
    }
    if (got.size() < want.size()) {
        return Format("pad holds 0x%zx of 0x%zx bytes", got.size(), want.size());
    }
    return "";
}

}  // namespace

// The vector is emptied first, and after a failure it holds the images parsed before the bad one.
// error is written only on failure.
bool ParsePackage(std::span<const std::uint8_t> bytes, std::vector<PackageImage>& images,
                  std::string& error) {
    images.clear();
    std::size_t position = 0;
    // The unsigned subtraction cannot wrap, because the length check below keeps position at or
    // under the size. The 28 bytes required here also cover every field read, the last of which
    // ends at byte 14, so the optionals can be dereferenced.
    while (bytes.size() - position >= kImageHeaderSize) {
        const auto header = bytes.subspan(position, kImageHeaderSize);
        PackageImage image;
        image.offset = static_cast<std::uint32_t>(position);
        image.version = *ReadU32LeAt(header, 0);
        image.des_address = *ReadU32LeAt(header, 4);
        image.des_len = *ReadU32LeAt(header, 8);
        image.pid = *ReadU16LeAt(header, 12);
        if (!images.empty() && image.version == 0) break;
        const std::size_t payload_start = position + kImageHeaderSize;
        // Comparing with the bytes left, rather than adding desLen to the position, avoids any
        // overflow. A payload of 0x100 bytes after the first header puts the next header at 0x11c.
        if (image.des_len > bytes.size() - payload_start) {
            error = Format(
                "image %zu at 0x%zx: desLen 0x%x runs 0x%zx bytes past the end of the "
                "file",
                images.size() + 1, position, image.des_len,
                static_cast<std::size_t>(image.des_len) - (bytes.size() - payload_start));
            return false;
        }
        // The pid is tested first, so an image with pid 1 counts as ATmcu even when its address is
        // the main MCU's.
        image.target = image.pid == 1                         ? ImageTarget::kAtmcu
                       : image.des_address == kMainMcuAddress ? ImageTarget::kMainMcu
                                                              : ImageTarget::kOther;
        const auto payload = bytes.subspan(payload_start, image.des_len);
        image.payload.assign(payload.begin(), payload.end());
        images.push_back(std::move(image));
        position = payload_start + images.back().des_len;
    }
    if (images.empty()) {
        error = Format("no image header: the file holds %zu bytes", bytes.size());
        return false;
    }
    return true;
}

bool ReadPackageFile(const std::string& path, std::vector<PackageImage>& images,
                     std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    // Stream buffer iterators take the raw bytes, whitespace included. An empty file opens
    // normally and then fails in ParsePackage for want of a header.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    if (!ParsePackage(bytes, images, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

Verdict VerifyPackage(const PadEmulator& pad, bool boot_mode,
                      const std::vector<PackageImage>& images) {
    if (images.empty()) return {false, "mismatch: the package has no image"};
    if (!boot_mode) {
        const PackageImage& first = images.front();
        const AppTransfer transfer = pad.Transfer();
        if (!transfer.info) return {false, "mismatch: no APP_CMD_FIRMWARE_INFO received"};
        if (transfer.info->version != first.version ||
            transfer.info->des_address != first.des_address ||
            transfer.info->des_len != first.des_len) {
            return {false, Format("mismatch: APP_CMD_FIRMWARE_INFO announced version 0x%x "
                                  "desAddress 0x%x desLen 0x%x, the package 0x%x 0x%x 0x%x",
                                  transfer.info->version, transfer.info->des_address,
                                  transfer.info->des_len, first.version, first.des_address,
                                  first.des_len)};
        }
        // The content is compared before the end mark, so a transfer cut short is reported with
        // the number of bytes that arrived.
        const std::string difference = Difference(transfer.image, first.payload);
        if (!difference.empty()) return {false, "mismatch: application image: " + difference};
        if (!transfer.ended) return {false, "mismatch: APP_CMD_FIRMWARE_END not received"};
        return {true, Format("match: application image of 0x%x bytes, version 0x%x", first.des_len,
                             first.version)};
    }
    std::string summary;
    unsigned checked = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const PackageImage& image = images[i];
        if (image.target == ImageTarget::kOther) continue;
        const std::uint32_t address = image.target == ImageTarget::kAtmcu
                                          ? image.des_address | kAtmcuAddressBit
                                          : image.des_address;
        // ReadFlash returns exactly des_len bytes, with 0xFF where nothing was written. A payload
        // byte of 0xFF therefore matches erased flash, and an image that was never written shows
        // up as a differing byte, not as a short read.
        const std::vector<std::uint8_t> flash = pad.ReadFlash(address, image.des_len);
        const std::string difference = Difference(flash, image.payload);
        if (!difference.empty()) {
            return {false, Format("mismatch: image %zu (%s) at 0x%x: ", i + 1,
                                  TargetName(image.target), address) +
                               difference};
        }
        if (image.target == ImageTarget::kMainMcu && pad.VersionWord() != image.version) {
            return {false, Format("mismatch: image %zu (main MCU): version word 0x%x, package 0x%x",
                                  i + 1, pad.VersionWord(), image.version)};
        }
        ++checked;
        summary +=
            Format(", %s 0x%x bytes at 0x%x", TargetName(image.target), image.des_len, address);
    }
    // Images of other targets are skipped above, so without this a package made only of those
    // would pass with nothing compared.
    if (checked == 0) return {false, "mismatch: the package has no main-MCU or ATmcu image"};
    return {true, "match: " + std::to_string(checked) + " image(s)" + summary};
}

}  // namespace pademu
