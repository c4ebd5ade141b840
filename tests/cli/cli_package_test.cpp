// pack and inspect: packages written and read with no pad present.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/Commands.h"
#include "support/CliTestSupport.h"

namespace {

// Drives the pack and inspect commands in process and checks their exit status, output text and
// files on disk. The tests build expected packages with the shared helpers, so what pack writes
// and what inspect reads are both held against bytes made independently of the commands. One test
// follows a good package from pack through both output forms of inspect; the others walk tables of
// bad files and bad command lines, or hold the reason codes against the documentation. Every file
// a test makes lies under the fixture's own folder, and cases within a test share it.
class CliPackageTest : public CliTest {};

TEST_F(CliPackageTest, PackWritesTheImagesInOrderAndInspectReadsThemBack) {
    const auto mainPayload = Payload(100, 1);
    const auto atPayload = Payload(47, 2);
    WriteBytes(PathIn("main.bin"), mainPayload);
    WriteBytes(PathIn("at.bin"), atPayload);
    const std::string out = PathIn("out.dat");

    // Options after an --image belong to that image until the next --image. The first gives
    // neither --pid nor --address and so gets pid 0; the second gives both, and its version 1.5
    // must come out as 150, the same as 1.50.
    const CliResult packed = RunCapturedCli(
        {"pack", out, "--image", PathIn("main.bin"), "--version", "2.00", "--beta", "3", "--image",
         PathIn("at.bin"), "--pid", "1", "--address", "0x8000", "--version", "1.5"});
    // Stops here on failure, since everything below reads the file pack should have written.
    ASSERT_EQ(packed.status, 0) << packed.err;

    // Byte for byte: default address for the first image, beta in the high half.
    const auto expected = PackageBytes({{Header(0x000300C8, 0x01020000, 100), mainPayload},
                                        {Header(150, 0x8000, 47, 1), atPayload}});
    EXPECT_EQ(Hex(ReadBytes(out)), Hex(expected));

    const CliResult text = RunCapturedCli({"inspect", out});
    EXPECT_EQ(text.status, 0) << text.err;
    // The numbers follow from the layout: a 28-byte header plus 100 bytes of payload puts the
    // second image at 128 (0x80), and another 28 + 47 ends the file at 203. The payload total
    // leaves the headers out: 100 + 47 = 147.
    EXPECT_EQ(text.out, "file=" + out +
                            "\nlength=203\n"
                            "image=1 offset=0x0 version=2.00 beta=3 desAddress=0x01020000 "
                            "desLen=100 pid=0 target=main\n"
                            "image=2 offset=0x80 version=1.50 beta=0 desAddress=0x00008000 "
                            "desLen=47 pid=1 target=ATmcu\n"
                            "payload_total=147\naccepted=yes\n");

    const CliResult json = RunCapturedCli({"inspect", out, "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    // JSON gives plain decimal numbers where the text form uses hex. versionWord is the raw word:
    // beta 3 in the high half and 200 in the low make 3 * 65536 + 200 = 196808.
    EXPECT_EQ(json.out, "{\"file\":\"" + out +
                            "\",\"length\":203,\"images\":["
                            "{\"offset\":0,\"versionWord\":196808,\"version\":\"2.00\",\"beta\":3,"
                            "\"desAddress\":16908288,\"desLen\":100,\"pid\":0,\"target\":\"main\","
                            "\"truncated\":false,\"afterEnd\":false},"
                            "{\"offset\":128,\"versionWord\":150,\"version\":\"1.50\",\"beta\":0,"
                            "\"desAddress\":32768,\"desLen\":47,\"pid\":1,\"target\":\"ATmcu\","
                            "\"truncated\":false,\"afterEnd\":false}],"
                            "\"payloadTotal\":147,\"accepted\":true,\"reason\":null}\n");
}

// Each case is one file, inspected once as text and once as JSON, so the two forms cannot drift
// apart in verdict or reason.
TEST_F(CliPackageTest, InspectNamesWhyAPackageIsRefused) {
    const auto payload = Payload(60, 3);
    // 28 + 60 = 88 bytes, the base for the three variants below. One byte less gives the 87 in the
    // truncated case, and ten bytes more start at 88, the 0x58 in the short-tail case.
    auto oneImage = PackageBytes({{Header(200, 0x01020000, 60), payload}});
    auto cutShort = oneImage;
    cutShort.pop_back();
    auto shortTail = oneImage;
    shortTail.insert(shortTail.end(), 10, 0xAB);
    auto withEndMarker = oneImage;
    // A whole header of zeros after the last image is accepted, unlike a tail too short to be a
    // header, yet inspect still lists it as an image line marked after-end.
    withEndMarker.insert(withEndMarker.end(), FirmwareImageHeader::kSize, 0);
    // 28 + 0xFFFFFFF0 lies past 4 GiB: 32-bit sums would wrap to 12.
    const auto wraps = PackageBytes({{Header(200, 0x01020000, 0xFFFFFFF0), Payload(20, 4)}});

    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: no file, or one made below
        const char* reason;                              // nullptr: accepted
        // Compared with the end of the line, so a plain "target=main" also proves that no
        // "truncated" mark follows it.
        const char* lastImage;  // the last image line's tail, or nullptr for none
        const char* words;      // the refusal on the error stream
        bool directory = false;
        bool overLimit = false;  // a file one byte longer than a package may be
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "cannot-open", nullptr,
         "missing.dat: not accepted: there is no such file"},
        {"directory", std::nullopt, "not-regular-file", nullptr,
         "directory.dat: not accepted: it is a directory, not a package file", true},
        {"empty", std::vector<std::uint8_t>{}, "empty", nullptr, "the file is empty"},
        {"truncated", cutShort, "truncated", "target=main truncated",
         "image 1 at offset 0x0 is cut short: its desLen 60 runs 1 byte past the end of the "
         "file (87 bytes long)"},
        {"wraps", wraps, "sums-wrap", "target=main truncated", "an image length wraps the sums"},
        {"short-tail", shortTail, "short-tail", "target=main",
         "10 bytes are left at offset 0x58, too few for a 28-byte image header"},
        {"no-payload", PackageBytes({{Header(200, 0x01020000, 0), {}}}), "no-payload",
         "target=main", "the images carry no payload"},
        {"too-large", std::nullopt, "too-large", nullptr,
         "too-large.dat: not accepted: it holds 16777217 bytes, more than the 16777216 a "
         "package may hold",
         false, true},
        {"end-marker", withEndMarker, nullptr, "target=other after-end", ""},
        // What a pad whose version address is erased reports: no version at all.
        {"no-version", PackageBytes({{Header(0xFFFFFFFF, 0x01020000, 60), payload}}), "no-version",
         "target=main", "not accepted: the main-MCU image's version word is 0xffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathIn(std::string(c.name) + ".dat");
        // The missing case passes through here with nothing created, which is what it tests.
        if (c.bytes) WriteBytes(path, *c.bytes);
        if (c.directory) std::filesystem::create_directory(path);
        if (c.overLimit) {
            WriteBytes(path, {});
            // Growing an empty file sets the size without the test having to build 16 MiB of
            // content in memory.
            std::filesystem::resize_file(path, kMaxPackageBytes + 1);
        }

        const CliResult text = RunCapturedCli({"inspect", path});
        const CliResult json = RunCapturedCli({"inspect", path, "--json"});
        if (c.reason == nullptr) {
            EXPECT_EQ(text.status, 0);
            EXPECT_NE(text.out.find("accepted=yes\n"), std::string::npos) << text.out;
            EXPECT_NE(json.out.find("\"accepted\":true,\"reason\":null"), std::string::npos);
        } else {
            EXPECT_EQ(text.status, 4);
            EXPECT_EQ(json.status, 4);
            EXPECT_NE(text.out.find("accepted=no\nreason=" + std::string(c.reason) + "\n"),
                      std::string::npos)
                << text.out;
            // The closing quote is left out of the search, so the JSON reason need only begin with
            // the code.
            EXPECT_NE(json.out.find("\"accepted\":false,\"reason\":\"" + std::string(c.reason)),
                      std::string::npos)
                << json.out;
            EXPECT_NE(text.err.find(c.words), std::string::npos) << text.err;
            // A file that cannot be read has no length, least of all a directory's
            // seek position.
            if (!c.bytes) {
                // This covers the too-large file as well: it has a size on disk, but its length is
                // still given as 0.
                EXPECT_NE(text.out.find("\nlength=0\n"), std::string::npos) << text.out;
            }
        }
        // Searching from the back finds the last image line; finding none means inspect listed no
        // image at all.
        const std::size_t lastImage = text.out.rfind("image=");
        if (c.lastImage == nullptr) {
            EXPECT_EQ(lastImage, std::string::npos) << text.out;
        } else {
            ASSERT_NE(lastImage, std::string::npos) << text.out;
            const std::string line =
                text.out.substr(lastImage, text.out.find('\n', lastImage) - lastImage);
            EXPECT_TRUE(line.ends_with(c.lastImage)) << line;
        }
    }
}

// A script reads inspect's reason by the codes docs/cli.md gives: every code
// the program can write is there, and nothing else.
TEST_F(CliPackageTest, TheDocumentationListsEveryReasonInspectGives) {
    std::ifstream file(std::string(KORVEX_SOURCE_DIR) + "/docs/cli.md");
    ASSERT_TRUE(file.is_open());
    const std::string doc((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The codes follow this up to the end of the sentence.
    const std::string marker = "`reason=` one of ";
    const std::size_t start = doc.find(marker);
    ASSERT_NE(start, std::string::npos);
    // The list must end in a full stop followed by a space. With a line break there instead, the
    // scan would run on into later text and collect other backquoted words as codes.
    const std::size_t end = doc.find(". ", start);
    std::vector<std::string> listed;
    // The marker holds a pair of backquotes itself, so the search starts behind it. Each round
    // takes one pair and continues after its closing quote; when no quote is left, npos is not
    // below end and the loop stops.
    for (std::size_t open = doc.find('`', start + marker.size()); open < end;) {
        const std::size_t close = doc.find('`', open + 1);
        listed.push_back(doc.substr(open + 1, close - open - 1));
        open = doc.find('`', close + 1);
    }
    std::vector<std::string> codes = korvex::cli::InspectReasonCodes();
    // Sorting makes the order in the document irrelevant, but a code listed twice still fails the
    // comparison.
    std::sort(listed.begin(), listed.end());
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(listed, codes);
}

TEST_F(CliPackageTest, PackRefusesWhatWouldNotMakeAUsablePackage) {
    WriteBytes(PathIn("p.bin"), Payload(10, 5));
    WriteBytes(PathIn("empty.bin"), {});
    std::filesystem::create_directory(PathIn("folder"));
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(::mkfifo(PathIn("fifo").c_str(), 0600), 0);
    WriteBytes(PathIn("large.bin"), {});
    std::filesystem::resize_file(PathIn("large.bin"), kMaxPackageBytes + 1);
    const std::string out = PathIn("out.dat");
    const std::string p = PathIn("p.bin");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Status 2 is for a command line that is wrong in itself, 4 for input files or a resulting
    // package that will not do. Several values sit just past a limit: 655.36 would be 65536, one
    // more than the version's 16 bits hold. 655.35 with beta 65535 fits both halves, but makes the
    // word 0xFFFFFFFF, which inspect refuses as no version.
    const std::vector<Case> cases = {
        {{"pack", out}, 2},
        {{"pack", out, "--version", "2.00", "--image", p}, 2},
        {{"pack", out, "--image", p}, 2},
        {{"pack", out, "--image", p, "--version", "2.5.1"}, 2},
        {{"pack", out, "--image", p, "--version", "655.36"}, 2},
        {{"pack", out, "--image", p, "--version", "2", "--beta", "65536"}, 2},
        {{"pack", out, "--image", p, "--version", "2", "--address", "0x100000000"}, 2},
        {{"pack", out, "--image", p, "--version", "2", "--pid", "-1"}, 2},
        {{"pack", out, "--image", p, "--version", "2", "--version", "3"}, 2},
        {{"pack", out, "--image", p, "--version", "2", "--image", p, "--version", "0"}, 2},
        {{"pack", out, "--image", p, "--version", "2", "--colour", "red"}, 2},
        {{"pack", out, "--image", PathIn("absent.bin"), "--version", "2"}, 4},
        // Read as flash reads a package: never a directory, a FIFO or a device,
        // which could block the command or never end.
        {{"pack", out, "--image", PathIn("folder"), "--version", "2"}, 4},
        {{"pack", out, "--image", PathIn("fifo"), "--version", "2"}, 4},
        {{"pack", out, "--image", "/dev/zero", "--version", "2"}, 4},
        {{"pack", out, "--image", PathIn("large.bin"), "--version", "2"}, 4},
        {{"pack", out, "--image", PathIn("empty.bin"), "--version", "2"}, 4},
        {{"pack", out, "--image", p, "--version", "655.35", "--beta", "65535"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CliResult result = RunCapturedCli(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_FALSE(result.err.empty());
        // All cases share one output path and nothing removes it in between, so a file left by one
        // case also fails those after it. Neither the package nor a .part file beside it may
        // remain.
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".part"));
    }
}

}  // namespace
