// The package format: payload totals, image targets, the walk of the images,
// the one reader of a package file, the whole-package checks of boot mode, and
// the fuzz corpus replayed through the fuzzer's own entry point.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "PackageFuzzEntry.h"
#include "package/Package.h"
#include "support/BootPadFixture.h"
#include "support/VersionText.h"

namespace {

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so the bytes are there for the next line to read. Opening without an append flag empties an
// existing file first, and the file test relies on that when it writes package.dat a second time.
void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Puts the parts end to end in the order given, which is how images lie in a package. An empty
// part adds nothing.
std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// A header whose desLen is `desLen` whatever follows it.
std::vector<std::uint8_t> HeaderWithLength(std::uint32_t desLen) {
    // Every field not set below stays zero, the address and the pid included. Only the header is
    // built, so a desLen above 0 promises payload that the caller must add or leave out on
    // purpose.
    std::vector<std::uint8_t> bytes(28, 0);
    // A nonzero first word keeps a header with desLen 0 from being 28 zero bytes, which other
    // cases use as the end of the package.
    PutLe(bytes, 0, 1, 4);
    PutLe(bytes, 8, desLen, 4);
    return bytes;
}

// Only the test that touches real files needs this fixture. The others build their packages in
// memory and are plain tests.
class PackageWalkTest : public EmulatorDirTest {};

// The name is just handed to the Package along with the bytes. Tests that call this need no
// package.dat on disk.
Package InMemory(std::vector<std::uint8_t> bytes) {
    return Package("package.dat", std::move(bytes));
}

// Each case goes through both CheckPackage and GetPackagePayloadTotal, which must agree: a refused
// package has the total 0, never a partial sum. A usable one counts payload bytes without headers,
// so images of 100 and 50 bytes give 150 although the file is 28 + 100 + 28 + 50 = 206 bytes long.
TEST(PackageCheckTest, PayloadTotalAcceptsOnlyImagesThatTileTheFile) {
    const std::vector<std::uint8_t> image100 = ImageBytes(200, kMainMcuAddress, Payload(100, 1));
    const std::vector<std::uint8_t> image50 = ImageBytes(201, 0x4000, Payload(50, 2), 1);
    // The header still promises 100 bytes while 99 are left, the smallest possible cut.
    std::vector<std::uint8_t> cut = image100;
    cut.pop_back();
    // Image 1 (10 bytes), then a desLen that brings both sums round to small
    // values, then an image that ends exactly at the file's end.
    std::vector<std::uint8_t> wrapsBack(100, 0);
    // The first image takes 28 + 10 bytes, so the next header starts at 38.
    PutLe(wrapsBack, 8, 10, 4);
    // In 32 bits the position becomes 38 + 28 + 0xFFFFFFFB = 61 and the payload sum 10 +
    // 0xFFFFFFFB = 5, both small enough to look plausible.
    PutLe(wrapsBack, 38 + 8, 0xFFFFFFFB, 4);
    // From 61 the last image ends at 61 + 28 + 11 = 100, the file's length, and the wrapped
    // payload sum is 5 + 11 = 16. Three headers and 16 bytes are also 100, so a check that
    // compares only the final 32-bit sums would accept this file.
    PutLe(wrapsBack, 61 + 8, 11, 4);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t total;
        PackageVerdict verdict;
    };
    // A rest of 1 to 27 bytes cannot hold a header and refuses the file, while 28 zero bytes form
    // a header with desLen 0 and leave the total at 100. The desLen 0xFFFFFFE4 is chosen because
    // 28 + 0xFFFFFFE4 is exactly 2^32: a 32-bit position would return to 0 and the walk would meet
    // the same header forever.
    const Case cases[] = {
        {"one image", image100, 100, PackageVerdict::Usable},
        {"two images", Join({image100, image50}), 150, PackageVerdict::Usable},
        {"last payload byte cut off", cut, 0, PackageVerdict::Truncated},
        {"empty file", {}, 0, PackageVerdict::Empty},
        {"one header with desLen 0", HeaderWithLength(0), 0, PackageVerdict::NoPayload},
        {"all images empty", Join({HeaderWithLength(0), HeaderWithLength(0)}), 0,
         PackageVerdict::NoPayload},
        {"image then 28 zero bytes", Join({image100, std::vector<std::uint8_t>(28, 0)}), 100,
         PackageVerdict::Usable},
        {"image then 27 bytes", Join({image100, std::vector<std::uint8_t>(27, 0)}), 0,
         PackageVerdict::ShortTail},
        {"image then 1 byte", Join({image100, std::vector<std::uint8_t>(1, 0)}), 0,
         PackageVerdict::ShortTail},
        {"shorter than a header", std::vector<std::uint8_t>(20, 0), 0, PackageVerdict::ShortTail},
        {"desLen 0xFFFFFFFF", Join({HeaderWithLength(0xFFFFFFFF), Payload(8, 0)}), 0,
         PackageVerdict::SumsWrap},
        {"desLen that wraps the position to the start", Join({HeaderWithLength(0xFFFFFFE4)}), 0,
         PackageVerdict::SumsWrap},
        {"sums that wrap back below the length", wrapsBack, 0, PackageVerdict::SumsWrap},
    };
    for (const Case& c : cases) {
        const Package package = InMemory(c.bytes);
        const PackageCheck check = CheckPackage(package);
        EXPECT_EQ(check.verdict, c.verdict) << c.name << ": " << PackageVerdictText(check.verdict);
        EXPECT_EQ(GetPackagePayloadTotal(package), c.total) << c.name;
    }
}

