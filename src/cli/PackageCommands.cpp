// inspect and pack: the package format from both sides, with no pad.

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <span>

#include "cli/Commands.h"
#include "support/Trace.h"
#include "support/VersionText.h"

namespace korvex::cli {

namespace {

// The short codes are what scripts read: the "reason" of inspect's JSON, its reason= line and the
// list from InspectReasonCodes all come from here. Changing a string changes that output, while
// the sentences for people come from PackageRefusal and PackageVerdictText.
const char* VerdictCode(PackageVerdict verdict) {
    switch (verdict) {
        case PackageVerdict::Usable:
            return "usable";
        case PackageVerdict::CannotOpen:
            return "cannot-open";
        case PackageVerdict::Empty:
            return "empty";
        case PackageVerdict::Truncated:
            return "truncated";
        case PackageVerdict::SumsWrap:
            return "sums-wrap";
        case PackageVerdict::ShortTail:
            return "short-tail";
        case PackageVerdict::NoPayload:
            return "no-payload";
        case PackageVerdict::NothingToWrite:
            return "nothing-to-write";
        case PackageVerdict::EmptyImage:
            return "empty-image";
        case PackageVerdict::AtMcuCoversVersionWord:
            return "atmcu-covers-version-word";
        case PackageVerdict::MainCoversVersionWord:
            return "main-covers-version-word";
        case PackageVerdict::NoVersion:
            return "no-version";
        case PackageVerdict::FirstImageNotMain:
            return "first-image-not-main";
        case PackageVerdict::NotRegularFile:
            return "not-regular-file";
        case PackageVerdict::TooLarge:
            return "too-large";
        case PackageVerdict::ImagesOverlap:
            return "images-overlap";
        case PackageVerdict::EraseCoversImage:
            return "erase-covers-image";
    }
    // Reached when the value matches no case above. The switch has no default label, so a compiler
    // with that warning enabled can point out an enumerator that lacks a code.
    return "unknown";
}

// What inspect can refuse a package for: reading the file and the package's
// own check. The checks against a pad's mode are flash's, which says its
// refusals in words; a verdict that inspect comes to give belongs here, and
// its code in docs/cli.md.
constexpr PackageVerdict kInspectRefusals[] = {
    PackageVerdict::CannotOpen, PackageVerdict::NotRegularFile, PackageVerdict::TooLarge,
    PackageVerdict::Empty,      PackageVerdict::Truncated,      PackageVerdict::SumsWrap,
    PackageVerdict::ShortTail,  PackageVerdict::NoPayload,      PackageVerdict::NoVersion,
};

// Strict: the whole text is one number in range (decimal or 0x hex).
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& value) {
    // strtoull accepts a sign and would turn "-1" into a huge positive number, so signs are
    // refused before it runs. Empty text is refused here because strtoull would report it as 0
    // without an error.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoull sets errno to ERANGE on overflow but does not clear it on success, so a leftover
    // error would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 0);
    // All three tests are needed: errno catches overflow of the 64-bit type, the end pointer
    // catches trailing text as in "12x", and max catches the field's own limit, so 70000 fails
    // against 0xFFFF. `value` has been written even when the result is false.
    return errno == 0 && *end == '\0' && value <= max;
}

// "2", "2.5", "2.05": the version number in hundredths.
bool ParseVersionNumber(const std::string& text, std::uint32_t& hundredths) {
    // Without a dot, find gives npos and substr(0, npos) is the whole text, so "2" is handled as a
    // whole part with no fraction.
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Checking for digits first means stoul cannot throw for bad input, and the limit of three
    // whole digits keeps the sum at 99999 or less, well inside 32 bits. "2." and ".5" are both
    // refused, as is a third decimal.
    if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.size() > 2 || fraction.find_first_not_of("0123456789") != std::string::npos ||
        (dot != std::string::npos && fraction.empty()) || whole.size() > 3)
        return false;
    std::uint32_t value = static_cast<std::uint32_t>(std::stoul(whole)) * 100;
    // A single decimal is padded on the right, so "2.5" becomes "50" and gives 250, while "2.05"
    // gives 205. Without the padding 2.5 and 2.05 would be the same version.
    if (!fraction.empty())
        value += static_cast<std::uint32_t>(
            std::stoul(fraction + std::string(2 - fraction.size(), '0')));
    // The number must fit the low 16 bits of the version word, so 655.35 (65535) passes and 655.36
    // does not. `hundredths` is left alone on every refusal.
    if (value > 0xFFFF) return false;
    hundredths = value;
    return true;
}

}  // namespace

