#include "package/Package.h"

#include <sys/stat.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>

#include "support/ByteOrder.h"

using korvex::ReadU16Le;
using korvex::ReadU32Le;
using korvex::WriteU16Le;
using korvex::WriteU32Le;

FirmwareImageHeader FirmwareImageHeader::Decode(std::span<const std::uint8_t, kSize> bytes) {
    FirmwareImageHeader header;
    header.version = ReadU32Le(bytes, 0);
    header.desAddress = ReadU32Le(bytes, 4);
    header.desLen = ReadU32Le(bytes, 8);
    header.pid = ReadU16Le(bytes, 12);
    std::copy_n(bytes.begin() + 14, header.reserved.size(), header.reserved.begin());
    return header;
}

std::array<std::uint8_t, FirmwareImageHeader::kSize> FirmwareImageHeader::Encode() const {
    std::array<std::uint8_t, kSize> bytes{};
    WriteU32Le(bytes, 0, version);
    WriteU32Le(bytes, 4, desAddress);
    WriteU32Le(bytes, 8, desLen);
    WriteU16Le(bytes, 12, pid);
    std::copy(reserved.begin(), reserved.end(), bytes.begin() + 14);
    return bytes;
}

ImageTarget TargetOf(const FirmwareImageHeader& header) {
    if (header.pid == kAtMcuPid) return ImageTarget::ATmcu;
    if (header.desAddress == kMainMcuAddress) return ImageTarget::MainMcu;
    return ImageTarget::Other;
}

const char* ImageTargetName(ImageTarget target) {
    switch (target) {
        case ImageTarget::ATmcu:
            return "ATmcu";
        case ImageTarget::MainMcu:
            return "main";
        case ImageTarget::Other:
            break;
    }
    return "other";
}