// The walk every reader of the images shares: where each header lies, where
// the walk ends, which image is cut and which come after the end, with a
// desLen that would wrap a 32-bit position.
TEST(PackageCheckTest, ImagesAreDecodedWhereTheWalkMeetsThem) {
    const std::vector<std::uint8_t> image100 = ImageBytes(200, kMainMcuAddress, Payload(100, 1));
    const std::vector<std::uint8_t> image50 = ImageBytes(201, 0x4000, Payload(50, 2), 1);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Each offset is the one before it plus 28 plus that image's desLen: 0, then 0 + 28 + 100
        // = 128.
        std::vector<std::uint64_t> offsets;
        // This is where the last image would end by its desLen, even beyond the file, so it needs
        // 64 bits: 28 + 0xFFFFFFF0 is 4294967308, which 32 bits would hold as 12. Leftover bytes
        // too few for a header are not counted, so 27 bytes after the first image leave it at 128.
        std::uint64_t walkEnd;
        bool lastTruncated;
        // One flag for each decoded image. The zero header that ends the package is flagged
        // itself, as is everything behind it, yet these images are still decoded and listed.
        std::vector<bool> afterEnd;
    };
    const Case cases[] = {
        {"two images", Join({image100, image50}), {0, 128}, 206, false, {false, false}},
        {"image then 27 bytes: no header there",
         Join({image100, std::vector<std::uint8_t>(27, 0)}),
         {0},
         128,
         false,
         {false}},
        {"a zero header ends the package for the run",
         Join({image100, std::vector<std::uint8_t>(28, 0), image50}),
         {0, 128, 156},
         234,
         false,
         {false, true, true}},
        {"desLen near 4 GiB", HeaderWithLength(0xFFFFFFF0), {0}, 28 + 0xFFFFFFF0ull, true, {false}},
        {"empty file", {}, {}, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Package package = InMemory(c.bytes);
        std::vector<std::uint64_t> offsets;
        std::vector<bool> afterEnd;
        for (const PackageImage& image : package.Images()) {
            offsets.push_back(image.offset);
            afterEnd.push_back(image.afterEnd);
            EXPECT_EQ(image.target, TargetOf(image.header));
        }
        EXPECT_EQ(offsets, c.offsets);
        EXPECT_EQ(afterEnd, c.afterEnd);
        EXPECT_EQ(package.WalkEnd(), c.walkEnd);
        // An empty file has no images, and calling back() on an empty vector is undefined.
        if (!package.Images().empty()) {
            const PackageImage& last = package.Images().back();
            EXPECT_EQ(last.truncated, c.lastTruncated);
            // Payload gives only the bytes that are present, not the number the header promises.
            // For desLen 0xFFFFFFF0 in a 28-byte file that is min(0xFFFFFFF0, 28 - 0 - 28) = 0.
            // The explicit 64-bit type is needed because the two arguments differ in type.
            EXPECT_EQ(
                package.Payload(last).size(),
                std::min<std::uint64_t>(last.header.desLen, c.bytes.size() - last.offset - 28));
        }
    }
    // The package is kept in a named variable because the span below owns no bytes and must not
    // outlive it.
    const Package two = InMemory(Join({image100, image50}));
    const std::span<const std::uint8_t> second = two.Payload(two.Images()[1]);
    EXPECT_EQ(std::vector<std::uint8_t>(second.begin(), second.end()), Payload(50, 2));
}