// Gives the most specific sentence available for a refusal: the reader's own detail, then figures
// worked out from the image list, then the general text for the verdict. `package` may be null, as
// it is when the file could not be read; cases that need it break out to the general text.
std::string PackageRefusal(const Package* package, const PackageCheck& check) {
    switch (check.verdict) {
        case PackageVerdict::NotRegularFile:
        case PackageVerdict::CannotOpen:
        case PackageVerdict::TooLarge:
            // The reader's own words.
            if (!check.detail.empty()) return check.detail;
            break;
        case PackageVerdict::Truncated:
        case PackageVerdict::ShortTail: {
            if (package == nullptr) break;
            // `end` follows the end of the image last visited. If the loop finds no truncated
            // image, it is left at the end of the last one, which is where a short tail begins.
            std::uint64_t end = 0;
            const std::vector<PackageImage>& images = package->Images();
            for (std::size_t i = 0; i < images.size(); ++i) {
                const PackageImage& image = images[i];
                // An image occupies its header plus desLen payload bytes. The first truncated
                // image ends the search; if its end lies 10 bytes beyond the file's length, the
                // message says it runs 10 bytes past the end.
                end = image.offset + FirmwareImageHeader::kSize + image.header.desLen;
                if (!image.truncated) continue;
                const std::uint64_t past = end - check.fileLength;
                return FormatText(
                    "image %zu at offset 0x%llx is cut short: its desLen %u runs %llu byte%s past "
                    "the end of the file (%llu bytes long)",
                    i + 1, static_cast<unsigned long long>(image.offset), image.header.desLen,
                    static_cast<unsigned long long>(past), past == 1 ? "" : "s",
                    static_cast<unsigned long long>(check.fileLength));
            }
            // The comparison guards the unsigned subtraction below, which would wrap to a huge
            // count if `end` lay at or beyond the file's length.
            if (check.verdict == PackageVerdict::ShortTail && end < check.fileLength)
                return FormatText(
                    "%llu bytes are left at offset 0x%llx, too few for a %zu-byte image header",
                    static_cast<unsigned long long>(check.fileLength - end),
                    static_cast<unsigned long long>(end), FirmwareImageHeader::kSize);
            break;
        }
        default:
            break;
    }
    return PackageVerdictText(check.verdict);
}

// Codes come out in the order of kInspectRefusals, so a verdict added to that table appears here
// without another edit, provided VerdictCode has a case for it.
std::vector<std::string> InspectReasonCodes() {
    std::vector<std::string> codes;
    for (const PackageVerdict verdict : kInspectRefusals) codes.push_back(VerdictCode(verdict));
    return codes;
}

std::string VersionWithBeta(std::uint32_t versionWord) {
    // An erased version word: the pad has no version, not 655.35 beta65535.
    return versionWord == kNoVersionWord ? "no version" : FormatVersionWord(versionWord);
}