bool PackageFile::Open(const std::string& path) {
    std::lock_guard lock(m_Mutex);
    if (m_File != nullptr) std::fclose(m_File);
    m_Failed = false;
    m_Length = 0;
#if defined(_WIN32)
    m_File = std::fopen(path.c_str(), "rb");
    if (m_File == nullptr) return false;
    // Only a regular file has a length to walk; a directory or a device would
    // seek to a huge "end" or never end.
    struct stat status {};
    if (::fstat(::fileno(m_File), &status) != 0 || !S_ISREG(status.st_mode)) {
        std::fclose(m_File);
        m_File = nullptr;
        return false;
    }
#else
    // Opened without blocking and checked before any read: a FIFO would block
    // the open or the first read until a writer came, a device would never end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    m_File = ::fdopen(fd, "rb");
    if (m_File == nullptr) {
        ::close(fd);
        return false;
    }
#endif
    if (std::fseek(m_File, 0, SEEK_END) == 0) {
        const long end = std::ftell(m_File);
        m_Length = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    if (std::fseek(m_File, 0, SEEK_SET) != 0) {
        std::fclose(m_File);
        m_File = nullptr;
        return false;
    }
    return true;
}

bool PackageFile::IsOpen() const {
    std::lock_guard lock(m_Mutex);
    return m_File != nullptr;
}

void PackageFile::Close() {
    std::lock_guard lock(m_Mutex);
    if (m_File != nullptr) std::fclose(m_File);
    m_File = nullptr;
}

std::uint64_t PackageFile::Length() const {
    std::lock_guard lock(m_Mutex);
    return m_File != nullptr ? m_Length : 0;
}

std::uint64_t PackageFile::Position() const {
    std::lock_guard lock(m_Mutex);
    if (m_File == nullptr) return 0;
    const long position = std::ftell(m_File);
    return position > 0 ? static_cast<std::uint64_t>(position) : 0;
}

std::size_t PackageFile::Read(std::uint8_t* destination, std::size_t count) {
    std::lock_guard lock(m_Mutex);
    if (m_File == nullptr || count == 0) return 0;
    const std::size_t got = std::fread(destination, 1, count, m_File);
    if (got < count && std::ferror(m_File)) m_Failed = true;
    return got;
}

bool PackageFile::SeekTo(std::uint64_t position) {
    std::lock_guard lock(m_Mutex);
    if (m_File == nullptr) return false;
    if (position > static_cast<std::uint64_t>(LONG_MAX) ||
        std::fseek(m_File, static_cast<long>(position), SEEK_SET) != 0) {
        m_Failed = true;
        return false;
    }
    return true;
}

bool PackageFile::SeekForward(std::uint64_t distance) {
    std::lock_guard lock(m_Mutex);
    if (m_File == nullptr) return false;
    if (distance > static_cast<std::uint64_t>(LONG_MAX) ||
        std::fseek(m_File, static_cast<long>(distance), SEEK_CUR) != 0) {
        m_Failed = true;
        return false;
    }
    return true;
}

bool PackageFile::Failed() const {
    std::lock_guard lock(m_Mutex);
    return m_Failed;
}

std::optional<FirmwareImageHeader> ReadImageHeader(PackageFile& file) {
    std::array<std::uint8_t, FirmwareImageHeader::kSize> bytes{};
    if (file.Read(bytes.data(), bytes.size()) != bytes.size()) return std::nullopt;
    return FirmwareImageHeader::Decode(bytes);
}

PackageWalk WalkImages(PackageFile& file, std::uint64_t limit, const ImageVisitor& visit) {
    PackageWalk walk;
    while (walk.position < limit) {
        if (!file.SeekTo(walk.position)) {
            walk.end = WalkEnd::SeekFailed;
            return walk;
        }
        const std::optional<FirmwareImageHeader> header = ReadImageHeader(file);
        if (!header) {
            walk.end = WalkEnd::ShortHeader;
            return walk;
        }
        const std::uint64_t offset = walk.position;
        walk.position += FirmwareImageHeader::kSize + std::uint64_t{header->desLen};
        if (!visit(offset, *header)) {
            walk.end = WalkEnd::Stopped;
            return walk;
        }
    }
    walk.end = WalkEnd::Limit;
    return walk;
}

PackageCheck CheckPackage(const std::string& path) {
    PackageCheck check;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        check.verdict = PackageVerdict::NotRegularFile;
        return check;
    }
    PackageFile file;
    if (!file.Open(path)) return check;
    // Only the low 32 bits of the size take part, as in the rest of the tool.
    const std::uint32_t length = static_cast<std::uint32_t>(file.Length());
    check.fileLength = file.Length();
    // The sums are kept in 64 bits so that a desLen that wraps them round to a
    // small value is seen: wrapped, they could land on the file's length and a
    // package whose images do not tile the file would pass.
    std::uint64_t total = 0;
    const PackageWalk walk = WalkImages(
        file, length, [&total, length](std::uint64_t, const FirmwareImageHeader& header) {
            total += header.desLen;
            return total < length;
        });
    const std::uint64_t position = walk.position;
    // 1 to 27 bytes where a header should start: the walk ends there and the
    // package is unusable.
    const bool shortTail = walk.end == WalkEnd::ShortHeader;
    const bool fileError = walk.end == WalkEnd::SeekFailed || (shortTail && file.Failed());
    file.Close();
    if (length == 0)
        check.verdict = PackageVerdict::Empty;
    else if (fileError)
        check.verdict = PackageVerdict::CannotOpen;
    else if (shortTail)
        check.verdict = PackageVerdict::ShortTail;
    else if (position > UINT32_MAX || total > UINT32_MAX)
        check.verdict = PackageVerdict::SumsWrap;
    else if (position > length)
        check.verdict = PackageVerdict::Truncated;
    else if (total >= length)
        check.verdict = PackageVerdict::SumsWrap;
    else if (total == 0)
        check.verdict = PackageVerdict::NoPayload;
    else
        check.verdict = PackageVerdict::Usable;
    check.payloadTotal =
        check.verdict == PackageVerdict::Usable ? static_cast<std::uint32_t>(total) : 0;
    return check;
}