// The only reader of a file the user names: a regular file read whole, and
// nothing else read at all, quickly and within the bound.
TEST_F(PackageWalkTest, OnlyARegularFileWithinTheBoundIsRead) {
    const std::vector<std::uint8_t> bytes = ImageBytes(200, kMainMcuAddress, Payload(100, 1));
    WriteFile("package.dat", bytes);
    const PackageRead read = ReadPackageFile("package.dat");
    // An ASSERT, since the lines below dereference the package and must not run without one.
    ASSERT_TRUE(read.package);
    EXPECT_EQ(read.package->Name(), "package.dat");
    EXPECT_EQ(std::vector<std::uint8_t>(read.package->Bytes().begin(), read.package->Bytes().end()),
              bytes);
    // The copy in memory is the package: the file may change under it.
    WriteFile("package.dat", Payload(10, 3));
    // Still 128 bytes, the length read at first, and not the 10 the file holds now.
    EXPECT_EQ(read.package->Length(), bytes.size());

    std::filesystem::create_directory("folder.dat");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A reader that opened the path before looking at its type could hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo("fifo.dat", 0600), 0);
    WriteFile("large.dat", {});
    // Resizing sets the length without writing 16 MiB from the test, and the added bytes read as
    // zeros. One byte over the bound must be refused; the next file, exactly at the bound, must be
    // accepted.
    std::filesystem::resize_file("large.dat", kMaxPackageBytes + 1);
    WriteFile("largest.dat", {});
    std::filesystem::resize_file("largest.dat", kMaxPackageBytes);
    struct Case {
        const char* path;
        PackageVerdict verdict;
        const char* reason;
    };
    // /dev/zero never reaches an end, so a reader that went on to end of file would not return.
    // largest.dat holds nothing but zeros and is still Usable, because ReadBoundedFile judges the
    // file and not the images in it.
    const Case cases[] = {
        {"missing.dat", PackageVerdict::CannotOpen, "there is no such file"},
        {"folder.dat", PackageVerdict::NotRegularFile, "it is a directory, not a package file"},
        {"fifo.dat", PackageVerdict::NotRegularFile, "it is a FIFO, not a regular file"},
        {"/dev/zero", PackageVerdict::NotRegularFile, "it is a device, not a regular file"},
        {"large.dat", PackageVerdict::TooLarge,
         "it holds 16777217 bytes, more than the 16777216 a package may hold"},
        {"largest.dat", PackageVerdict::Usable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const FileRead file = ReadBoundedFile(c.path);
        EXPECT_EQ(file.verdict, c.verdict) << file.reason;
        // The whole text is compared, not a part of it, and an accepted file must leave the reason
        // empty.
        EXPECT_EQ(file.reason, c.reason);
        if (c.verdict != PackageVerdict::Usable) {
            EXPECT_TRUE(file.bytes.empty());
        }
    }
    // Guards against an accepted file being read short: all 16777216 bytes must arrive.
    EXPECT_EQ(ReadBoundedFile("largest.dat").bytes.size(), kMaxPackageBytes);
}