// Reads and checks the file, prints what was found, and then decides the exit status. The listing
// is printed for refused files too, so a damaged package can still be examined.
int RunInspect(const std::vector<std::string>& args, const CliIo& io) {
    const auto parsed = ParseArgs(args, {"--json"}, {}, io);
    if (!parsed) return kExitUsage;
    if (parsed->positionals.size() != 1) return UsageError(io, "inspect takes one FILE");
    const std::string& path = parsed->positionals.front();

    const PackageRead read = ReadPackageFile(path);
    // When there is no package, the reader's refusal stands in for the check. Everything below can
    // then use `check` without asking which of the two steps produced it.
    const PackageCheck check = read.package ? CheckPackage(*read.package) : read.refusal;
    // With no package the image list is empty, so both output forms print no images but keep their
    // other fields.
    static const std::vector<PackageImage> kNone;
    const std::vector<PackageImage>& images = read.package ? read.package->Images() : kNone;
    const bool accepted = check.verdict == PackageVerdict::Usable;

    if (parsed->Has("--json")) {
        // The path goes through JsonString because a file name may hold quotes or control
        // characters that would break the document. Numbers are written in decimal throughout, as
        // JSON has no hex literals; the plain form shows offsets and addresses in hex.
        std::string json = "{\"file\":" + JsonString(path) +
                           FormatText(",\"length\":%llu,\"images\":[",
                                      static_cast<unsigned long long>(check.fileLength));
        for (std::size_t i = 0; i < images.size(); ++i) {
            const PackageImage& image = images[i];
            const FirmwareImageHeader& h = image.header;
            // The version word is split in two: "version" is rendered without its beta, and "beta"
            // is the high 16 bits. The raw word is given as well, so nothing is lost in the
            // formatting.
            json += FormatText(
                "%s{\"offset\":%llu,\"versionWord\":%u,\"version\":\"%s\",\"beta\":%u,"
                "\"desAddress\":%u,\"desLen\":%u,\"pid\":%u,\"target\":\"%s\","
                "\"truncated\":%s,\"afterEnd\":%s}",
                i == 0 ? "" : ",", static_cast<unsigned long long>(image.offset), h.version,
                FormatVersionWord(h.version, {2, BetaShown::Never}).c_str(), h.version >> 16,
                h.desAddress, h.desLen, unsigned{h.pid}, ImageTargetName(image.target),
                image.truncated ? "true" : "false", image.afterEnd ? "true" : "false");
        }
        json += FormatText("],\"payloadTotal\":%u,\"accepted\":%s,\"reason\":", check.payloadTotal,
                           accepted ? "true" : "false");
        // "reason" is present in both cases, null when accepted, so a reader of the JSON need not
        // test whether the key exists.
        json += accepted ? std::string("null") : JsonString(VerdictCode(check.verdict));
        json += "}\n";
        std::fputs(json.c_str(), io.out);
    } else {
        // LineText is applied to the path because this form is read line by line and a raw file
        // name could contain a line break.
        std::fprintf(io.out, "file=%s\nlength=%llu\n", LineText(path).c_str(),
                     static_cast<unsigned long long>(check.fileLength));
        for (std::size_t i = 0; i < images.size(); ++i) {
            const PackageImage& image = images[i];
            const FirmwareImageHeader& h = image.header;
            // Images are numbered from 1 here, matching the numbers in PackageRefusal's messages.
            // The truncated and after-end marks are appended only when they apply, so the last
            // fields of a line vary.
            std::fprintf(io.out,
                         "image=%zu offset=0x%llx version=%s beta=%u desAddress=0x%08x "
                         "desLen=%u pid=%u target=%s%s%s\n",
                         i + 1, static_cast<unsigned long long>(image.offset),
                         FormatVersionWord(h.version, {2, BetaShown::Never}).c_str(),
                         h.version >> 16, h.desAddress, h.desLen, unsigned{h.pid},
                         ImageTargetName(image.target), image.truncated ? " truncated" : "",
                         image.afterEnd ? " after-end" : "");
        }
        std::fprintf(io.out, "payload_total=%u\naccepted=%s\n", check.payloadTotal,
                     accepted ? "yes" : "no");
        if (!accepted) std::fprintf(io.out, "reason=%s\n", VerdictCode(check.verdict));
    }
    // The refusal sentence is given in both output forms, after the listing. The package pointer
    // may be null here, which PackageRefusal allows for.
    if (!accepted) {
        Complain(io, path + ": not accepted: " + PackageRefusal(read.package.get(), check));
        return kExitPackageUnusable;
    }
    return kExitOk;
}

