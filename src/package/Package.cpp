/*
 * Loads a firmware package into memory, walks it as a chain of image headers each followed by
 * desLen payload bytes, and decides whether it can be written to a pad. Bytes come in through
 * ReadPackageFile or PackageFromBytes, both bounded in size, and the Package constructor does the
 * single walk whose results the checks read. CheckPackage judges the layout of the whole file,
 * while CheckImagesForUpdate judges the images that one update mode would write. A refusal travels
 * as a verdict with an optional detail text, and both checks leave payloadTotal at 0 unless the
 * verdict is Usable.
 */
#include "package/Package.h"

#include <sys/stat.h>
#if defined(_WIN32)
#include <cstdio>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "support/ByteOrder.h"
#include "support/VersionText.h"

using korvex::ReadU16Le;
using korvex::ReadU32Le;
using korvex::WriteU16Le;
using korvex::WriteU32Le;

// Fields are read at fixed little-endian offsets whatever the host's byte order, so the bytes 00
// 00 02 01 at offset 4 give desAddress 0x01020000. Nothing is validated here: any 28 bytes decode,
// and the checks below judge the values.
FirmwareImageHeader FirmwareImageHeader::Decode(std::span<const std::uint8_t, kSize> bytes) {
    FirmwareImageHeader header;
    header.version = ReadU32Le(bytes, 0);
    header.desAddress = ReadU32Le(bytes, 4);
    header.desLen = ReadU32Le(bytes, 8);
    header.pid = ReadU16Le(bytes, 12);
    std::copy_n(bytes.begin() + 14, header.reserved.size(), header.reserved.begin());
    return header;
}

// Mirrors Decode offset for offset, with the reserved bytes carried through unchanged, so that
// decoding and encoding a header gives back the same bytes. A change to one layout has to be made
// in both.
std::array<std::uint8_t, FirmwareImageHeader::kSize> FirmwareImageHeader::Encode() const {
    std::array<std::uint8_t, kSize> bytes{};
    WriteU32Le(bytes, 0, version);
    WriteU32Le(bytes, 4, desAddress);
    WriteU32Le(bytes, 8, desLen);
    WriteU16Le(bytes, 12, pid);
    std::copy(reserved.begin(), reserved.end(), bytes.begin() + 14);
    return bytes;
}

// The pid is tested first, so an image with the ATmcu's pid is an ATmcu image even when its
// desAddress equals kMainMcuAddress. The main MCU is recognised by that exact address alone; an
// image that starts one byte later is Other.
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

Package::Package(std::string name, std::vector<std::uint8_t> bytes)
    : m_Name(std::move(name)), m_Bytes(std::move(bytes)) {
    // Positions are 64-bit, so a desLen near 4 GiB moves past the end instead
    // of wrapping round to a small offset.
    const std::uint64_t length = m_Bytes.size();
    std::uint64_t position = 0;
    bool ended = false;
    // A header is decoded only when all of its bytes are there, so an empty file gives no images
    // and a short tail stays unread.
    while (position + FirmwareImageHeader::kSize <= length) {
        PackageImage image;
        image.offset = position;
        image.header =
            FirmwareImageHeader::Decode(std::span<const std::uint8_t, FirmwareImageHeader::kSize>(
                m_Bytes.data() + position, FirmwareImageHeader::kSize));
        image.target = TargetOf(image.header);
        // The first header may carry version 0 without ending the package; a later one does, and
        // the flag then sticks. With versions 5, 0, 7 the second and third images are both marked
        // afterEnd. They stay in the list, because the layout check still counts them.
        ended = ended || (!m_Images.empty() && image.header.version == 0);
        image.afterEnd = ended;
        position += FirmwareImageHeader::kSize + std::uint64_t{image.header.desLen};
        // An image that ends exactly at the end of the file is whole; one byte more makes it
        // truncated, and it is then the last image.
        image.truncated = position > length;
        m_Images.push_back(image);
        if (image.truncated) break;
    }
    // Where the walk stopped tells the layout apart: below the file length means a short tail,
    // equal means an exact fit, above means the last payload is cut off. A 300-byte file whose
    // only image has desLen 256 stops at 284 and leaves 16 bytes.
    m_WalkEnd = position;
}

