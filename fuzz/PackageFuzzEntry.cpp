#include "PackageFuzzEntry.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "package/Package.h"

namespace {

std::uint32_t DesLenAt(const std::uint8_t* data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset + 8]) |
           (static_cast<std::uint32_t>(data[offset + 9]) << 8) |
           (static_cast<std::uint32_t>(data[offset + 10]) << 16) |
           (static_cast<std::uint32_t>(data[offset + 11]) << 24);
}

}  // namespace

bool CheckPackageInput(const std::uint8_t* data, std::size_t size, std::string& why) {
    const Package package("input", std::vector<std::uint8_t>(data, data + size));

    const PackageCheck check = CheckPackage(package);
    if ((check.verdict == PackageVerdict::Usable) != (check.payloadTotal != 0)) {
        why = "a usable package must have a payload total, an unusable one none";
        return false;
    }
    if (check.verdict == PackageVerdict::Usable) {
        // Usable means the images tile the input exactly, counted here from the
        // raw bytes rather than the decoded images.
        std::uint64_t position = 0;
        std::uint64_t total = 0;
        while (position + FirmwareImageHeader::kSize <= size) {
            const std::uint32_t desLen = DesLenAt(data, static_cast<std::size_t>(position));
            position += FirmwareImageHeader::kSize + std::uint64_t{desLen};
            total += desLen;
        }
        if (position != size || total != check.payloadTotal) {
            why = "usable, but the images do not tile the input";
            return false;
        }
    }

    // Every image as the runs take it: its payload lies inside the input, right
    // after its header, and no longer than desLen; only the last may be cut.
    const std::vector<PackageImage>& images = package.Images();
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const PackageImage& image = images[i];
        const std::span<const std::uint8_t> payload = package.Payload(image);
        if (image.offset != expected || image.offset + FirmwareImageHeader::kSize > size) {
            why = "an image header does not start where the one before ends";
            return false;
        }
        const std::uint8_t* after =
            package.Bytes().data() + image.offset + FirmwareImageHeader::kSize;
        if (payload.size() > image.header.desLen || (!payload.empty() && payload.data() != after)) {
            why = "a payload is not the bytes after its header";
            return false;
        }
        if (payload.size() < image.header.desLen && (!image.truncated || i + 1 != images.size())) {
            why = "a payload cut short that is not the last image's";
            return false;
        }
        expected = image.offset + FirmwareImageHeader::kSize + image.header.desLen;
    }

    // The checks the runs make before the question must hold for any input,
    // both modes, with and without a version address.
    for (const bool bootMode : {false, true}) {
        const PackageCheck fit = CheckImagesForUpdate(package, bootMode, 0x01021000);
        if (fit.verdict == PackageVerdict::Usable && fit.payloadTotal == 0) {
            why = "a package that fits writes nothing";
            return false;
        }
        CheckImagesForUpdate(package, bootMode);
    }
    return true;
}
