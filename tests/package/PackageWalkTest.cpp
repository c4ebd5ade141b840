// The package format: payload totals, image targets, the sequential reader's
// rules, and the fuzz corpus replayed through the fuzzer's own entry point.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PackageFuzzEntry.h"
#include "package/Package.h"
#include "support/BootPadFixture.h"

namespace {

void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// A header whose desLen is `desLen` whatever follows it.
std::vector<std::uint8_t> HeaderWithLength(std::uint32_t desLen) {
    std::vector<std::uint8_t> bytes(28, 0);
    PutLe(bytes, 0, 1, 4);
    PutLe(bytes, 8, desLen, 4);
    return bytes;
}

class PackageWalkTest : public EmulatorDirTest {};

TEST_F(PackageWalkTest, PayloadTotalAcceptsOnlyImagesThatTileTheFile) {
    const std::vector<std::uint8_t> image100 = ImageBytes(200, kMainMcuAddress, Payload(100, 1));
    const std::vector<std::uint8_t> image50 = ImageBytes(201, 0x4000, Payload(50, 2), 1);
    std::vector<std::uint8_t> cut = image100;
    cut.pop_back();
    // Image 1 (10 bytes), then a desLen that brings both sums round to small
    // values, then an image that ends exactly at the file's end.
    std::vector<std::uint8_t> wrapsBack(100, 0);
    PutLe(wrapsBack, 8, 10, 4);
    PutLe(wrapsBack, 38 + 8, 0xFFFFFFFB, 4);
    PutLe(wrapsBack, 61 + 8, 11, 4);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t total;
        PackageVerdict verdict;
    };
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
        WriteFile("package.dat", c.bytes);
        const PackageCheck check = CheckPackage("package.dat");
        EXPECT_EQ(check.verdict, c.verdict) << c.name << ": " << PackageVerdictText(check.verdict);
        EXPECT_EQ(GetPackagePayloadTotal("package.dat"), c.total) << c.name;
    }
    EXPECT_EQ(GetPackagePayloadTotal("no-such-file.dat"), 0u);
    EXPECT_EQ(CheckPackage("no-such-file.dat").verdict, PackageVerdict::CannotOpen);
}

// The walk every header reader shares: where it visits, how it ends and where
// it leaves off, with a desLen that would wrap a 32-bit position.
TEST_F(PackageWalkTest, WalkVisitsEachHeaderAndSaysHowItEnded) {
    const std::vector<std::uint8_t> image100 = ImageBytes(200, kMainMcuAddress, Payload(100, 1));
    const std::vector<std::uint8_t> image50 = ImageBytes(201, 0x4000, Payload(50, 2), 1);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t visitsWanted;
        std::vector<std::uint64_t> offsets;
        WalkEnd end;
        std::uint64_t position;
    };
    const Case cases[] = {
        {"two images", Join({image100, image50}), 9, {0, 128}, WalkEnd::Limit, 206},
        {"stopped after the first", Join({image100, image50}), 1, {0}, WalkEnd::Stopped, 128},
        {"image then 27 bytes",
         Join({image100, std::vector<std::uint8_t>(27, 0)}),
         9,
         {0},
         WalkEnd::ShortHeader,
         128},
        {"desLen near 4 GiB",
         HeaderWithLength(0xFFFFFFF0),
         9,
         {0},
         WalkEnd::Limit,
         28 + std::uint64_t{0xFFFFFFF0}},
        {"empty file", {}, 9, {}, WalkEnd::Limit, 0},
    };
    for (const Case& c : cases) {
        WriteFile("package.dat", c.bytes);
        PackageFile file;
        ASSERT_TRUE(file.Open("package.dat")) << c.name;
        std::vector<std::uint64_t> offsets;
        const PackageWalk walk =
            WalkImages(file, file.Length(), [&](std::uint64_t offset, const FirmwareImageHeader&) {
                offsets.push_back(offset);
                return offsets.size() < c.visitsWanted;
            });
        EXPECT_EQ(offsets, c.offsets) << c.name;
        EXPECT_EQ(walk.end, c.end) << c.name;
        EXPECT_EQ(walk.position, c.position) << c.name;
    }
}

TEST(ImageTargetTest, PidOneFirstThenTheMainAddress) {
    struct Case {
        std::array<std::uint8_t, 4> address;  // header bytes 4-7
        std::uint16_t pid;
        ImageTarget expected;
    };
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

TEST_F(PackageWalkTest, ReaderFindsNoHeaderInFewerThan28Bytes) {
    WriteFile("package.dat", Join({ImageBytes(0x00030002, 0x01020000, Payload(5, 9), 7),
                                   std::vector<std::uint8_t>(27, 0)}));
    PackageFile file;
    ASSERT_TRUE(file.Open("package.dat"));
    const std::optional<FirmwareImageHeader> header = ReadImageHeader(file);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->version, 0x00030002u);
    EXPECT_EQ(header->desAddress, 0x01020000u);
    EXPECT_EQ(header->desLen, 5u);
    EXPECT_EQ(header->pid, 7u);
    EXPECT_EQ(file.Position(), 28u);
    ASSERT_TRUE(file.SeekForward(header->desLen));
    EXPECT_FALSE(ReadImageHeader(file));
    EXPECT_FALSE(file.Failed()) << "the end of the file is not an error";
}

// Every corpus file, fuzz findings included, goes through the fuzzer's entry point.
TEST(PackageCorpusTest, ReplaysEveryCorpusFile) {
    unsigned files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KORVEX_PACKAGE_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                              std::istreambuf_iterator<char>());
        std::string why;
        EXPECT_TRUE(CheckPackageInput(bytes.data(), bytes.size(), why))
            << entry.path().filename() << ": " << why;
        ++files;
    }
    EXPECT_GT(files, 0u) << "the corpus is missing";
}

}  // namespace