// Both ends are clamped to the file, so a truncated image yields just the bytes that are present,
// possibly none, and the result can be shorter than desLen. The span points into this package's
// own bytes and must not outlive it.
std::span<const std::uint8_t> Package::Payload(const PackageImage& image) const {
    const std::uint64_t first =
        std::min<std::uint64_t>(image.offset + FirmwareImageHeader::kSize, m_Bytes.size());
    const std::uint64_t count =
        std::min<std::uint64_t>(image.header.desLen, m_Bytes.size() - first);
    return std::span<const std::uint8_t>(m_Bytes).subspan(static_cast<std::size_t>(first),
                                                          static_cast<std::size_t>(count));
}

namespace {

// The bytes of a refused read stay empty, so callers have to look at the verdict before they use
// them.
FileRead Refused(PackageVerdict verdict, std::string reason) {
    FileRead read;
    read.verdict = verdict;
    read.reason = std::move(reason);
    return read;
}

// `error` is passed in as a value because the directory lookup below may itself change errno.
FileRead CannotOpen(const std::string& path, int error) {
    if (error == ENOENT) return Refused(PackageVerdict::CannotOpen, "there is no such file");
    std::error_code ignored;
    // The overload with an error code does not throw; when the lookup fails, the path counts as no
    // directory and the system's own reason is reported.
    if (std::filesystem::is_directory(path, ignored))
        return Refused(PackageVerdict::NotRegularFile, "it is a directory, not a package file");
    return Refused(PackageVerdict::CannotOpen,
                   std::string("it cannot be opened: ") + std::strerror(error));
}

// What a file that is not a regular one is, in the words of the refusal.
FileRead NotRegular(mode_t mode) {
    // The mode comes from the opened file rather than from a second look at the path, so the
    // wording fits what was really opened. A mode of 0, left when fstat failed on Windows, matches
    // none of the kinds and gets the general text at the end.
    if (S_ISDIR(mode))
        return Refused(PackageVerdict::NotRegularFile, "it is a directory, not a package file");
#if !defined(_WIN32)
    if (S_ISFIFO(mode))
        return Refused(PackageVerdict::NotRegularFile, "it is a FIFO, not a regular file");
#endif
    if (S_ISCHR(mode))
        return Refused(PackageVerdict::NotRegularFile, "it is a device, not a regular file");
    return Refused(PackageVerdict::NotRegularFile, "it is not a regular file");
}

FileRead TooLarge(std::uint64_t size, std::uint64_t limit) {
    char text[128];
    std::snprintf(text, sizeof text, "it holds %s%llu bytes, more than the %llu a package may hold",
                  size > limit ? "" : "more than ", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(limit));
    return Refused(PackageVerdict::TooLarge, text);
}

}  // namespace