// Bytes a front end read itself (the page's file input) are held to the file's
// bound, with the same words.
TEST(PackageFromBytesTest, BytesAreBoundAsAFileIs) {
    // One byte over the bound, to match large.dat in the file test. The refusal carries the same
    // sentence, here in its detail.
    const PackageRead large =
        PackageFromBytes("large.dat", std::vector<std::uint8_t>(kMaxPackageBytes + 1));
    EXPECT_FALSE(large.package);
    EXPECT_EQ(large.refusal.verdict, PackageVerdict::TooLarge);
    EXPECT_EQ(large.refusal.detail,
              "it holds 16777217 bytes, more than the 16777216 a package may hold");

    const std::vector<std::uint8_t> bytes = ImageBytes(200, kMainMcuAddress, Payload(100, 1));
    const PackageRead read = PackageFromBytes("package.dat", bytes);
    ASSERT_TRUE(read.package);
    EXPECT_EQ(read.package->Name(), "package.dat");
    EXPECT_EQ(CheckPackage(*read.package).verdict, PackageVerdict::Usable);
    // The bound itself is allowed. The bytes are all zero, so a package comes back even though no
    // image in it has a payload: judging the images is left to CheckPackage and
    // CheckImagesForUpdate.
    EXPECT_TRUE(PackageFromBytes("full.dat", std::vector<std::uint8_t>(kMaxPackageBytes)).package);
}

