#pragma once

// The firmware package: images laid back to back from offset 0, each a 28-byte
// header followed by desLen payload bytes. A package file is read into memory
// once, bounded, by ReadPackageFile; from then on the one immutable Package is
// what is checked, shown, written and compared with, so that a file changed on
// disk after the choice changes nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct FirmwareImageHeader {
    static constexpr std::size_t kSize = 28;
    std::uint32_t version = 0;
    std::uint32_t desAddress = 0;
    std::uint32_t desLen = 0;
    std::uint16_t pid = 0;
    std::array<std::uint8_t, 14> reserved{};

    // The fields from their little-endian bytes, and back.
    static FirmwareImageHeader Decode(std::span<const std::uint8_t, kSize> bytes);
    std::array<std::uint8_t, kSize> Encode() const;
};

enum class ImageTarget { ATmcu, MainMcu, Other };

inline constexpr std::uint32_t kMainMcuAddress = 0x01020000;
inline constexpr std::uint16_t kAtMcuPid = 1;
// Larger than any pad's flash can take: a file above it is refused unread.
inline constexpr std::uint64_t kMaxPackageBytes = 16ull << 20;

// The image's MCU: pid 1 first, then the main MCU's address.
ImageTarget TargetOf(const FirmwareImageHeader& header);
// "ATmcu", "main" or "other".
const char* ImageTargetName(ImageTarget target);

// Why a package is or is not usable, for front ends that explain it.
enum class PackageVerdict {
    Usable,
    CannotOpen,
    // A FIFO, a device or a directory: never read, it could block or never end.
    NotRegularFile,
    // Above kMaxPackageBytes.
    TooLarge,
    Empty,
    Truncated,
    SumsWrap,
    ShortTail,
    NoPayload,
    // A package that reads well but would write the wrong thing.
    NothingToWrite,
    EmptyImage,
    AtMcuCoversVersionWord,
    // The pad's version word, written after the image, would land on its firmware.
    MainCoversVersionWord,
    // A main-MCU image's version word is the one a pad with its version address
    // erased reports: once written, the pad would read as having none.
    NoVersion,
    FirstImageNotMain,
    // Two images of one MCU write the same bytes.
    ImagesOverlap,
    // An image's erase clears bytes that an image written before it wrote.
    EraseCoversImage,
};

struct PackageCheck {
    PackageVerdict verdict = PackageVerdict::CannotOpen;
    std::uint32_t payloadTotal = 0;
    std::uint64_t fileLength = 0;
    // Which image and the numbers behind a refusal; empty when the verdict says it all.
    std::string detail;
    // The package's version as the confirmation shows it: the version word of
    // the last main-MCU image written (each one's replaces the one before),
    // which the pad reports once updated; without one, the ATmcu image's.
    std::uint32_t version = 0;
    // False when only the ATmcu is written: the pad's own version word stays.
    bool writesMainVersion = false;
};

// One image as a reader walking the package from offset 0 meets it.
struct PackageImage {
    // Of its header.
    std::uint64_t offset = 0;
    FirmwareImageHeader header;
    ImageTarget target = ImageTarget::Other;
    // The payload runs past the end of the bytes; the walk ends with it.
    bool truncated = false;
    // A version 0 header after the first, or any image after one: the updater
    // stops there and writes none of them.
    bool afterEnd = false;
};

// A package's bytes, held whole and never changed, with its images decoded.
// Shared between threads as a std::shared_ptr<const Package>.
class Package {
public:
    // `name` is where the bytes came from, for messages only.
    Package(std::string name, std::vector<std::uint8_t> bytes);

    const std::string& Name() const { return m_Name; }
    std::span<const std::uint8_t> Bytes() const { return m_Bytes; }
    std::uint64_t Length() const { return m_Bytes.size(); }
    // Every header the walk from offset 0 meets, up to the first whose payload
    // runs past the end; 1 to 27 bytes left over are no image (ShortTail).
    const std::vector<PackageImage>& Images() const { return m_Images; }
    // Where the walk stopped: the end of the bytes when the images tile them.
    std::uint64_t WalkEnd() const { return m_WalkEnd; }
    // The image's payload as the bytes hold it, cut at their end.
    std::span<const std::uint8_t> Payload(const PackageImage& image) const;

private:
    std::string m_Name;
    std::vector<std::uint8_t> m_Bytes;
    std::vector<PackageImage> m_Images;
    std::uint64_t m_WalkEnd = 0;
};

using PackagePtr = std::shared_ptr<const Package>;

// A file read whole, or why not.
struct FileRead {
    std::vector<std::uint8_t> bytes;
    // Usable when read; CannotOpen, NotRegularFile or TooLarge with the words
    // that say why ("there is no such file", "it is a directory, ...").
    PackageVerdict verdict = PackageVerdict::CannotOpen;
    std::string reason;
};

// The one place a file the user names is read: regular files only, opened
// without blocking (a FIFO or a device is refused before any read), and at
// most `limit` bytes, a file found longer while read refused as well.
FileRead ReadBoundedFile(const std::string& path, std::uint64_t limit = kMaxPackageBytes);

// The package file at `path` in memory, or the refusal (with verdict and
// detail) when it cannot be read whole.
struct PackageRead {
    PackagePtr package;
    PackageCheck refusal;
};
PackageRead ReadPackageFile(const std::string& path);
// A package from bytes a front end read itself (the page's file input), held
// to the same bound as a file; `name` is the file's name, for messages.
PackageRead PackageFromBytes(std::string name, std::vector<std::uint8_t> bytes);

// Whether the images tile the bytes exactly, with the payload total, and
// whether each main-MCU image before the end carries a version.
PackageCheck CheckPackage(const Package& package);
// Sum of desLen over the images; 0 when the package is unusable.
std::uint32_t GetPackagePayloadTotal(const Package& package);

// Whether the images a run would send can go to the pad as they are: the
// images a boot-mode run writes (every image up to the end of the package, the
// skipped kind aside), or the first image, which is all application mode
// sends. In boot mode the package is checked whole before anything is erased:
// no two images of one MCU may write the same bytes, no image's erase may
// clear bytes an image before it wrote, and no version word may land on
// firmware (with the boot-mode pad's version address for the main MCU: only
// erased flash, 0xFF, may lie under it there). Leaves the tiling to CheckPackage.
PackageCheck CheckImagesForUpdate(const Package& package, bool bootMode,
                                  std::optional<std::uint32_t> mainVersionAddress = std::nullopt);
// The verdict's text, followed by its detail when there is one.
std::string PackageCheckText(const PackageCheck& check);
const char* PackageVerdictText(PackageVerdict verdict);