// Opens the file, checks on the open handle that it is a regular one, then reads until the end
// while holding the buffer to at most limit + 1 bytes. Each return after a successful open closes
// the handle first; a new early return must do the same.
FileRead ReadBoundedFile(const std::string& path, std::uint64_t limit) {
#if defined(_WIN32)
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return CannotOpen(path, errno);
    const auto close = [file] { std::fclose(file); };
    struct stat status {};
    if (::fstat(::_fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        close();
        return NotRegular(status.st_mode);
    }
    // A short count is passed on as it is. Only when nothing arrived does the stream's error flag
    // separate a failure (-1) from the end of the file (0).
    const auto readSome = [file](std::uint8_t* into, std::size_t count) -> long long {
        const std::size_t got = std::fread(into, 1, count, file);
        return got == 0 && std::ferror(file) ? -1 : static_cast<long long>(got);
    };
#else
    // Opened without blocking and looked at before any read: a FIFO would
    // block the open or the first read until a writer came, a device would
    // never end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return CannotOpen(path, errno);
    const auto close = [fd] { ::close(fd); };
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // errno is saved before the close, which may overwrite it.
        const int error = errno;
        close();
        return CannotOpen(path, error);
    }
    if (!S_ISREG(status.st_mode)) {
        close();
        return NotRegular(status.st_mode);
    }
    // A signal that interrupts the read before any byte arrived is no failure, so the call is
    // repeated; other errors come back as -1 with errno set.
    const auto readSome = [fd](std::uint8_t* into, std::size_t count) -> long long {
        for (;;) {
            const ssize_t got = ::read(fd, into, count);
            if (got >= 0 || errno != EINTR) return got;
        }
    };
#endif
    const std::uint64_t size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    // A size already known to be too large is refused before any memory is set aside for it.
    if (size > limit) {
        close();
        return TooLarge(size, limit);
    }
    FileRead read;
    // The reported size is only a first guess: the file may grow or shrink meanwhile, and the loop
    // ends at the real end of the file.
    read.bytes.resize(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    // One byte past the limit is asked for, so that a file that grew while
    // read is seen rather than cut at the limit.
    for (;;) {
        // A full buffer does not prove the end, so it grows and one more read is made. A 100-byte
        // file grows to 4196 and the next read returns 0; a 10000-byte one grows to 20000. Since
        // `filled` is at most `limit` here, the new size is always larger and the read never asks
        // for 0 bytes, which would look like the end.
        if (filled == read.bytes.size()) {
            if (filled > limit) {
                close();
                return TooLarge(filled, limit);
            }
            read.bytes.resize(std::min<std::uint64_t>(
                limit + 1, std::max<std::uint64_t>(filled * 2, filled + 4096)));
        }
        const long long got = readSome(read.bytes.data() + filled, read.bytes.size() - filled);
        if (got < 0) {
            const int error = errno;
            close();
            return Refused(PackageVerdict::CannotOpen,
                           std::string("it could not be read: ") + std::strerror(error));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    close();
    // Cuts off the unused growth, so that the length of the bytes is the length of the file as
    // read.
    read.bytes.resize(filled);
    read.verdict = PackageVerdict::Usable;
    return read;
}

// Success means only that the bytes could be read: the package may still be empty or malformed,
// which CheckPackage tells. On a refusal `package` stays null and `refusal` holds the reason.
PackageRead ReadPackageFile(const std::string& path) {
    PackageRead read;
    FileRead file = ReadBoundedFile(path);
    if (file.verdict != PackageVerdict::Usable) {
        read.refusal.verdict = file.verdict;
        read.refusal.detail = std::move(file.reason);
        return read;
    }
    read.package = std::make_shared<const Package>(path, std::move(file.bytes));
    return read;
}

PackageRead PackageFromBytes(std::string name, std::vector<std::uint8_t> bytes) {
    PackageRead read;
    // Bytes already in memory have not passed through ReadBoundedFile, so the size limit is
    // applied here, with the same verdict and wording.
    if (bytes.size() > kMaxPackageBytes) {
        FileRead refused = TooLarge(bytes.size(), kMaxPackageBytes);
        read.refusal.verdict = refused.verdict;
        read.refusal.detail = std::move(refused.reason);
        return read;
    }
    read.package = std::make_shared<const Package>(std::move(name), std::move(bytes));
    return read;
}

namespace {

// `number` counts from 1 in file order, while the offset is that of the header, not of the
// payload.
std::string ImageDetail(std::size_t number, const PackageImage& image) {
    const FirmwareImageHeader& h = image.header;
    char text[128];
    std::snprintf(text, sizeof text, "image %zu at 0x%llx: desAddress 0x%08x desLen 0x%x pid %u",
                  number, static_cast<unsigned long long>(image.offset), h.desAddress, h.desLen,
                  unsigned{h.pid});
    return text;
}

// A main-MCU image's version word is what the pad reports once updated: this
// one would make it read as a pad whose version address is erased.
bool ReadsAsNoVersion(const PackageImage& image) {
    return image.target == ImageTarget::MainMcu && image.header.version == kNoVersionWord;
}

}  // namespace

PackageCheck CheckPackage(const Package& package) {
    PackageCheck check;
    const std::uint64_t length = package.Length();
    check.fileLength = length;
    std::uint64_t total = 0;
    // Every image counts here, including those after the end marker and those for no known MCU,
    // since this check is about the file's layout. The 64-bit sum matters: a desLen of 0xFFFFFFE8
    // plus the 28-byte header gives 0x100000004, which 32 bits would show as 4. That case is
    // tested before plain truncation, which it would also satisfy.
    for (const PackageImage& image : package.Images()) total += image.header.desLen;
    const std::uint64_t end = package.WalkEnd();
    if (length == 0)
        check.verdict = PackageVerdict::Empty;
    else if (end < length)
        // 1 to 27 bytes where a header should start.
        check.verdict = PackageVerdict::ShortTail;
    else if (end > UINT32_MAX || total > UINT32_MAX)
        // A desLen that a 32-bit sum would wrap round to a small value, where
        // it could land on the file's length.
        check.verdict = PackageVerdict::SumsWrap;
    else if (end > length)
        check.verdict = PackageVerdict::Truncated;
    else if (total == 0)
        check.verdict = PackageVerdict::NoPayload;
    else
        check.verdict = PackageVerdict::Usable;
    // Either mode writes the version word of a main image before the end.
    const std::vector<PackageImage>& images = package.Images();
    // The verdict in the loop condition does two jobs: the images are looked at only if the layout
    // passed, and the first offending one ends the search.
    for (std::size_t i = 0; check.verdict == PackageVerdict::Usable && i < images.size(); ++i) {
        if (images[i].afterEnd) break;
        if (!ReadsAsNoVersion(images[i])) continue;
        check.verdict = PackageVerdict::NoVersion;
        check.detail = ImageDetail(i + 1, images[i]);
    }
    // The cast loses nothing, because a total above 32 bits has already been refused as SumsWrap.
    check.payloadTotal =
        check.verdict == PackageVerdict::Usable ? static_cast<std::uint32_t>(total) : 0;
    return check;
}

// A result of 0 always means refused, since a package whose images carry no payload is not Usable
// either.
std::uint32_t GetPackagePayloadTotal(const Package& package) {
    return CheckPackage(package).payloadTotal;
}

const char* PackageVerdictText(PackageVerdict verdict) {
    switch (verdict) {
        case PackageVerdict::Usable:
            return "usable";
        case PackageVerdict::CannotOpen:
            return "cannot open the file";
        case PackageVerdict::NotRegularFile:
            return "not a regular file";
        case PackageVerdict::TooLarge:
            return "the file is larger than any pad's flash";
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
            return "an ATmcu image covers its version word at ATmcu address 0 to 3";
        case PackageVerdict::MainCoversVersionWord:
            return "a main-MCU image holds firmware where the pad's version word is written";
        case PackageVerdict::NoVersion:
            return "the main-MCU image's version word is 0xffffffff, what a pad reports when it "
                   "has none";
        case PackageVerdict::FirstImageNotMain:
            return "the first image, the one application mode sends, is not a main-MCU image";
        case PackageVerdict::ImagesOverlap:
            return "two images write the same bytes of one MCU";
        case PackageVerdict::EraseCoversImage:
            return "an image's erase clears bytes that an image before it wrote";
    }
    // Reached only by a value outside the cases above; each of them returns.
    return "unknown";
}

std::string PackageCheckText(const PackageCheck& check) {
    std::string text = PackageVerdictText(check.verdict);
    if (!check.detail.empty()) text += " (" + check.detail + ")";
    return text;
}

namespace {

// Bit 31 of an address selects the ATmcu; the other 31 bits are the address
// inside the MCU, and the writes of an image run on in them, wrapping round
// past the top.
constexpr std::uint64_t kMcuSpace = 0x80000000;
// The pad clears whole units of this size, every one the erase's range touches.
constexpr std::uint64_t kEraseUnit = 0x8000;
// An address inside the ATmcu, with bit 31 already taken off, so that it compares directly with
// the spans.
constexpr std::uint32_t kAtMcuVersionAddress = 0;
constexpr std::uint64_t kVersionWordSize = 4;

// A range of one MCU's addresses, [first, end) with end at most kMcuSpace.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// `length` bytes from `start` inside the MCU, as one or two spans.
std::vector<Span> SpansFrom(std::uint64_t start, std::uint64_t length) {
    std::vector<Span> spans;
    // Drops bit 31, so callers may pass a full address or one inside the MCU.
    start %= kMcuSpace;
    // A longer run would only come round to addresses it already covers; the cap also keeps the
    // result to two spans at most.
    length = std::min(length, kMcuSpace);
    if (length == 0) return spans;
    if (start + length <= kMcuSpace) return {{start, start + length}};
    // The part past the top continues at 0: start 0x7FFFFF00 with length 0x200 becomes
    // 0x7FFFFF00..0x80000000 and 0..0x100.
    return {{start, kMcuSpace}, {0, start + length - kMcuSpace}};
}

// Ends are exclusive, so ranges that merely touch, such as 0..0x100 and 0x100..0x200, do not meet.
// An empty list meets nothing.
bool Meet(const std::vector<Span>& a, const std::vector<Span>& b) {
    for (const Span& x : a)
        for (const Span& y : b)
            if (x.first < y.end && y.first < x.end) return true;
    return false;
}

// An image as the boot-mode run writes it.
struct Written {
    std::size_t number = 0;
    // Borrowed from the package's image list, which has to outlive this record.
    const PackageImage* image = nullptr;
    std::vector<Span> writes;
    std::vector<Span> erase;
};

// Works out both ranges of one image inside its MCU. For desAddress 0x01027F00 and desLen 0x200,
// the writes are 0x01027F00..0x01028100; the length asked for is 0x8000, so the erase reaches
// 0x0102FF00 and, widened to whole units, covers 0x01020000..0x01030000.
Written WrittenBy(std::size_t number, const PackageImage& image) {
    Written written;
    written.number = number;
    written.image = &image;
    const std::uint64_t start = image.header.desAddress % kMcuSpace;
    written.writes = SpansFrom(start, image.header.desLen);
    // The run asks for the length rounded up to the unit; the pad clears every
    // unit that range touches.
    const std::uint64_t asked =
        (std::uint64_t{image.header.desLen} + kEraseUnit - 1) / kEraseUnit * kEraseUnit;
    const std::uint64_t first = start / kEraseUnit * kEraseUnit;
    const std::uint64_t end = (start + asked + kEraseUnit - 1) / kEraseUnit * kEraseUnit;
    // An erase that runs past the top of the MCU wraps in the same way as the writes do.
    written.erase = SpansFrom(first, end - first);
    return written;
}

// "image 1 (main, 0x01020000..0x01020100) and image 3 (main, 0x01020080..0x01020180)"
std::string PairDetail(const Written& before, const Written& after, const char* what) {
    const auto one = [](const Written& w) {
        const FirmwareImageHeader& h = w.image->header;
        char text[128];
        // The write range is printed with the full desAddress, bit 31 included, and its end is
        // summed in 64 bits, so it may pass 0xffffffff instead of wrapping.
        std::snprintf(text, sizeof text, "image %zu at 0x%llx writes %s 0x%08x..0x%08llx", w.number,
                      static_cast<unsigned long long>(w.image->offset),
                      ImageTargetName(w.image->target), h.desAddress,
                      static_cast<unsigned long long>(std::uint64_t{h.desAddress} + h.desLen));
        return std::string(text);
    };
    std::string text = one(before) + "; " + one(after);
    // `after.erase` must not be empty when `what` is given. The erase is printed in addresses
    // inside the MCU, so for an ATmcu image it can lack the bit 31 that the write range shows. A
    // wrapped erase prints its start near the top and its end near 0.
    if (what != nullptr) {
        char erase[128];
        std::snprintf(erase, sizeof erase, "; %s 0x%08llx..0x%08llx", what,
                      static_cast<unsigned long long>(after.erase.front().first),
                      static_cast<unsigned long long>(after.erase.back().end));
        text += erase;
    }
    return text;
}

// What a main-MCU image holds in the 4 bytes of the pad's version word: empty
// when it does not reach them or leaves them erased (0xFF), else the words
// that say where and what.
std::string FirmwareUnderVersionWord(const Package& package, const PackageImage& image,
                                     std::uint32_t versionAddress) {
    const FirmwareImageHeader& header = image.header;
    // Intersects the payload with the version word. A payload at 0x01020000 of 0x100 bytes and a
    // word at 0x010200FE share 0x010200FE..0x01020100, so just two bytes are examined.
    const std::uint64_t first = std::max<std::uint64_t>(header.desAddress, versionAddress);
    const std::uint64_t end = std::min(std::uint64_t{header.desAddress} + header.desLen,
                                       std::uint64_t{versionAddress} + kVersionWordSize);
    if (first >= end) return std::string();
    // The image must not be truncated: the subspan is computed from desLen, and a shorter payload
    // would be read past its end.
    const std::span<const std::uint8_t> under = package.Payload(image).subspan(
        static_cast<std::size_t>(first - header.desAddress), static_cast<std::size_t>(end - first));
    if (std::all_of(under.begin(), under.end(), [](std::uint8_t byte) { return byte == 0xFF; }))
        return std::string();
    std::string held;
    for (std::size_t i = 0; i < under.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", under[i]);
        held += hex;
    }
    // Leads to the byte in the file: for the example above with the header at offset 0, 28 + 0xFE
    // gives 0x11a.
    const std::uint64_t at =
        image.offset + FirmwareImageHeader::kSize + (first - header.desAddress);
    char text[160];
    std::snprintf(text, sizeof text,
                  "the pad's version word at 0x%08x would overwrite its bytes %s at file offset "
                  "0x%llx",
                  versionAddress, held.c_str(), static_cast<unsigned long long>(at));
    return std::string(text);
}

}  // namespace

// Judges what one mode would write and stops at the first refusal. Application mode looks at the
// first image alone; boot mode goes through the images in order and remembers those accepted.
// Without a mainVersionAddress, the test of firmware under the main version word is left out.
PackageCheck CheckImagesForUpdate(const Package& package, bool bootMode,
                                  std::optional<std::uint32_t> mainVersionAddress) {
    PackageCheck check;
    const std::uint64_t length = package.Length();
    check.fileLength = length;
    // Changes the outer `check` and returns a copy, so the file length set above goes out with
    // each refusal.
    const auto refuse = [&check](PackageVerdict verdict, std::string detail) {
        check.verdict = verdict;
        check.detail = std::move(detail);
        check.payloadTotal = 0;
        return check;
    };
    if (length == 0) return refuse(PackageVerdict::Empty, "");
    const std::vector<PackageImage>& images = package.Images();
    // The file has bytes but not enough for one header.
    if (images.empty()) return refuse(PackageVerdict::ShortTail, "");

    if (!bootMode) {
        const PackageImage& first = images.front();
        // The target comes first because the tests after it make sense only for a main-MCU image.
        // Images behind the first are ignored, so their faults do not stop this mode.
        if (first.target != ImageTarget::MainMcu)
            return refuse(PackageVerdict::FirstImageNotMain, ImageDetail(1, first));
        if (first.header.desLen == 0)
            return refuse(PackageVerdict::EmptyImage, ImageDetail(1, first));
        if (ReadsAsNoVersion(first))
            return refuse(PackageVerdict::NoVersion, ImageDetail(1, first));
        if (first.truncated) {
            char text[96];
            std::snprintf(text, sizeof text, "; the file holds 0x%llx bytes",
                          static_cast<unsigned long long>(length));
            return refuse(PackageVerdict::Truncated, ImageDetail(1, first) + text);
        }
        check.verdict = PackageVerdict::Usable;
        check.payloadTotal = first.header.desLen;
        check.version = first.header.version;
        // Holds without a further test, as any other target was refused above.
        check.writesMainVersion = true;
        return check;
    }

    // The images as the boot-mode run meets them: the first whatever its
    // version, then each one up to a header with version 0; each is checked
    // against those written before it, since the run erases and writes them
    // one after the other.
    std::optional<std::uint32_t> mainVersion;
    std::optional<std::uint32_t> atMcuVersion;
    std::uint64_t total = 0;
    std::vector<Written> written;
    const std::vector<Span> atMcuVersionWord = SpansFrom(kAtMcuVersionAddress, kVersionWordSize);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const PackageImage& image = images[i];
        if (image.afterEnd) break;
        // A skipped image still takes up a number, so the messages count images by their place in
        // the file.
        if (image.target == ImageTarget::Other) continue;
        const std::size_t number = i + 1;
        // Refusing length 0 here also ensures that every accepted image has nonempty write and
        // erase spans and adds to the total.
        if (image.header.desLen == 0)
            return refuse(PackageVerdict::EmptyImage, ImageDetail(number, image));
        if (ReadsAsNoVersion(image))
            return refuse(PackageVerdict::NoVersion, ImageDetail(number, image));
        Written current = WrittenBy(number, image);
        // The spans catch an image that reaches the word by wrapping: desAddress 0xFFFFFFF0 with
        // desLen 0x20 also writes 0..0x10.
        if (image.target == ImageTarget::ATmcu && Meet(current.writes, atMcuVersionWord))
            return refuse(PackageVerdict::AtMcuCoversVersionWord, ImageDetail(number, image));
        // Truncated images are passed over because the bytes under the word may not be in the
        // file.
        if (image.target == ImageTarget::MainMcu && mainVersionAddress && !image.truncated) {
            const std::string landsOn =
                FirmwareUnderVersionWord(package, image, *mainVersionAddress);
            if (!landsOn.empty())
                return refuse(PackageVerdict::MainCoversVersionWord,
                              ImageDetail(number, image) + "; " + landsOn);
        }
        for (const Written& before : written) {
            // The two MCUs have separate address spaces, so equal addresses in them are no
            // conflict.
            if (before.image->target != image.target) continue;
            if (Meet(before.writes, current.writes))
                return refuse(PackageVerdict::ImagesOverlap, PairDetail(before, current, nullptr));
            // Catches images that share an erase unit without overlapping. ATmcu images at 0x100
            // and 0x400, each 0x100 long, write apart, yet the second's erase of 0..0x10000 clears
            // the first. The reverse is harmless: an earlier erase is over before the later image
            // is written.
            if (Meet(before.writes, current.erase))
                return refuse(PackageVerdict::EraseCoversImage,
                              PairDetail(before, current, "the second's erase clears"));
        }
        (image.target == ImageTarget::MainMcu ? mainVersion : atMcuVersion) = image.header.version;
        total += image.header.desLen;
        // Added only after all tests have passed, so an image is never compared with itself.
        written.push_back(std::move(current));
    }
    // Every accepted image added at least one byte, so 0 means that none was accepted.
    if (total == 0) return refuse(PackageVerdict::NothingToWrite, "");
    check.verdict = PackageVerdict::Usable;
    // Several large images can sum past 32 bits; the total then stays at the maximum instead of
    // wrapping to a small number.
    check.payloadTotal = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
    check.writesMainVersion = mainVersion.has_value();
    // The main MCU's version takes precedence when both MCUs are written; a package with ATmcu
    // images alone reports theirs.
    check.version = mainVersion ? *mainVersion : atMcuVersion.value_or(0);
    return check;
}