// What the boot-mode run would do to the pad, checked whole before it erases
// anything: no two images of one MCU on the same bytes, no erase over an image
// written before it (the pad clears every 0x8000 unit the erase touches), no
// version word on firmware. Images that merely meet are fine when no erase
// reaches back.
TEST(PackageCheckTest, ABootModePackageIsRefusedWhenOneImageWouldSpoilAnother) {
    // This lies 0x5FFF0 bytes above the main address, so only a main image longer than that
    // reaches the word. The short main images in the cases stay clear of it, and each refusal
    // comes from the rule its case names.
    constexpr std::uint32_t kVersionAddress = 0x0107FFF0;
    // Main images all start at kMainMcuAddress, so two of them with payload always overlap. The
    // seed only varies their contents.
    const auto main = [](std::size_t size, std::uint8_t seed) {
        return ImageBytes(200, kMainMcuAddress, Payload(size, seed));
    };
    // The last argument is the pid, and 1 makes this an ATmcu image whatever its address is.
    const auto atmcu = [](std::uint32_t address, std::size_t size) {
        return ImageBytes(101, address, Payload(size, 9), 1);
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        PackageVerdict verdict;
        // Words the detail must hold: the two images' numbers and addresses.
        std::vector<std::string> detail;
    };
    // An erase can clear a unit its image never writes: 0x7F00 bytes at 0x10010 end at 0x17F10,
    // yet the unit from 0x18000 is cleared too, since 0x8000 bytes counted from 0x10010 reach
    // 0x18010. Bit 31 of an ATmcu address is ignored, so the second byte of the image at
    // 0x7FFFFFFF falls on address 0, where the version word starts. An image header with desLen 0
    // is refused as EmptyImage, but 28 zero bytes end the package and hide what follows.
    const Case cases[] = {
        {"two main images: both start at the main address",
         Join({main(8, 1), main(8, 2)}),
         PackageVerdict::ImagesOverlap,
         {"image 1 at 0x0 writes main 0x01020000..0x01020008",
          "image 2 at 0x24 writes main 0x01020000..0x01020008"}},
        {"ATmcu images that share bytes",
         Join({atmcu(0x10000, 0x100), atmcu(0x100F0, 0x20)}),
         PackageVerdict::ImagesOverlap,
         {"image 1 at 0x0 writes ATmcu 0x00010000..0x00010100",
          "image 2 at 0x11c writes ATmcu 0x000100f0..0x00010110"}},
        {"ATmcu images that share bytes, one given with bit 31",
         Join({atmcu(0x10000, 0x100), atmcu(0x800100F0, 0x20)}),
         PackageVerdict::ImagesOverlap,
         {"image 1", "image 2"}},
        {"an erase that clears the unit an image before it wrote",
         Join({atmcu(0x10000, 0x100), atmcu(0x10100, 0x100)}),
         PackageVerdict::EraseCoversImage,
         {"image 1 at 0x0 writes ATmcu 0x00010000..0x00010100",
          "image 2 at 0x11c writes ATmcu 0x00010100..0x00010200",
          "the second's erase clears 0x00010000..0x00020000"}},
        {"an erase that reaches up into an image above it, written before",
         Join({atmcu(0x18000, 0x100), atmcu(0x10010, 0x7F00)}),
         PackageVerdict::EraseCoversImage,
         {"image 1", "image 2", "clears 0x00010000..0x00020000"}},
        {"adjacent images on a unit boundary",
         Join({atmcu(0x10000, 0x8000), atmcu(0x18000, 0x100)}),
         PackageVerdict::Usable,
         {}},
        {"adjacent images on a unit boundary, the upper one first",
         Join({atmcu(0x18000, 0x100), atmcu(0x10000, 0x8000)}),
         PackageVerdict::Usable,
         {}},
        {"an erase over where a later image goes: it is written after",
         Join({atmcu(0x14000, 0x100), atmcu(0x18000, 0x100)}),
         PackageVerdict::Usable,
         {}},
        {"the same addresses in the two MCUs",
         Join({main(0x100, 1), atmcu(0x01020000, 0x100)}),
         PackageVerdict::Usable,
         {}},
        {"an ATmcu image a few bytes above its version word",
         atmcu(2, 0x40),
         PackageVerdict::AtMcuCoversVersionWord,
         {"image 1 at 0x0: desAddress 0x00000002"}},
        {"an ATmcu image whose last byte is its version word's first",
         atmcu(0x7FFFFFFF, 2),
         PackageVerdict::AtMcuCoversVersionWord,
         {"image 1"}},
        {"an ATmcu image just above its version word", atmcu(4, 0x40), PackageVerdict::Usable, {}},
        {"a main image with firmware under the version word",
         ImageBytes(200, kMainMcuAddress, Payload(kVersionAddress - kMainMcuAddress + 2, 3)),
         PackageVerdict::MainCoversVersionWord,
         {"version word at 0x0107fff0"}},
        {"an empty image first, ahead of one with firmware",
         Join({main(0, 1), atmcu(0x10000, 0x100)}),
         PackageVerdict::EmptyImage,
         {"image 1 at 0x0"}},
        {"an empty image after one with firmware",
         Join({atmcu(0x10000, 0x100), main(0, 1)}),
         PackageVerdict::EmptyImage,
         {"image 2 at 0x11c"}},
        {"an overlap after the end of the package is no overlap",
         Join({main(8, 1), std::vector<std::uint8_t>(28, 0), main(8, 2)}),
         PackageVerdict::Usable,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With true the boot-mode rules apply, and they need the address where the version word
        // will be written.
        const PackageCheck check = CheckImagesForUpdate(InMemory(c.bytes), true, kVersionAddress);
        EXPECT_EQ(check.verdict, c.verdict) << PackageCheckText(check);
        // Only fragments are compared, so the rest of the wording may change. Usable cases list
        // none and are judged by their verdict alone.
        for (const std::string& words : c.detail)
            EXPECT_NE(check.detail.find(words), std::string::npos) << check.detail;
    }
}

// The pad's version word is written over whatever the main image left at its
// address, so each of its 4 bytes must be erased there, and only those 4
// count: firmware right beside an erased word is fine.
TEST(PackageCheckTest, EveryByteUnderTheMainVersionWordMustBeErased) {
    // Room for firmware in front of the word, so that a check starting too early would meet bytes
    // that are not erased.
    constexpr std::size_t kWordOffset = 0x10;
    constexpr std::uint32_t kVersionAddress = kMainMcuAddress + kWordOffset;
    // Anything but 0xFF would do. Since this value stands on both sides of the word, a check that
    // looks one byte too far would wrongly refuse the fully erased case.
    constexpr std::uint8_t kFirmware = 0x5A;
    struct Case {
        // The image's bytes from the version address on.
        std::vector<std::uint8_t> word;
        // Firmware the image holds after them; 0 ends the image inside the word.
        std::size_t after;
        bool refused;
    };
    // Each of the four positions is once the only erased byte and once the only one that is not,
    // so a check that skips a position or is content with one erased byte fails. In the last two
    // rows the image ends after three bytes of the word: the missing fourth is not held against
    // it, but a 0x12 among the three is.
    const Case cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0x10, false}, {{0xFF, 0x12, 0x34, 0x56}, 0x10, true},
        {{0x12, 0xFF, 0x34, 0x56}, 0x10, true},  {{0x12, 0x34, 0xFF, 0x56}, 0x10, true},
        {{0x12, 0x34, 0x56, 0xFF}, 0x10, true},  {{0x12, 0xFF, 0xFF, 0xFF}, 0x10, true},
        {{0xFF, 0x12, 0xFF, 0xFF}, 0x10, true},  {{0xFF, 0xFF, 0x12, 0xFF}, 0x10, true},
        {{0xFF, 0xFF, 0xFF, 0x12}, 0x10, true},  {{0xFF, 0xFF, 0xFF}, 0, false},
        {{0xFF, 0xFF, 0x12}, 0, true},
    };
    for (const Case& c : cases) {
        // Builds the bytes as the refusal prints them, for example "ff 12 34 56", to serve both as
        // trace label and as expected text.
        std::string held;
        for (const std::uint8_t byte : c.word) {
            // Room for a space, two hex digits and the terminating null.
            char hex[4];
            std::snprintf(hex, sizeof hex, held.empty() ? "%02x" : " %02x", byte);
            held += hex;
        }
        SCOPED_TRACE(held + (c.after == 0 ? ", the image ending there" : ""));
        std::vector<std::uint8_t> payload(kWordOffset, kFirmware);
        payload.insert(payload.end(), c.word.begin(), c.word.end());
        payload.insert(payload.end(), c.after, kFirmware);
        const PackageCheck check = CheckImagesForUpdate(
            InMemory(ImageBytes(200, kMainMcuAddress, payload)), true, kVersionAddress);
        if (!c.refused) {
            EXPECT_EQ(check.verdict, PackageVerdict::Usable) << PackageCheckText(check);
            continue;
        }
        EXPECT_EQ(check.verdict, PackageVerdict::MainCoversVersionWord) << PackageCheckText(check);
        // The offset counts from the start of the file: 28 header bytes plus 0x10 firmware bytes
        // are 44, or 0x2c. When the image ends inside the word, only the bytes it holds are
        // listed.
        EXPECT_NE(check.detail.find("would overwrite its bytes " + held + " at file offset 0x2c"),
                  std::string::npos)
            << check.detail;
    }
}