namespace {

// One --image of pack and the options that follow it.
struct ImageArguments {
    // The map holds option names with their dashes, such as "--version", and the value text as
    // typed. ImageHeaderFromOptions does the parsing later.
    std::string payloadPath;
    std::map<std::string, std::string> options;
};

// pack's OUT file and images; a status when the arguments end the command.
std::optional<int> ParsePackArguments(const std::vector<std::string>& args, const CliIo& io,
                                      std::string& outPath,
                                      std::vector<ImageArguments>& requested) {
    // Position matters: an option belongs to the nearest --image before it. In "out.bin --image a
    // --version 2.05 --image b --version 1.00", a gets 2.05 and b gets 1.00. OUT may stand
    // anywhere among them.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (!outPath.empty()) return UsageError(io, "pack takes one OUT file; " + arg + "?");
            outPath = arg;
            continue;
        }
        const bool known = arg == "--image" || arg == "--version" || arg == "--beta" ||
                           arg == "--address" || arg == "--pid";
        if (!known) return UsageError(io, "unknown option " + arg);
        // The known options all take a value, and the next argument is consumed as that value
        // whatever it looks like. The bounds test must come before the ++i below.
        if (i + 1 >= args.size()) return UsageError(io, arg + " needs a value");
        const std::string& value = args[++i];
        if (arg == "--image") {
            requested.push_back({value, {}});
            continue;
        }
        if (requested.empty()) return UsageError(io, arg + " must follow the --image it describes");
        // emplace does not replace an existing key, so its false result reveals a repeated option.
        // The same option on a different image is fine, because each image has its own map.
        if (!requested.back().options.emplace(arg, value).second)
            return UsageError(io, arg + " given twice for image " + requested.back().payloadPath);
    }
    if (outPath.empty()) return UsageError(io, "pack needs an OUT file");
    if (requested.empty()) return UsageError(io, "pack needs at least one --image");
    return std::nullopt;
}

// The header of the `index`-th image but its length, from its options; a
// status when they end the command.
std::optional<int> ImageHeaderFromOptions(const ImageArguments& wanted, std::size_t index,
                                          const CliIo& io, FirmwareImageHeader& header) {
    // Returns a pointer into `wanted`, or null when the option was not given, so absence can be
    // told from an empty value.
    const auto option = [&wanted](const char* name) -> const std::string* {
        const auto found = wanted.options.find(name);
        return found == wanted.options.end() ? nullptr : &found->second;
    };
    std::uint32_t number = 0;
    if (!option("--version"))
        return UsageError(io, "image " + wanted.payloadPath + " needs --version");
    if (!ParseVersionNumber(*option("--version"), number))
        return UsageError(io, "--version " + *option("--version") + ": give X.YY, at most 655.35");
    // `value` is shared by the beta, address and pid steps below, so each result has to be stored
    // in the header before the next parse overwrites it.
    unsigned long long value = 0;
    if (option("--beta") && !ParseUnsigned(*option("--beta"), 0xFFFF, value))
        return UsageError(io, "--beta " + *option("--beta") + ": give 0 to 65535");
    // The beta takes the high 16 bits and the hundredths the low 16. Version 2.05 with beta 3 is
    // (3 << 16) | 205, or 0x000300CD. Both parts were limited to 16 bits above, so neither can
    // spill into the other.
    header.version = (static_cast<std::uint32_t>(option("--beta") ? value : 0) << 16) | number;
    // The main MCU's address is the default, and --address replaces it. A pid that is not given
    // stays as the caller's header had it.
    header.desAddress = kMainMcuAddress;
    if (option("--address")) {
        if (!ParseUnsigned(*option("--address"), 0xFFFFFFFF, value))
            return UsageError(io, "--address " + *option("--address") + ": give a 32-bit address");
        header.desAddress = static_cast<std::uint32_t>(value);
    }
    if (option("--pid")) {
        if (!ParseUnsigned(*option("--pid"), 0xFFFF, value))
            return UsageError(io, "--pid " + *option("--pid") + ": give 0 to 65535");
        header.pid = static_cast<std::uint16_t>(value);
    }
    // The updater reads version 0 in a later header as the end of the package.
    if (index > 0 && header.version == 0)
        return UsageError(io, "image " + wanted.payloadPath +
                                  ": version 0.00 beta 0 would end the package before it");
    return std::nullopt;
}