std::uint32_t GetPackagePayloadTotal(const std::string& path) {
    return CheckPackage(path).payloadTotal;
}

const char* PackageVerdictText(PackageVerdict verdict) {
    switch (verdict) {
        case PackageVerdict::Usable:
            return "usable";
        case PackageVerdict::CannotOpen:
            return "cannot open the file";
        case PackageVerdict::NotRegularFile:
            return "not a regular file";
        case PackageVerdict::Empty:
            return "the file is empty";
        case PackageVerdict::Truncated:
            return "the last image runs past the end of the file";
        case PackageVerdict::SumsWrap:
            return "an image length wraps the sums";
        case PackageVerdict::ShortTail:
            return "1 to 27 bytes are left where an image header should start";
        case PackageVerdict::NoPayload:
            return "the images carry no payload";
        case PackageVerdict::NothingToWrite:
            return "no image is meant for the main MCU or the ATmcu";
        case PackageVerdict::EmptyImage:
            return "an image to be written has desLen 0";
        case PackageVerdict::AtMcuCoversVersionWord:
            return "an ATmcu image covers ATmcu address 0, where its version word is written";
        case PackageVerdict::MainCoversVersionWord:
            return "a main-MCU image holds firmware where the pad's version word is written";
        case PackageVerdict::FirstImageNotMain:
            return "the first image, the one application mode sends, is not a main-MCU image";
    }
    return "unknown";
}

std::string PackageCheckText(const PackageCheck& check) {
    std::string text = PackageVerdictText(check.verdict);
    if (!check.detail.empty()) text += " (" + check.detail + ")";
    return text;
}

namespace {

// The ATmcu's version word goes to its address 0. Writes run from desAddress
// upwards in 32-bit arithmetic with bit 31 set, so an image reaches address 0
// when it starts there or when its end wraps round past the top.
bool CoversAtMcuAddressZero(const FirmwareImageHeader& header) {
    const std::uint64_t start = header.desAddress & ~std::uint32_t{0x80000000};
    return header.desLen != 0 && (start == 0 || start + header.desLen > 0x80000000);
}

std::string ImageDetail(std::size_t number, std::uint64_t offset, const FirmwareImageHeader& h) {
    char text[128];
    std::snprintf(text, sizeof text, "image %zu at 0x%llx: desAddress 0x%08x desLen 0x%x pid %u",
                  number, static_cast<unsigned long long>(offset), h.desAddress, h.desLen,
                  unsigned{h.pid});
    return text;
}

// What a main-MCU image holds in the 4 bytes of the pad's version word: empty
// when it does not reach them or leaves them erased (0xFF), else the words
// that say where and what; nothing when the file cannot be read there.
std::optional<std::string> FirmwareUnderVersionWord(PackageFile& file, std::uint64_t imageAt,
                                                    const FirmwareImageHeader& header,
                                                    std::uint32_t versionAddress) {
    constexpr std::uint64_t kVersionWordSize = 4;
    const std::uint64_t first = std::max<std::uint64_t>(header.desAddress, versionAddress);
    const std::uint64_t end = std::min(std::uint64_t{header.desAddress} + header.desLen,
                                       std::uint64_t{versionAddress} + kVersionWordSize);
    if (first >= end) return std::string();
    std::array<std::uint8_t, kVersionWordSize> bytes{};
    const std::size_t count = static_cast<std::size_t>(end - first);
    const std::uint64_t at = imageAt + FirmwareImageHeader::kSize + (first - header.desAddress);
    if (!file.SeekTo(at) || file.Read(bytes.data(), count) != count) return std::nullopt;
    if (std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count),
                    [](std::uint8_t byte) { return byte == 0xFF; }))
        return std::string();
    std::string held;
    for (std::size_t i = 0; i < count; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
        held += hex;
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "the pad's version word at 0x%08x would overwrite its bytes %s at file offset "
                  "0x%llx",
                  versionAddress, held.c_str(), static_cast<unsigned long long>(at));
    return std::string(text);
}

}  // namespace

