// Every way a flash can end, as the command line says it and --json carries
// it: the controller's outcome with its kind, step, numbers and reason, in
// both interface languages. The command line works out nothing from the
// window's box texts.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "PadEmulator.h"
#include "support/CliTestSupport.h"
#include "support/StrictJson.h"

namespace {

using pademu::PadEmulator;
using pademu::PadOptions;

constexpr int kBootRow = 2;

// The interface language for one run, by the variables it is read from.
class InterfaceLanguage {
public:
    explicit InterfaceLanguage(bool chinese) {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
            if (const char* value = std::getenv(name)) m_Saved[name] = value;
            ::unsetenv(name);
        }
        ::setenv("LANG", chinese ? "zh_CN.UTF-8" : "en_US.UTF-8", 1);
        ::setenv("LANGUAGE", chinese ? "zh_CN" : "en_US", 1);
    }
    ~InterfaceLanguage() {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
            const auto saved = m_Saved.find(name);
            if (saved != m_Saved.end())
                ::setenv(name, saved->second.c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    InterfaceLanguage(const InterfaceLanguage&) = delete;
    InterfaceLanguage& operator=(const InterfaceLanguage&) = delete;

private:
    std::map<std::string, std::string> m_Saved;
};

class CliOutcomeTest : public CliPadsTest {
protected:
    std::string Package(std::vector<std::uint8_t> bytes = {}) {
        const std::string path = PathIn("package.dat");
        if (bytes.empty())
            bytes = PackageBytes({{Header(0x000300C8, 0x01020000, 300), Payload(300, 10)},
                                  {Header(105, 0x8000, 100, 1), Payload(100, 11)}});
        WriteBytes(path, bytes);
        return path;
    }
};

struct Case {
    const char* name;
    PadOptions pad;
    std::vector<std::string> extra;
    int status;
    const char* kind;
    const char* step;
    // The reason as it starts in each language; the lower layers' words may follow.
    std::string english;
    std::string chinese;
    // The numbers the outcome carries, all of them: a count the run does not
    // know is left out, never said as 0. A value of none is not checked (it
    // depends on how far the pad got when the run ended).
    std::map<std::string, std::optional<unsigned>> numbers;
    // The package written before each run; the two-image one when empty.
    std::vector<std::uint8_t> packageBytes{};
};

TEST_F(CliOutcomeTest, EveryEndHasItsReasonInBothLanguagesOnTheTerminalAndInJson) {
    const std::string package = Package();
    std::vector<Case> cases;
    {
        PadOptions pad = PadOptions::ForRow(0);
        pad.faults.failure_after_blocks = 3;
        cases.push_back({"application pad reports a failure",
                         pad,
                         {"--yes"},
                         1,
                         "failed",
                         "transfer",
                         "the pad reported a failure after 0x60 of 0x12c bytes",
                         "手柄在收到 0x60 / 0x12c 字节后报告更新失败",
                         {{"bytesDone", 0x60}, {"bytesTotal", 0x12c}}});
    }
    {
        PadOptions pad = PadOptions::ForRow(kBootRow);
        // The information query, the erase, three writes answered, the fourth not.
        // Of the three, the last answered is not counted: its answer could have
        // been a stray copy of the second's.
        pad.faults.disconnect_after_reports = 6;
        cases.push_back({"boot pad unplugged while written",
                         pad,
                         {"--yes"},
                         1,
                         "pad-gone",
                         "write",
                         "the pad was disconnected, 0x5c of 0x190 bytes written: write "
                         "0x0102008a+0x2e: ",
                         "手柄已断开连接，已写入 0x5c / 0x190 字节: write 0x0102008a+0x2e: ",
                         {{"image", 1},
                          {"offset", 0x8a},
                          {"length", 0x12c},
                          {"address", 0x01020000},
                          {"bytesDone", 0x5c},
                          {"bytesTotal", 0x190}}});
    }
    {
        PadOptions pad = PadOptions::ForRow(kBootRow);
        // The first write's answer again, in front of the second write's
        // refusal: once an answer came that no request owed, any write taken
        // for done may have been another's, and the run says no count written.
        pad.faults.repeated_answers.numbers = {3};
        pad.faults.refused_writes.numbers = {2};
        cases.push_back({"an answer nobody owed",
                         pad,
                         {"--yes"},
                         1,
                         "failed",
                         "write",
                         "image 1: the write at offset 0x",
                         "映像 1：在偏移 0x",
                         {{"image", 1},
                          {"offset", std::nullopt},
                          {"length", 0x12c},
                          {"address", 0x01020000},
                          {"status", std::nullopt},
                          {"bytesTotal", 0x190}}});
    }
    {
        PadOptions pad = PadOptions::ForRow(kBootRow);
        pad.faults.erase_busy_forever = true;
        cases.push_back({"erase busy for ever",
                         pad,
                         {"--yes"},
                         1,
                         "failed",
                         "erase",
                         "image 1: erasing at 0x01020000, 0x12c bytes, failed: erase "
                         "0x01020000+0x8000: the pad still answered busy after 60000 ms",
                         "映像 1：擦除 0x01020000 起的 0x12c 字节失败: erase 0x01020000+0x8000: "
                         "the pad still answered busy after 60000 ms",
                         {{"image", 1},
                          {"offset", 0},
                          {"length", 0x12c},
                          {"address", 0x01020000},
                          {"status", 0x10},
                          {"bytesDone", 0},
                          {"bytesTotal", 0x190}}});
    }
    {
        PadOptions pad = PadOptions::ForRow(0);
        // Answers: 1 the version query, 2 the start answer.
        pad.faults.drop_answers.numbers = {2};
        cases.push_back({"start answer lost",
                         pad,
                         {"--yes"},
                         1,
                         "failed",
                         "start",
                         "the pad sent no frame for 10000 ms, 0x0 of 0x0 bytes sent",
                         "手柄 10000 毫秒没有发来任何帧，已发送 0x0 / 0x0 字节",
                         {{"milliseconds", 10000}, {"bytesDone", 0}}});
    }
    {
        PadOptions pad = PadOptions::ForRow(kBootRow);
        pad.info.application_version_flash_address = 0;
        cases.push_back({"version word at address 0",
                         pad,
                         {"--yes"},
                         1,
                         "refused",
                         "query",
                         "the pad reports 0x00000000 as the address of its version word",
                         "手柄报告的版本字地址 0x00000000 不能使用",
                         {{"address", 0}}});
    }
    cases.push_back({"pad that only takes the mode switch",
                     PadOptions::ForRow(1),
                     {"--yes"},
                     1,
                     "refused",
                     "start",
                     "this pad takes no firmware in application mode: hold its pairing button",
                     "这个手柄在应用模式下不接受固件：请按住配对键插入手柄",
                     {{"bytesDone", 0}}});
    {
        PadOptions pad = PadOptions::ForRow(0);
        pad.faults.data_requests_before_start_answer = 2;
        cases.push_back({"data asked before the start answer",
                         pad,
                         {"--yes"},
                         1,
                         "failed",
                         "start",
                         "the pad asked for firmware data before it answered the start request",
                         "手柄在回答开始请求之前就要求固件数据",
                         {{"bytesDone", 0}}});
    }
    {
        PadOptions pad = PadOptions::ForRow(kBootRow);
        pad.faults.drop_answers.all = true;
        cases.push_back({"information record unanswered",
                         pad,
                         {"--yes"},
                         3,
                         "failed",
                         "query",
                         "the pad did not answer the request for its information record",
                         "手柄没有回答读取设备信息的请求",
                         {}});
    }
    {
        PadOptions pad = PadOptions::ForRow(kBootRow);
        pad.info.application_version_flash_address = 0x01020040;  // inside the main image
        cases.push_back({"package over the version word",
                         pad,
                         {"--yes"},
                         4,
                         "refused",
                         "check",
                         "package not accepted: a main-MCU image holds firmware where the pad's "
                         "version word is written",
                         "固件包不适用: a main-MCU image holds firmware",
                         {}});
    }
    // No --yes and no terminal to answer on.
    cases.push_back({"question declined",
                     PadOptions::ForRow(kBootRow),
                     {},
                     5,
                     "cancelled",
                     "choose",
                     "cancelled; the pad was not changed",
                     "已取消，手柄没有改动",
                     {}});

    for (const Case& c : cases) {
        for (const bool chinese : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (chinese ? ", Chinese" : ", English"));
            g_LogEnabled = false;
            Package(c.packageBytes);  // whole again after a case that cut it
            PadEmulator pad(Dir(), c.pad);
            ASSERT_TRUE(pad.Start());
            std::vector<std::string> args = {"flash", package, "--json", "--no-verify"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            CliResult result;
            {
                const InterfaceLanguage language(chinese);
                result = RunCapturedCli(args);
            }
            const std::string& reason = chinese ? c.chinese : c.english;
            EXPECT_EQ(result.status, c.status) << result.err;
            EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("does not know"), std::string::npos) << result.err;

            Json::Value report;
            ASSERT_TRUE(ParseStrictJson(result.out, report)) << result.out;
            EXPECT_EQ(report["kind"].asString(), c.kind);
            EXPECT_EQ(report["step"].asString(), c.step);
            EXPECT_EQ(report["reason"].asString().rfind(reason, 0), 0u)
                << report["reason"].asString();
            std::vector<std::string> names;
            for (const auto& [name, value] : c.numbers) {
                names.push_back(name);
                if (value) {
                    EXPECT_EQ(report["numbers"][name].asUInt(), *value) << name;
                }
            }
            EXPECT_EQ(Keys(report["numbers"]), names) << result.out;
            pad.Stop();
        }
    }
}

// flash reads the package once, before any pad is touched: the file cut or
// replaced while the pad is written changes nothing, and the pad holds the
// package that was confirmed, with its version.
TEST_F(CliOutcomeTest, APackageCutOrReplacedWhileFlashedChangesNothing) {
    const std::vector<std::uint8_t> bytes =
        PackageBytes({{Header(0x000300C8, 0x01020000, 0x1000), Payload(0x1000, 10)},
                      {Header(105, 0x8000, 100, 1), Payload(100, 11)}});
    const std::vector<std::uint8_t> other =
        PackageBytes({{Header(0x000300C8, 0x01020000, 0x1000), Payload(0x1000, 90)},
                      {Header(105, 0x8000, 100, 1), Payload(100, 91)}});
    std::vector<pademu::PackageImage> images;
    std::string error;
    ASSERT_TRUE(pademu::ParsePackage(bytes, images, error)) << error;
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "cut");
        const std::string package = Package(bytes);
        PadOptions options = PadOptions::ForRow(kBootRow);
        // The information query, the erase, the first write.
        options.faults.shrink_at_report = 3;
        options.faults.shrink_path = package;
        options.faults.shrink_to = 28 + 0x400;
        if (replace) options.faults.replace_with = other;
        PadEmulator pad(Dir(), options);
        ASSERT_TRUE(pad.Start());
        const CliResult result = RunCapturedCli({"flash", package, "--yes", "--no-verify"});
        EXPECT_EQ(result.status, 0) << result.err;
        const pademu::Verdict verdict = pademu::VerifyPackage(pad, true, images);
        EXPECT_TRUE(verdict.match) << verdict.text;
        std::ifstream changed(package, std::ios::binary);
        const std::vector<std::uint8_t> onDisk((std::istreambuf_iterator<char>(changed)),
                                               std::istreambuf_iterator<char>());
        EXPECT_NE(onDisk, bytes) << "the file did change under the run";
        pad.Stop();
    }
}

}  // namespace