// The image's header and its payload after what `package` holds; a status
// when the payload cannot be read or would not fit. The payload is read as a
// package is: a regular file, and no larger than a package may be.
std::optional<int> AppendImage(const std::string& payloadPath, FirmwareImageHeader header,
                               const CliIo& io, std::vector<std::uint8_t>& package) {
    const FileRead payload = ReadBoundedFile(payloadPath);
    if (payload.verdict != PackageVerdict::Usable) {
        Complain(io, "image " + payloadPath + ": " + payload.reason);
        return kExitPackageUnusable;
    }
    // The size is tested before anything is appended, and counts the new header as well as the
    // payload. `package` is therefore unchanged whenever a status is returned.
    if (package.size() + FirmwareImageHeader::kSize + payload.bytes.size() > kMaxPackageBytes) {
        Complain(
            io, FormatText("image %s: the package would hold more than the %llu bytes a "
                           "package may hold",
                           payloadPath.c_str(), static_cast<unsigned long long>(kMaxPackageBytes)));
        return kExitPackageUnusable;
    }
    // The length comes from the file actually read, never from an option, so header and payload
    // agree. `header` is a copy, and the caller's own is not updated.
    header.desLen = static_cast<std::uint32_t>(payload.bytes.size());
    // Images are laid end to end with no padding: after a first payload of 100 bytes, the second
    // header starts at kSize + 100. A wrong desLen would misplace every image that follows.
    const auto encoded = header.Encode();
    package.insert(package.end(), encoded.begin(), encoded.end());
    package.insert(package.end(), payload.bytes.begin(), payload.bytes.end());
    return std::nullopt;
}

// A file of our own beside `target`, created new under a name nobody holds:
// never one that is there already, which may be a stale or planted file in a
// shared folder, a link to another file or a FIFO that blocks the open. Its
// path and descriptor, or the error of the last attempt.
struct OwnFile {
    // On success `fd` is open and the caller must close it and then rename or remove `path`. On
    // failure `fd` is -1, `path` is empty and `error` holds the errno value.
    std::string path;
    int fd = -1;
    int error = 0;
};
OwnFile CreateOwnFile(const std::string& target) {
    OwnFile own;
#if defined(_WIN32)
    // _O_BINARY keeps the Windows runtime from expanding each 0x0A byte into two, which would
    // corrupt the image and its lengths.
    const int flags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
    const int process = _getpid();
#else
    // O_CREAT with O_EXCL makes the open fail if the name exists, even as a link, so testing and
    // creating are one step with no gap between them.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int process = static_cast<int>(::getpid());
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For target out.bin and process 1234 the first name is out.bin.part-1234-0. It stays in
        // the target's folder so that the later rename does not cross file systems.
        own.path = FormatText("%s.part-%d-%d", target.c_str(), process, attempt);
        own.fd = ::open(own.path.c_str(), flags, 0666);
        if (own.fd >= 0) return own;
        own.error = errno;
        // A taken name is the one failure that another number can cure. Errors such as a missing
        // folder or no permission end the loop at once.
        if (own.error != EEXIST) break;
    }
    own.path.clear();
    return own;
}