// 0xFFFFFFFF is what a pad whose version address is erased reports: as a main
// image's version word it is no version, whichever check meets it first. Words
// that merely come close are versions.
TEST(PackageCheckTest, AMainVersionWordThatReadsAsNoneIsRefusedByEveryCheck) {
    const auto main = [](std::uint32_t version) {
        return ImageBytes(version, kMainMcuAddress, Payload(8, 1));
    };
    const std::vector<std::uint8_t> atmcu = ImageBytes(101, 0x4000, Payload(8, 2), 1);
    const std::vector<std::uint8_t> end(FirmwareImageHeader::kSize, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // CheckPackage, then the boot-mode and the application-mode checks.
        PackageVerdict whole, boot, application;
        // Null where no check is expected to answer NoVersion; the loop reads it only for that
        // verdict.
        const char* detail;
    };
    constexpr PackageVerdict kNone = PackageVerdict::NoVersion;
    constexpr PackageVerdict kUsable = PackageVerdict::Usable;
    // Application mode wants a main image first, and that rule is met before the version word is
    // looked at, so the ATmcu case gets a different verdict there. In the last two names the low
    // half of the word is the version times 100 and the high half the beta number: 0xFFFFFFFE has
    // the low half 65534, hence 655.34, and the high half 65535.
    const Case cases[] = {
        {"alone", main(kNoVersionWord), kNone, kNone, kNone, "image 1 at 0x0"},
        {"after an ATmcu image", Join({atmcu, main(kNoVersionWord)}), kNone, kNone,
         PackageVerdict::FirstImageNotMain, "image 2 at 0x24"},
        {"after the end of the package, where nothing is written",
         Join({main(200), end, main(kNoVersionWord)}), kUsable, kUsable, kUsable, nullptr},
        {"655.34 beta65535", main(0xFFFFFFFE), kUsable, kUsable, kUsable, nullptr},
        {"655.35 beta65534", main(0xFFFEFFFF), kUsable, kUsable, kUsable, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Package package = InMemory(c.bytes);
        // The order must match the wanted array below, as the two are compared by index. The
        // traced index tells which check failed: 0 whole package, 1 boot mode, 2 application mode.
        const PackageCheck checks[] = {CheckPackage(package),
                                       CheckImagesForUpdate(package, true, 0x0107FFF0),
                                       CheckImagesForUpdate(package, false)};
        const PackageVerdict wanted[] = {c.whole, c.boot, c.application};
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(checks[i].verdict, wanted[i]) << PackageCheckText(checks[i]);
            if (wanted[i] == kNone) {
                // The image does have 8 payload bytes, but a refusal must not report them.
                EXPECT_EQ(checks[i].payloadTotal, 0u);
                EXPECT_NE(checks[i].detail.find(c.detail), std::string::npos) << checks[i].detail;
            }
        }
    }
}

