#pragma once

// The firmware package: images laid back to back from offset 0, each a 28-byte
// header followed by desLen payload bytes. Read straight from the file, never
// loaded whole.

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

struct FirmwareImageHeader {
    static constexpr std::size_t kSize = 28;
    std::uint32_t version = 0;
    std::uint32_t desAddress = 0;
    std::uint32_t desLen = 0;
    std::uint16_t pid = 0;
    std::array<std::uint8_t, 14> reserved{};

    static FirmwareImageHeader Decode(std::span<const std::uint8_t, kSize> bytes);
    std::array<std::uint8_t, kSize> Encode() const;
};

enum class ImageTarget { ATmcu, MainMcu, Other };

inline constexpr std::uint32_t kMainMcuAddress = 0x01020000;
inline constexpr std::uint16_t kAtMcuPid = 1;

ImageTarget TargetOf(const FirmwareImageHeader& header);
const char* ImageTargetName(ImageTarget target);

// A package file opened by path. Every operation is bounds-checked and takes an
// internal lock, since a stop request may close the file from another thread.
class PackageFile {
public:
    PackageFile() = default;
    ~PackageFile() { Close(); }
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;

    bool Open(const std::string& path);
    bool IsOpen() const;
    void Close();
    // Length of the file in bytes (0 when closed).
    std::uint64_t Length() const;
    std::uint64_t Position() const;
    // Reads up to `count` bytes at the current position; returns the count read.
    // A read error also sets Failed().
    std::size_t Read(std::uint8_t* destination, std::size_t count);
    bool SeekTo(std::uint64_t position);
    bool SeekForward(std::uint64_t distance);
    // A read or seek went wrong for another reason than the end of the file.
    bool Failed() const;

private:
    mutable std::mutex m_Mutex;
    std::FILE* m_File = nullptr;
    std::uint64_t m_Length = 0;
    bool m_Failed = false;
};

// The header at the current position, or nothing when fewer than 28 bytes are left.
std::optional<FirmwareImageHeader> ReadImageHeader(PackageFile& file);

// How a walk of the images ended.
enum class WalkEnd {
    // The next header would start at or past the limit.
    Limit,
    // The visitor asked to stop.
    Stopped,
    SeekFailed,
    // Fewer than 28 bytes where a header should start; Failed() on the file
    // tells a read error from the file's end.
    ShortHeader,
};

struct PackageWalk {
    WalkEnd end = WalkEnd::Limit;
    // Where the image after the last one visited starts.
    std::uint64_t position = 0;
};

// The one walk of a package's images, which every reader of the headers uses:
// from offset 0, each header and the offset it starts at, the next one 28 +
// desLen bytes further on. Positions are 64-bit, so a desLen near 4 GiB moves
// past the end instead of wrapping round to a small offset. The walk seeks to
// each header itself, so a visitor may read elsewhere in the file. It moves
// past an image before it stops for a visitor that returned false.
using ImageVisitor = std::function<bool(std::uint64_t offset, const FirmwareImageHeader& header)>;
PackageWalk WalkImages(PackageFile& file, std::uint64_t limit, const ImageVisitor& visit);

// Sum of desLen over the images; 0 when the package is unusable.
std::uint32_t GetPackagePayloadTotal(const std::string& path);

// Why a package is or is not usable, for front ends that explain it.
enum class PackageVerdict {
    Usable,
    CannotOpen,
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
    FirstImageNotMain,
    // A FIFO, a device or a directory: never read, it could block or never end.
    NotRegularFile,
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

PackageCheck CheckPackage(const std::string& path);

// Whether the images a run would send can go to the pad as they are: the
// images a boot-mode run writes (every image up to the end of the package, the
// skipped kind aside), or the first image, which is all application mode
// sends. With the boot-mode pad's version address, a main-MCU image that holds
// anything but erased flash (0xFF) in the 4 bytes there is refused: the version
// word written after it would overwrite that firmware. Leaves the tiling of the
// file to CheckPackage.
PackageCheck CheckImagesForUpdate(const std::string& path, bool bootMode,
                                  std::optional<std::uint32_t> mainVersionAddress = std::nullopt);
// The verdict's text, followed by its detail when there is one.
std::string PackageCheckText(const PackageCheck& check);
const char* PackageVerdictText(PackageVerdict verdict);