// All of `bytes` to `fd`; false with errno set when a write failed.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write is limited to 1 MiB, which keeps the count within the unsigned parameter that
        // the Windows call takes. 2.5 MiB goes out as 1, 1 and 0.5 MiB if nothing is cut short.
        const auto chunk =
            static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        const auto wrote = ::write(fd, bytes.data() + done, chunk);
        // A signal arrived before anything was written, so the same chunk is tried again without
        // advancing `done`.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write of zero bytes makes no progress and sets no errno. Treating it as EIO avoids
            // an endless loop and gives the caller an error to print.
            if (wrote == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Checked as it lies in memory, then written beside the target and renamed,
// so a failed pack leaves no half package; a link at OUT is replaced, not
// followed.
int WritePackage(const std::string& outPath, std::vector<std::uint8_t> bytes,
                 std::size_t imageCount, const CliIo& io) {
    // `bytes` is moved into the package here, so the writing below has to take the data from
    // package.Bytes().
    const Package package(outPath, std::move(bytes));
    const PackageCheck check = CheckPackage(package);
    if (check.verdict != PackageVerdict::Usable) {
        Complain(io, outPath + " not written: " + PackageVerdictText(check.verdict));
        return kExitPackageUnusable;
    }
    const OwnFile part = CreateOwnFile(outPath);
    if (part.fd < 0) {
        Complain(io, FormatText("cannot write %s: cannot create a file beside it: %s",
                                outPath.c_str(), std::strerror(part.error)));
        return kExitFailed;
    }
    const bool written = WriteAll(part.fd, package.Bytes());
    // Saved before close, which may change errno. It has meaning only when `written` is false.
    const int writeError = errno;
    // The file is closed on failure too, so the descriptor is not leaked. It must be closed before
    // the remove or rename, which Windows commonly refuses for an open file, and a delayed write
    // error may first show up here.
    const bool closed = ::close(part.fd) == 0;
    std::error_code error;
    if (!written || !closed) {
        std::filesystem::remove(part.path, error);
        Complain(io, FormatText("cannot write %s: %s", outPath.c_str(),
                                std::strerror(written ? EIO : writeError)));
        return kExitFailed;
    }
    std::filesystem::rename(part.path, outPath, error);
    if (error) {
        // The text is taken before the cleanup, because remove reuses `error` and would replace
        // the reason for the failed rename.
        const std::string why = error.message();
        std::filesystem::remove(part.path, error);
        Complain(io, "cannot write " + outPath + ": " + why);
        return kExitFailed;
    }
    Complain(io, FormatText("wrote %s: %zu image%s, %u payload bytes", outPath.c_str(), imageCount,
                            imageCount == 1 ? "" : "s", check.payloadTotal));
    return kExitOk;
}

}  // namespace

// Builds the whole package in memory, in the order the images were given, and touches OUT only in
// the last step. A bad option or unreadable payload in any image therefore leaves an existing OUT
// as it was.
int RunPack(const std::vector<std::string>& args, const CliIo& io) {
    std::string outPath;
    std::vector<ImageArguments> requested;
    if (const std::optional<int> ended = ParsePackArguments(args, io, outPath, requested))
        return *ended;
    std::vector<std::uint8_t> package;
    for (std::size_t index = 0; index < requested.size(); ++index) {
        // A fresh header for each image keeps an address or pid given for one from carrying over
        // to the next.
        FirmwareImageHeader header;
        if (const std::optional<int> ended =
                ImageHeaderFromOptions(requested[index], index, io, header))
            return *ended;
        if (const std::optional<int> ended =
                AppendImage(requested[index].payloadPath, header, io, package))
            return *ended;
    }
    return WritePackage(outPath, std::move(package), requested.size(), io);
}

}  // namespace korvex::cli