PackageCheck CheckImagesForUpdate(const std::string& path, bool bootMode,
                                  std::optional<std::uint32_t> mainVersionAddress) {
    PackageCheck check;
    PackageFile file;
    if (!file.Open(path)) return check;
    const std::uint64_t length = file.Length();
    check.fileLength = length;
    const auto refuse = [&check](PackageVerdict verdict, std::string detail) {
        check.verdict = verdict;
        check.detail = std::move(detail);
        check.payloadTotal = 0;
        return check;
    };
    if (length == 0) return refuse(PackageVerdict::Empty, "");

    if (!bootMode) {
        const std::optional<FirmwareImageHeader> first = ReadImageHeader(file);
        if (!first) return refuse(PackageVerdict::ShortTail, "");
        if (TargetOf(*first) != ImageTarget::MainMcu)
            return refuse(PackageVerdict::FirstImageNotMain, ImageDetail(1, 0, *first));
        if (first->desLen == 0)
            return refuse(PackageVerdict::EmptyImage, ImageDetail(1, 0, *first));
        if (FirmwareImageHeader::kSize + std::uint64_t{first->desLen} > length) {
            char text[96];
            std::snprintf(text, sizeof text, "; the file holds 0x%llx bytes",
                          static_cast<unsigned long long>(length));
            return refuse(PackageVerdict::Truncated, ImageDetail(1, 0, *first) + text);
        }
        check.verdict = PackageVerdict::Usable;
        check.payloadTotal = first->desLen;
        check.version = first->version;
        check.writesMainVersion = true;
        return check;
    }

    // The images as the boot-mode run meets them: the first whatever its
    // version, then each one up to a header with version 0 or the file's end.
    std::optional<std::uint32_t> mainVersion;
    std::optional<std::uint32_t> atMcuVersion;
    std::uint64_t total = 0;
    std::size_t number = 0;
    std::optional<PackageCheck> refused;
    const auto visit = [&](std::uint64_t position, const FirmwareImageHeader& header) {
        ++number;
        if (number > 1 && header.version == 0) return false;
        const ImageTarget target = TargetOf(header);
        if (target == ImageTarget::Other) return true;
        if (header.desLen == 0)
            refused = refuse(PackageVerdict::EmptyImage, ImageDetail(number, position, header));
        else if (target == ImageTarget::ATmcu && CoversAtMcuAddressZero(header))
            refused = refuse(PackageVerdict::AtMcuCoversVersionWord,
                             ImageDetail(number, position, header));
        else if (target == ImageTarget::MainMcu && mainVersionAddress) {
            const std::optional<std::string> landsOn =
                FirmwareUnderVersionWord(file, position, header, *mainVersionAddress);
            if (!landsOn)
                refused = refuse(PackageVerdict::CannotOpen, "");
            else if (!landsOn->empty())
                refused = refuse(PackageVerdict::MainCoversVersionWord,
                                 ImageDetail(number, position, header) + "; " + *landsOn);
        }
        if (refused) return false;
        (target == ImageTarget::MainMcu ? mainVersion : atMcuVersion) = header.version;
        total += header.desLen;
        return true;
    };
    if (WalkImages(file, length, visit).end == WalkEnd::SeekFailed)
        return refuse(PackageVerdict::CannotOpen, "");
    if (refused) return *refused;
    if (total == 0) return refuse(PackageVerdict::NothingToWrite, "");
    check.verdict = PackageVerdict::Usable;
    check.payloadTotal = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
    check.writesMainVersion = mainVersion.has_value();
    check.version = mainVersion ? *mainVersion : atMcuVersion.value_or(0);
    return check;
}