// A pid of 1 decides for the ATmcu even at the main address. Otherwise the address must match
// exactly: 0x01020000 is the main MCU, while 0x01020001 is Other.
TEST(ImageTargetTest, PidOneFirstThenTheMainAddress) {
    struct Case {
        std::array<std::uint8_t, 4> address;  // header bytes 4-7
        std::uint16_t pid;
        ImageTarget expected;
    };
    // The pid 0x0100 is stored as the bytes 00 01. A decoder that swapped them would read 1 and
    // answer ATmcu, so this row pins down the byte order.
    const Case cases[] = {
        {{0x00, 0x00, 0x02, 0x01}, 0, ImageTarget::MainMcu},
        {{0x00, 0x00, 0x02, 0x01}, 1, ImageTarget::ATmcu},
        {{0x00, 0x40, 0x00, 0x00}, 1, ImageTarget::ATmcu},
        {{0x00, 0x40, 0x00, 0x00}, 2, ImageTarget::Other},
        {{0x01, 0x00, 0x02, 0x01}, 2, ImageTarget::Other},
        {{0x00, 0x00, 0x02, 0x01}, 0x0100, ImageTarget::MainMcu},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 28> bytes{};
        std::copy(c.address.begin(), c.address.end(), bytes.begin() + 4);
        bytes[12] = static_cast<std::uint8_t>(c.pid);
        bytes[13] = static_cast<std::uint8_t>(c.pid >> 8);
        EXPECT_EQ(TargetOf(FirmwareImageHeader::Decode(bytes)), c.expected)
            << "pid " << c.pid << " address " << Hex({c.address.begin(), c.address.end()});
    }
}

// Every corpus file, fuzz findings included, goes through the fuzzer's entry point.
TEST(PackageCorpusTest, ReplaysEveryCorpusFile) {
    unsigned files = 0;
    // Subfolders are not entered, and the order of the files is unspecified, so no file may depend
    // on another. A folder that does not exist makes the iterator throw, which also fails the
    // test.
    for (const auto& entry : std::filesystem::directory_iterator(KORVEX_PACKAGE_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        // The extra parentheses around the first argument keep the line from being parsed as a
        // function declaration. Stream buffer iterators take every byte as it is, whitespace
        // included.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                              std::istreambuf_iterator<char>());
        std::string why;
        // An EXPECT lets the loop go on, so one run names every file that fails, each with the
        // reason the entry point put into why.
        EXPECT_TRUE(CheckPackageInput(bytes.data(), bytes.size(), why))
            << entry.path().filename() << ": " << why;
        ++files;
    }
    // Without this an empty corpus folder would pass, with nothing replayed.
    EXPECT_GT(files, 0u) << "the corpus is missing";
}

}  // namespace
