// list, info and flash against emulated pads, in-process.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "BootFirmware.h"
#include "PadEmulator.h"
#include "boot/BootPacket.h"
#include "support/CliTestSupport.h"
#include "support/LangStrings.h"
#include "support/StrictJson.h"

namespace {

using namespace std::chrono_literals;
using pademu::Mcu;
using pademu::PadEmulator;
using pademu::PadOptions;

constexpr int kBootRow = 2;
constexpr std::uint32_t kVersionAddress = 0x0107FFF0;  // the emulator's default

// The first text of a window box found in a command's messages; the command
// line says what happened in its own words.
std::string WindowBoxTextIn(const std::string& err) {
    for (const int slot :
         {TXT_UPGRADED, TXT_UPDATE_FAILED, TXT_NEED_BOOT_MODE, TXT_INSTRUCTIONS, TXT_OPEN_ERROR}) {
        // The instruction text's first line is enough to find it.
        const std::string text = LoadLangString(slot).substr(0, 30);
        if (err.find(text) != std::string::npos) return text;
    }
    return err.find("Get device info error") != std::string::npos ? "Get device info error" : "";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

class CliPadTest : public CliPadsTest {
protected:
    static PadOptions BootPadThatComesBack() {
        PadOptions options = PadOptions::ForRow(kBootRow);
        options.come_back_after_reset = true;
        options.come_back_delay = 50ms;
        return options;
    }
    // A main-MCU image followed by an ATmcu image.
    std::string TwoImagePackage(std::uint32_t mainVersion = 0x000300C8) {
        const std::string path = PathIn("two.dat");
        WriteBytes(path, PackageBytes({{Header(mainVersion, 0x01020000, 300), m_Main},
                                       {Header(105, 0x8000, 100, 1), m_AtMcu}}));
        return path;
    }

    const std::vector<std::uint8_t> m_Main = Payload(300, 10);
    const std::vector<std::uint8_t> m_AtMcu = Payload(100, 11);
};

TEST_F(CliPadTest, ListShowsEveryInterfaceAndWhyOneCannotBeOpened) {
    EXPECT_EQ(RunCapturedCli({"list"}).status, 3);

    PadOptions boot = PadOptions::ForRow(kBootRow);
    PadEmulator& bootPad = StartPad(boot);
    PadOptions app = PadOptions::ForRow(3);
    PadEmulator& appPad = StartPad(app);
    // A socket nobody listens on: present, but its connection is refused.
    const std::string deadPath = PathIn("6b3e-1a01-dead.sock");
    const int dead = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", deadPath.c_str());
    ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const CliResult result = RunCapturedCli({"list"});
    ::close(dead);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto lines = Lines(result.out);
    // In the order the interfaces enumerate (emulators: by file name).
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines[0], "3\t4f7d:1a30\t4\tapplication\t" + appPad.SocketPath() + "\tok");
    EXPECT_TRUE(
        lines[1].starts_with("0\t6b3e:1a01\t1\tapplication\t" + deadPath + "\tcannot open: "))
        << lines[1];
    EXPECT_EQ(lines[2], "2\t6b3e:1a30\t3\tboot\t" + bootPad.SocketPath() + "\tok");
}

TEST_F(CliPadTest, InfoOfABootPadShowsTheTitleAndTheRecordAsTheLogWritesIt) {
    PadOptions options = PadOptions::ForRow(kBootRow);
    options.info.version = 0x0004007B;  // 1.23 beta4
    options.info.revision = 5;
    options.info.sub_pid = 3;
    PadEmulator& pad = StartPad(options);
    WriteBytes(PathIn("log.txt"), {});  // the log is on when the file exists

    const CliResult result = RunCapturedCli({"info"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 15u) << result.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{
                  "path=" + pad.SocketPath(), "device=6b3e:1a30", "device_type=3", "mode=boot",
                  "title=Korvex Update v2.00 (Fw v1.23 beta4 r5)", "device_version=0x0004007b"}));
    // The record's lines are the log's, word for word.
    const auto log = Lines(std::string([&] {
        const auto bytes = ReadBytes(PathIn("log.txt"));
        return std::string(bytes.begin(), bytes.end());
    }()));
    const auto ok = std::find(log.begin(), log.end(), "Get gamepad info ok!");
    ASSERT_NE(ok, log.end());
    ASSERT_GE(log.end() - ok, 10);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
              std::vector<std::string>(ok + 1, ok + 10));
    EXPECT_EQ(lines[7], "sub_pid=3 (Unknown)");
}

TEST_F(CliPadTest, InfoOfAnApplicationPadShowsItsVersionTitle) {
    PadOptions options = PadOptions::ForRow(3);
    options.application_version = 0x00030096;
    StartPad(options);

    const CliResult result = RunCapturedCli({"info"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 6u) << result.out;
    EXPECT_EQ(lines[3], "mode=application");
    EXPECT_EQ(lines[4], "title=Korvex Update v2.00(GamePad V1.50 beta3)");
    EXPECT_EQ(lines[5], "device_version=0x00030096");
}

TEST_F(CliPadTest, InfoOfAPadWithoutAVersionLeavesOutTheWindowsInstructions) {
    PadOptions options = PadOptions::ForRow(3);
    options.application_version = 0xFFFFFFFF;
    StartPad(options);
    const CliResult result = RunCapturedCli({"info"});
    EXPECT_EQ(WindowBoxTextIn(result.err), "") << result.err;
}

TEST_F(CliPadTest, ListAndInfoPrintOneJsonDocumentWithTheDocumentedKeys) {
    PadOptions bootOptions = PadOptions::ForRow(kBootRow);
    bootOptions.info.version = 0x0004007B;  // 1.23 beta4
    bootOptions.info.revision = 5;
    PadEmulator& boot = StartPad(bootOptions);
    PadEmulator& app = StartPad(PadOptions::ForRow(3));

    const CliResult list = RunCapturedCli({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    Json::Value listed;
    ASSERT_TRUE(ParseStrictJson(list.out, listed));
    ASSERT_EQ(Keys(listed), std::vector<std::string>{"interfaces"});
    ASSERT_EQ(listed["interfaces"].size(), 2u) << list.out;
    for (const Json::Value& entry : listed["interfaces"])
        EXPECT_EQ(Keys(entry), (std::vector<std::string>{"device", "deviceType", "mode",
                                                         "openError", "openable", "path", "row"}));
    const Json::Value& bootEntry = listed["interfaces"][1];
    EXPECT_EQ(bootEntry["row"].asInt(), kBootRow);
    EXPECT_EQ(bootEntry["device"].asString(), "6b3e:1a30");
    EXPECT_EQ(bootEntry["deviceType"].asInt(), 3);
    EXPECT_EQ(bootEntry["mode"].asString(), "boot");
    EXPECT_EQ(bootEntry["path"].asString(), boot.SocketPath());
    EXPECT_TRUE(bootEntry["openable"].asBool());
    EXPECT_TRUE(bootEntry["openError"].isNull());

    const CliResult bootInfo = RunCapturedCli({"info", "--json", "--path", boot.SocketPath()});
    ASSERT_EQ(bootInfo.status, 0) << bootInfo.err;
    Json::Value info;
    ASSERT_TRUE(ParseStrictJson(bootInfo.out, info));
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"device", "deviceType", "deviceVersion", "mode",
                                                    "path", "record", "title", "version"}));
    EXPECT_EQ(info["path"].asString(), boot.SocketPath());
    EXPECT_EQ(info["mode"].asString(), "boot");
    EXPECT_EQ(info["title"].asString(), "Korvex Update v2.00 (Fw v1.23 beta4 r5)");
    EXPECT_EQ(info["deviceVersion"].asUInt(), 0x0004007Bu);
    EXPECT_EQ(info["version"].asString(), "1.23 beta4");
    const Json::Value& record = info["record"];
    EXPECT_EQ(Keys(record),
              (std::vector<std::string>{"appIdAddress", "bootId", "bootIdAddress", "pid",
                                        "revision", "subPid", "uid", "version", "versionAddress"}));
    EXPECT_EQ(record["pid"].asUInt(), 0x1A30u);
    EXPECT_EQ(record["revision"].asUInt(), 5u);
    EXPECT_EQ(record["versionAddress"].asUInt(), kVersionAddress);
    EXPECT_EQ(record["uid"].size(), 3u);

    const CliResult appInfo = RunCapturedCli({"info", "--json", "--path", app.SocketPath()});
    ASSERT_EQ(appInfo.status, 0) << appInfo.err;
    ASSERT_TRUE(ParseStrictJson(appInfo.out, info));
    EXPECT_EQ(info["mode"].asString(), "application");
    EXPECT_EQ(info["version"].asString(), "1.50");
    EXPECT_TRUE(info["record"].isNull());
}

TEST_F(CliPadTest, FlashJsonReportsThePadThePackageTheVersionsAndTheOutcome) {
    auto cut = PackageBytes({{Header(200, 0x01020000, 300), m_Main}});
    cut.pop_back();
    WriteBytes(PathIn("cut.dat"), cut);
    // Only an ATmcu image: the main version word stays as it was.
    WriteBytes(PathIn("at.dat"), PackageBytes({{Header(105, 0x8000, 100, 1), m_AtMcu}}));
    const std::string twoImages = TwoImagePackage();

    struct Case {
        const char* name;
        std::optional<PadOptions> pad;
        std::string package;
        std::vector<std::string> extra;
        int status;
        const char* outcome;
        std::optional<std::uint32_t> versionAfter;  // nullopt: null
        // What ended the flash, and how its reason starts (null: none).
        const char* kind;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"verified",
         BootPadThatComesBack(),
         twoImages,
         {},
         0,
         "upgraded",
         0x000300C8,
         "upgraded",
         nullptr},
        {"not verified",
         BootPadThatComesBack(),
         twoImages,
         {"--no-verify"},
         0,
         "written",
         {},
         "upgraded",
         nullptr},
        {"no pad",
         std::nullopt,
         twoImages,
         {},
         3,
         "no-pad",
         {},
         "failed",
         "no supported pad found"},
        {"refused package",
         PadOptions::ForRow(kBootRow),
         PathIn("cut.dat"),
         {},
         4,
         "package-refused",
         {},
         "refused",
         "package not accepted"},
        // It comes back with its version word unwritten, all ones.
        {"another version",
         BootPadThatComesBack(),
         PathIn("at.dat"),
         {},
         6,
         "other-version",
         0xFFFFFFFF,
         "failed",
         "the pad came back at "},
        {"stays away",
         PadOptions::ForRow(kBootRow),
         twoImages,
         {"--wait-back", "0.3"},
         6,
         "not-back",
         {},
         "pad-gone",
         "the pad did not come back with its version within 0 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_LogEnabled = false;
        std::optional<PadEmulator> pad;
        std::string padPath;  // before the update: a pad that comes back moves
        if (c.pad) {
            pad.emplace(Dir(), *c.pad);
            ASSERT_TRUE(pad->Start());
            padPath = pad->SocketPath();
        }
        std::vector<std::string> args = {"flash", c.package, "--yes", "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CliResult result = RunCapturedCli(args);
        EXPECT_EQ(result.status, c.status) << result.err;

        Json::Value report;
        ASSERT_TRUE(ParseStrictJson(result.out, report));
        EXPECT_EQ(Keys(report),
                  (std::vector<std::string>{"exitStatus", "kind", "numbers", "openError", "outcome",
                                            "package", "pad", "pathAfter", "reason", "seconds",
                                            "step", "versionAfter", "versionBefore"}));
        EXPECT_EQ(report["outcome"].asString(), c.outcome);
        EXPECT_EQ(report["kind"].asString(), c.kind);
        if (c.reason)
            EXPECT_TRUE(report["reason"].asString().starts_with(c.reason)) << result.out;
        else
            EXPECT_TRUE(report["reason"].isNull()) << result.out;
        EXPECT_EQ(report["exitStatus"].asInt(), c.status);
        EXPECT_TRUE(report["seconds"].isDouble());
        EXPECT_GE(report["seconds"].asDouble(), 0.0);
        EXPECT_EQ(report["package"]["file"].asString(), c.package);
        const bool padSeen = c.pad && c.status != 4;
        EXPECT_EQ(report["pad"].isNull(), !padSeen);
        EXPECT_EQ(report["versionBefore"].isNull(), !padSeen);
        if (padSeen) {
            EXPECT_EQ(report["pad"]["path"].asString(), padPath);
            EXPECT_EQ(report["pad"]["mode"].asString(), "boot");
            EXPECT_EQ(report["versionBefore"]["version"].asString(), "1.50");
            EXPECT_EQ(report["versionBefore"]["versionWord"].asUInt(), 150u);
        }
        if (c.versionAfter) {
            EXPECT_EQ(report["versionAfter"]["versionWord"].asUInt(), *c.versionAfter);
            EXPECT_FALSE(report["pathAfter"].isNull());
        } else {
            EXPECT_TRUE(report["versionAfter"].isNull()) << result.out;
        }
        if (pad) pad->Stop();
    }
}

TEST_F(CliPadTest, InfoAndFlashReportAPadThatIsAbsentOrSilent) {
    const std::string package = TwoImagePackage();
    EXPECT_EQ(RunCapturedCli({"info"}).status, 3);
    EXPECT_EQ(RunCapturedCli({"flash", package, "--yes"}).status, 3);

    PadOptions silent = PadOptions::ForRow(kBootRow);
    silent.faults.drop_answers.all = true;
    PadEmulator& pad = StartPad(silent);
    const CliResult info = RunCapturedCli({"info", "--path", PathIn("elsewhere.sock")});
    EXPECT_EQ(info.status, 3);
    EXPECT_NE(info.err.find("no supported pad at"), std::string::npos) << info.err;

    const CliResult flash = RunCapturedCli({"flash", package, "--yes"});
    EXPECT_EQ(flash.status, 3);
    EXPECT_NE(flash.err.find("did not answer the request for its information record"),
              std::string::npos)
        << flash.err;
    EXPECT_EQ(WindowBoxTextIn(flash.err), "") << flash.err;
    EXPECT_TRUE(pad.WrittenImage(Mcu::kMain).empty());
}

// Whether `text` holds a control character (C0, DEL, C1) other than the
// line ends and, where `tabs`, the field separators the output is made of.
bool HoldsControl(const std::string& text, bool tabs) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || (tabs && byte == '\t')) continue;
        if (byte < 0x20 || byte == 0x7F) return true;
        // C1 in UTF-8: U+0080 to U+009F.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// A pad's name and a package's file name may hold any byte: every line stays
// one line with its fields, the terminal gets no control character and no
// character that reorders what follows it, and every JSON document is strictly
// valid UTF-8 and says the name as text.
TEST_F(CliPadTest, NamesThatHoldAnyByteCannotForgeTheOutput) {
    // Tab, line feed, carriage return, an erase-screen sequence, C1's CSI,
    // bytes that are no UTF-8 (a stray 0xff, an overlong '/', a surrogate),
    // JSON's quote and backslash, and U+202E, which shows the rest of a line
    // right to left.
    const std::string rightToLeft = "\xe2\x80\xae";
    const std::string name =
        "a\tb\nc\r\x1b[2J\xc2\x9b\xff\xc0\xaf\xed\xa0\x80\"\\" + rightToLeft + "z";
    const std::string asLine =
        "a\\x09b\\x0ac\\x0d\\x1b[2J\\xc2\\x9b\\xff\\xc0\\xaf\\xed\\xa0\\x80\"\\"
        "\\xe2\\x80\\xaez";
    // In JSON each of the six bytes that are no UTF-8 is U+FFFD.
    std::string asText = "a\tb\nc\r\x1b[2J\xc2\x9b";
    for (int i = 0; i < 6; ++i) asText += "\xef\xbf\xbd";
    asText += "\"\\" + rightToLeft + "z";

    PadOptions options = PadOptions::ForRow(kBootRow);
    options.name = name;
    PadEmulator& pad = StartPad(options);
    const std::string padPath = pad.SocketPath();
    const std::string package = PathIn("fw" + name + ".dat");
    WriteBytes(package, PackageBytes({{Header(0x000300C8, 0x01020000, 300), m_Main}}));
    const std::string dir = Dir() + "/";

    // The flash last: the pad does not come back after it. Its --json goes to
    // standard output, its messages to standard error.
    const CliResult list = RunCapturedCli({"list"});
    const CliResult listJson = RunCapturedCli({"list", "--json"});
    const CliResult info = RunCapturedCli({"info"});
    const CliResult infoJson = RunCapturedCli({"info", "--json"});
    const CliResult inspect = RunCapturedCli({"inspect", package});
    const CliResult inspectJson = RunCapturedCli({"inspect", package, "--json"});
    const CliResult flash = RunCapturedCli({"flash", package, "--yes", "--no-verify", "--json"});

    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(Lines(list.out), std::vector<std::string>{"2\t6b3e:1a30\t3\tboot\t" + dir +
                                                        "6b3e-1a30-" + asLine + ".sock\tok"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("path=" + dir + "6b3e-1a30-" + asLine + ".sock\n"), std::string::npos)
        << info.out;
    EXPECT_NE(inspect.out.find("file=" + dir + "fw" + asLine + ".dat\n"), std::string::npos)
        << inspect.out;
    EXPECT_EQ(flash.status, 0) << flash.err;
    EXPECT_NE(flash.err.find("updating " + dir + "6b3e-1a30-" + asLine + ".sock"),
              std::string::npos)
        << flash.err;
    EXPECT_NE(flash.err.find("with " + dir + "fw" + asLine + ".dat"), std::string::npos)
        << flash.err;
    for (const CliResult* result : {&list, &info, &inspect, &flash}) {
        if (result != &flash) {
            EXPECT_FALSE(HoldsControl(result->out, result == &list)) << result->out;
        }
        EXPECT_FALSE(HoldsControl(result->err, false)) << result->err;
        EXPECT_TRUE(IsWellFormedUtf8(result->out + result->err));
    }
    // U+202E is in no output, JSON included: a terminal shows a document as it
    // shows a line, so there it is an escape that reads back as the character.
    for (const CliResult* result :
         {&list, &listJson, &info, &infoJson, &inspect, &inspectJson, &flash})
        EXPECT_EQ((result->out + result->err).find(rightToLeft), std::string::npos)
            << result->out << result->err;

    struct Document {
        const CliResult* result;
        std::vector<std::string> member;  // the path to the name's member
        std::string expected;
    };
    const std::vector<Document> documents = {
        {&listJson, {"interfaces", "0", "path"}, padPath},
        {&infoJson, {"path"}, padPath},
        {&flash, {"pad", "path"}, padPath},
        {&flash, {"package", "file"}, package},
        {&inspectJson, {"file"}, package},
    };
    for (const Document& document : documents) {
        SCOPED_TRACE(document.member.front());
        Json::Value value;
        ASSERT_TRUE(ParseStrictJson(document.result->out, value));
        for (const std::string& key : document.member) {
            const Json::Value member = key == "0" ? value[0] : value[key];
            value = member;
        }
        std::string expected = document.expected;
        expected.replace(expected.find(name), name.size(), asText);
        EXPECT_EQ(value.asString(), expected);
    }
}

// A pad socket whose listener never accepts, as a hung or stopped pad's: its
// backlog is full, so that a connect() has to wait for room.
class UnacceptingPad {
public:
    explicit UnacceptingPad(const std::string& path) {
        m_Listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_Listener, 0);
        for (int i = 0; i < 16 && !m_Full; ++i) {
            const int client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_Full =
                ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                errno == EAGAIN;
            m_Clients.push_back(client);
        }
    }
    ~UnacceptingPad() {
        for (const int fd : m_Clients) ::close(fd);
        ::close(m_Listener);
    }
    bool BacklogFull() const { return m_Full; }

    // Accepts until `run` has ended: lets a connect that waits for room go on,
    // so that a test of a tool that would wait for good still ends.
    template <typename Result>
    void AcceptUntilReady(std::future<Result>& run) {
        while (run.wait_for(10ms) != std::future_status::ready) {
            const int accepted = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) m_Clients.push_back(accepted);
        }
    }

private:
    int m_Listener = -1;
    std::vector<int> m_Clients;
    bool m_Full = false;
};

// list, info and flash give up on a pad that accepts no connection within the
// connect's bound, and say why; before, the connect waited for good.
TEST_F(CliPadTest, APadThatAcceptsNoConnectionHoldsNoCommand) {
    UnacceptingPad pad(PathIn("6b3e-1a30.sock"));
    ASSERT_TRUE(pad.BacklogFull());
    const std::string package = TwoImagePackage();
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"info"}, {"flash", package, "--yes"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args.front());
        std::future<CliResult> run =
            std::async(std::launch::async, [&args] { return RunCapturedCli(args); });
        // Far beyond the bound of the few connects a command makes.
        const bool ended = run.wait_for(10s) == std::future_status::ready;
        pad.AcceptUntilReady(run);
        EXPECT_TRUE(ended) << "the command waited for the connection";
        const CliResult result = run.get();
        EXPECT_EQ(result.status, args.front() == "list" ? 0 : 3) << result.err;
        EXPECT_NE((result.out + result.err).find("its backlog stayed full"), std::string::npos)
            << result.out << result.err;
    }
}

TEST_F(CliPadTest, FlashWritesEveryImageOfABootPadAndChecksTheVersionItComesBackWith) {
    PadEmulator& pad = StartPad(BootPadThatComesBack());
    const CliResult result = RunCapturedCli({"flash", TwoImagePackage(), "--yes"});
    ASSERT_EQ(result.status, 0) << result.err;

    EXPECT_EQ(Hex(pad.ReadFlash(0x01020000, m_Main.size())), Hex(m_Main));
    EXPECT_EQ(Hex(pad.ReadFlash(0x80008000, m_AtMcu.size())), Hex(m_AtMcu));
    EXPECT_EQ(pad.VersionWord(), 0x000300C8u);
    EXPECT_EQ(pad.ProductId(), 0x1A01);  // it came back in application mode
    EXPECT_TRUE(pad.Faults().empty()) << testing::PrintToString(pad.Faults());
    // What the user read: the confirmation, progress up to the whole payload, the result.
    EXPECT_NE(result.err.find("Fw 2.00 beta3 and current is 1.50 (--yes)"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("progress 100% 400/400 bytes"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("update written: the pad took the firmware"), std::string::npos);
    EXPECT_NE(result.err.find("with version 2.00 beta3"), std::string::npos);
    EXPECT_EQ(WindowBoxTextIn(result.err), "") << result.err;
}

TEST_F(CliPadTest, FlashSendsTheFirstImageToAnApplicationPad) {
    PadEmulator& pad = StartPad(PadOptions::ForRow(0));
    const CliResult result = RunCapturedCli({"flash", TwoImagePackage(0x000000C8), "--yes"});
    ASSERT_EQ(result.status, 0) << result.err;

    const pademu::AppTransfer transfer = pad.Transfer();
    EXPECT_TRUE(transfer.ended);
    ASSERT_TRUE(transfer.info.has_value());
    EXPECT_EQ(transfer.info->version, 0x000000C8u);
    // Whole 32-byte blocks: the image, then the file's next bytes.
    ASSERT_GE(transfer.image.size(), m_Main.size());
    EXPECT_EQ(Hex({transfer.image.begin(), transfer.image.begin() + 300}), Hex(m_Main));
    EXPECT_NE(result.err.find("progress 100% 300/300 bytes"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("with version 2.00"), std::string::npos) << result.err;
}

TEST_F(CliPadTest, OnATerminalTheProgressBarIsRedrawnInPlaceAndEndedBeforeTheResult) {
    StartPad(PadOptions::ForRow(kBootRow));
    const CliResult result =
        RunCapturedCli({"flash", TwoImagePackage(), "--yes", "--no-verify"}, "", false, true);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("progress "), std::string::npos) << result.err;
    const std::size_t lastBar = result.err.rfind("\r[");
    ASSERT_NE(lastBar, std::string::npos) << result.err;
    const std::string tail = result.err.substr(lastBar);
    EXPECT_TRUE(tail.starts_with("\r[" + std::string(30, '#') + "] 100%  400 B of 400 B")) << tail;
    EXPECT_NE(tail.find("\x1b[K\nkorvex-update-cli: update written"), std::string::npos) << tail;
}

TEST_F(CliPadTest, FlashAsksBeforeItWritesAndStopsUnlessConfirmed) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string input;
        bool terminal;
        int status;
    };
    const std::vector<Case> cases = {
        {"no terminal, no --yes", {}, "y\n", false, 5},
        {"answered no", {}, "n\n", true, 5},
        {"no answer", {}, "", true, 5},
        {"answered yes", {}, "yes\n", true, 0},
        {"--yes", {"--yes"}, "", false, 0},
    };
    const std::string package = TwoImagePackage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_LogEnabled = false;
        PadEmulator pad(Dir(), PadOptions::ForRow(kBootRow));
        ASSERT_TRUE(pad.Start());
        std::vector<std::string> args = {"flash", package, "--no-verify"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CliResult result = RunCapturedCli(args, c.input, c.terminal);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find("Fw 2.00 beta3 and current is 1.50"), std::string::npos)
            << result.err;
        EXPECT_EQ(pad.WrittenImage(Mcu::kMain).empty(), c.status != 0);
        pad.Stop();
    }
}

TEST_F(CliPadTest, FlashRefusesAnUnusablePackageBeforeTouchingThePad) {
    PadEmulator& pad = StartPad(PadOptions::ForRow(kBootRow));
    auto bytes = PackageBytes({{Header(200, 0x01020000, 300), m_Main}});
    bytes.pop_back();
    WriteBytes(PathIn("cut.dat"), bytes);

    const CliResult result = RunCapturedCli({"flash", PathIn("cut.dat"), "--yes"});
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.err.find("image 1 at offset 0x0 is cut short: its desLen 300 runs 1 byte "
                              "past the end of the file (327 bytes long)"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(pad.Counts().reports_received, 0u);
}

// 0xFFFFFFFF is what a pad whose version address is erased reports: a package
// carrying it would be asked as "655.35 beta65535", and the pad that comes
// back could not be told from one left without a version.
TEST_F(CliPadTest, FlashRefusesAPackageWhoseVersionWordReadsAsNone) {
    const std::string package = PathIn("none.dat");
    WriteBytes(package, PackageBytes({{Header(0xFFFFFFFF, 0x01020000, 300), m_Main}}));
    const std::string reason =
        "package not accepted: the main-MCU image's version word is 0xffffffff";
    for (const PadOptions& options : {BootPadThatComesBack(), PadOptions::ForRow(0)}) {
        SCOPED_TRACE(options.DeviceType());
        PadEmulator& pad = StartPad(options);
        const CliResult result = RunCapturedCli({"flash", package, "--yes", "--json"});
        EXPECT_EQ(result.status, 4) << result.err;
        EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("655.35"), std::string::npos) << "asked nothing";
        Json::Value report;
        ASSERT_TRUE(ParseStrictJson(result.out, report)) << result.out;
        EXPECT_EQ(report["outcome"].asString(), "package-refused");
        EXPECT_TRUE(report["reason"].asString().starts_with(reason)) << result.out;
        EXPECT_EQ(pad.Counts().reports_received, 0u);
        pad.Stop();
    }
}

// A main-MCU image with firmware where the pad keeps its version word is
// refused for that pad before the question, so before any erase.
TEST_F(CliPadTest, FlashRefusesAnImageWhoseFirmwareTheVersionWordWouldOverwrite) {
    PadOptions options = PadOptions::ForRow(kBootRow);
    options.info.application_version_flash_address = 0x01020040;  // inside m_Main
    PadEmulator& pad = StartPad(options);
    const CliResult result = RunCapturedCli({"flash", TwoImagePackage(), "--yes"});
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("package not accepted: a main-MCU image "
                              "holds firmware where the pad's version word is written"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("version word at 0x01020040"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("(--yes)"), std::string::npos) << "asked nothing";
    EXPECT_TRUE(pad.WrittenImage(Mcu::kMain).empty());
    EXPECT_FALSE(pad.Counts().boot_commands.contains(pademu::kBootCmdErase));
}

TEST_F(CliPadTest, FlashReportsAFailedUpdate) {
    struct Case {
        const char* name;
        PadOptions options;
        const char* words;
    };
    PadOptions appFails = PadOptions::ForRow(0);
    appFails.faults.failure_after_blocks = 3;
    PadOptions bootVanishes = PadOptions::ForRow(kBootRow);
    bootVanishes.faults.disconnect_after_reports = 6;
    PadOptions modeSwitchOnly = PadOptions::ForRow(1);
    const std::vector<Case> cases = {
        {"application pad reports failure", appFails, "the pad reported a failure"},
        {"boot pad vanishes while written", bootVanishes, "the pad was disconnected, "},
        {"DeviceType 2 needs boot mode", modeSwitchOnly,
         "this pad takes no firmware in application mode: hold its pairing button"}};
    const std::string package = TwoImagePackage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_LogEnabled = false;
        PadEmulator pad(Dir(), c.options);
        ASSERT_TRUE(pad.Start());
        const CliResult result = RunCapturedCli({"flash", package, "--yes"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(std::string("update failed: ") + c.words), std::string::npos)
            << result.err;
        EXPECT_EQ(WindowBoxTextIn(result.err), "") << result.err;
        pad.Stop();
    }
}

TEST_F(CliPadTest, FlashTellsAPadThatStaysAwayOrComesBackWithAnotherVersion) {
    {
        SCOPED_TRACE("stays away");
        PadEmulator& pad = StartPad(PadOptions::ForRow(kBootRow));
        const CliResult result =
            RunCapturedCli({"flash", TwoImagePackage(), "--yes", "--wait-back", "0.3"});
        EXPECT_EQ(result.status, 6) << result.err;
        EXPECT_NE(result.err.find("update written"), std::string::npos);
        EXPECT_NE(result.err.find("did not come back"), std::string::npos) << result.err;
        EXPECT_EQ(Hex(pad.ReadFlash(0x01020000, m_Main.size())), Hex(m_Main));
        pad.Stop();
    }
    {
        SCOPED_TRACE("another version");
        g_LogEnabled = false;
        // Only an ATmcu image, and a pad whose version word is erased flash: it
        // comes back without the version it had.
        WriteBytes(PathIn("at.dat"), PackageBytes({{Header(105, 0x8000, 100, 1), m_AtMcu}}));
        PadEmulator& pad = StartPad(BootPadThatComesBack());
        const CliResult result = RunCapturedCli({"flash", PathIn("at.dat"), "--yes"});
        EXPECT_EQ(result.status, 6) << result.err;
        // Nothing at the version address: the pad says so, no made-up number.
        EXPECT_NE(result.err.find("came back at " + pad.SocketPath() + " with no version"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("not its own 1.50"), std::string::npos) << result.err;
    }
}

// A package of one ATmcu image writes that image and the ATmcu's version word;
// the pad's own version word stays, and that is what it comes back with.
TEST_F(CliPadTest, AnAtmcuOnlyPackageSaysWhatItWritesAndExpectsThePadsVersionUnchanged) {
    WriteBytes(PathIn("at.dat"), PackageBytes({{Header(105, 0x8000, 100, 1), m_AtMcu}}));
    PadOptions options = BootPadThatComesBack();
    options.flash_version_word = options.info.version;  // 1.50, as its record says
    PadEmulator& pad = StartPad(options);
    const CliResult result = RunCapturedCli({"flash", PathIn("at.dat"), "--yes", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;

    EXPECT_EQ(Hex(pad.ReadFlash(0x80008000, m_AtMcu.size())), Hex(m_AtMcu));
    EXPECT_TRUE(pad.WrittenImage(Mcu::kMain).empty());
    EXPECT_EQ(pad.VersionWord(), 150u);
    EXPECT_NE(result.err.find("with " + PathIn("at.dat") +
                              ": only its ATmcu image is written, version 1.05; the pad's own "
                              "version 1.50 stays"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("ATmcu Fw 1.05\nOnly the ATmcu is written; the pad's own version "
                              "stays at 1.50 (--yes)"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("and current is"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("the pad is back at " + pad.SocketPath() + " with version 1.50"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("\"outcome\":\"upgraded\""), std::string::npos) << result.out;
    EXPECT_TRUE(pad.Faults().empty()) << testing::PrintToString(pad.Faults());
}

TEST_F(CliPadTest, FlashWithAPathUpdatesThatPadAloneAndFindsItWhenItComesBack) {
    PadOptions first = BootPadThatComesBack();
    first.name = "first";
    PadOptions second = BootPadThatComesBack();
    second.name = "second";
    PadEmulator& untouched = StartPad(first);
    PadEmulator& target = StartPad(second);

    const CliResult result =
        RunCapturedCli({"flash", TwoImagePackage(), "--yes", "--path", target.SocketPath()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Hex(target.ReadFlash(0x01020000, m_Main.size())), Hex(m_Main));
    EXPECT_EQ(target.VersionWord(), 0x000300C8u);
    EXPECT_TRUE(untouched.WrittenImage(Mcu::kMain).empty());
    EXPECT_NE(result.err.find("back at " + target.SocketPath()), std::string::npos) << result.err;
    EXPECT_EQ(untouched.ReadFlash(kVersionAddress, 4), std::vector<std::uint8_t>(4, 0xFF));
}

// Every wait of a run has an end, at the bounds scaled as the pauses are: a pad
// that loses one answer, an erase busy for ever, a FIFO as the package.
TEST_F(CliPadTest, FlashEndsARunThePadLeftHangingAndRefusesAFileThatIsNotRegular) {
    struct Case {
        const char* name;
        PadOptions options;
    };
    // Answers: 1 the version query at start, 2 the start answer, 3 on the data requests.
    PadOptions noStartAnswer = PadOptions::ForRow(0);
    noStartAnswer.faults.drop_answers.numbers = {2};
    PadOptions lostRequest = PadOptions::ForRow(3);
    lostRequest.faults.drop_answers.numbers = {5};
    PadOptions eraseBusy = PadOptions::ForRow(kBootRow);
    eraseBusy.faults.erase_busy_forever = true;
    const std::vector<Case> cases = {{"start answer lost", noStartAnswer},
                                     {"data request lost", lostRequest},
                                     {"erase busy for ever", eraseBusy}};
    const std::string package = TwoImagePackage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_LogEnabled = false;
        PadEmulator pad(Dir(), c.options);
        ASSERT_TRUE(pad.Start());
        const CliResult result = RunCapturedCli({"flash", package, "--yes"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("update failed: "), std::string::npos) << result.err;
        pad.Stop();
    }

    PadEmulator& pad = StartPad(PadOptions::ForRow(kBootRow));
    const unsigned reportsBefore = pad.Counts().reports_received;
    const std::string fifo = PathIn("fifo.dat");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const CliResult result = RunCapturedCli({"flash", fifo, "--yes"});
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
    EXPECT_EQ(pad.Counts().reports_received, reportsBefore);
}

// SIGINT or SIGTERM stop the run as the window's stop does: the worker has ended
// when flash returns, and nothing more reaches the pad.
TEST_F(CliPadTest, AnInterruptStopsTheRunAndExitsWithTheSignal) {
    PadOptions options = PadOptions::ForRow(kBootRow);
    options.faults.erase_busy_forever = true;
    PadEmulator& pad = StartPad(options);
    std::thread interrupter([&] {
        if (pad.WaitFor([&] { return pad.Counts().erase_busy_answers >= 2; }, 10s))
            std::raise(SIGTERM);
    });
    const CliResult result = RunCapturedCli({"flash", TwoImagePackage(), "--yes"});
    interrupter.join();
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
    EXPECT_NE(result.err.find("interrupted (SIGTERM): the update was stopped"), std::string::npos)
        << result.err;
    const unsigned reports = pad.Counts().reports_received;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pad.Counts().reports_received, reports);
    EXPECT_EQ(pad.Counts().resets, 0u);
}

// A stop that comes once the last version word is written: the update was
// done, so the terminal and --json say that, and that its version was not checked.
TEST_F(CliPadTest, AnInterruptAfterTheUpdateSaysItWasDoneButNotChecked) {
    PadEmulator& pad = StartPad(PadOptions::ForRow(kBootRow));  // never comes back
    std::thread interrupter([&] {
        if (pad.WaitFor([&] { return pad.Counts().resets >= 1; }, 10s)) std::raise(SIGINT);
    });
    const CliResult result = RunCapturedCli({"flash", TwoImagePackage(), "--yes", "--json"});
    interrupter.join();
    EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
    const char* words = "the update was done; the pad's version was not checked";
    EXPECT_NE(result.err.find("update written: the pad took the firmware"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(std::string("interrupted (SIGINT): ") + words), std::string::npos)
        << result.err;
    Json::Value report;
    ASSERT_TRUE(ParseStrictJson(result.out, report));
    EXPECT_EQ(report["outcome"].asString(), "written");
    EXPECT_EQ(report["kind"].asString(), "stopped");
    EXPECT_EQ(report["step"].asString(), "reset");
    EXPECT_EQ(report["reason"].asString(), words);
    EXPECT_EQ(report["numbers"]["bytesDone"].asUInt(), 400u);
    EXPECT_EQ(report["exitStatus"].asInt(), 128 + SIGINT);
}

// A stop asked while the pads still answer the information request: the flash
// ends before its first erase, one pad or every pad, and no flash is touched.
TEST_F(CliPadTest, AnInterruptBeforeTheFirstEraseErasesNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {{"one pad", {""}, {}}, {"every pad", {"a", "b"}, {"--all"}}};
    const std::string package = TwoImagePackage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_LogEnabled = false;
        for (const std::string& name : c.names) {
            PadOptions options = PadOptions::ForRow(kBootRow);
            options.name = name;
            // The record comes late, so the signal lands while the tool waits for it.
            options.faults.answer_delay = 150ms;
            StartPad(options);
        }
        std::thread interrupter([&] {
            for (const auto& pad : m_Pads)
                if (!pad->WaitForReportsReceived(1, 10s)) return;
            std::raise(SIGINT);
        });
        std::vector<std::string> args = {"flash", package, "--yes", "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CliResult result = RunCapturedCli(args);
        interrupter.join();
        EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
        EXPECT_EQ(Occurrences(result.err,
                              "interrupted (SIGINT): stopped before the update started; "
                              "the pad was not changed"),
                  c.names.size())
            << result.err;
        // --json says the same of each pad.
        Json::Value document;
        ASSERT_TRUE(ParseStrictJson(result.out, document));
        const Json::Value reports = c.names.size() > 1 ? document["pads"] : Json::Value();
        ASSERT_EQ(c.names.size() > 1 ? reports.size() : 1u, c.names.size());
        for (unsigned i = 0; i < c.names.size(); ++i) {
            const Json::Value& report = c.names.size() > 1 ? reports[i] : document;
            EXPECT_EQ(report["outcome"].asString(), "stopped");
            EXPECT_EQ(report["kind"].asString(), "stopped");
            EXPECT_EQ(report["step"].asString(), "query");
            EXPECT_EQ(report["reason"].asString(),
                      "stopped before the update started; the pad was not changed");
        }
        for (const auto& pad : m_Pads) {
            EXPECT_FALSE(pad->Counts().boot_commands.contains(BOOT_CMD_ERASE))
                << pad->TranscriptText();
            EXPECT_EQ(pad->ReadFlash(0x01020000, m_Main.size()),
                      std::vector<std::uint8_t>(m_Main.size(), 0xFF));
        }
        m_Pads.clear();
    }
}

// An application-mode pad that stops reading mid-transfer while staying
// connected: once its socket holds all the tool may queue, the tool's writes
// wait for room that never comes. The run still ends, by the user's stop or by
// its own bound on a silent pad (10 s, unscaled so that the queue fills first).
TEST_F(CliPadTest, APadThatStopsReadingCannotHoldTheRun) {
    struct Case {
        const char* name;
        bool interrupt;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"SIGTERM", true, 128 + SIGTERM, "interrupted (SIGTERM): the update was stopped"},
        {"silent pad", false, 1, "update failed: "},
    };
    SetPauseScale(1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PadOptions options = PadOptions::ForRow(3);
        // Version query, start request, firmware description, first block.
        options.faults.stop_reading_after_reports = 4;
        PadEmulator pad(Dir(), options);
        ASSERT_TRUE(pad.Start());
        bool full = false;
        std::thread interrupter([&] {
            full = pad.WaitFor([&] { return pad.WriterWouldWait(); }, 60s);
            if (full && c.interrupt) std::raise(SIGTERM);
        });
        const CliResult result = RunCapturedCli({"flash", TwoImagePackage(), "--yes"});
        interrupter.join();
        EXPECT_TRUE(full) << "the tool's writes never had to wait";
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_FALSE(pad.Transfer().ended);
    }
}

// A pad that vanishes before the end command has not taken the firmware; a pad
// that asks for data before it answered the start request (still inside an
// earlier, interrupted transfer) was sent nothing of this run.
TEST_F(CliPadTest, AnApplicationPadThatMissesTheEndCommandIsAFailure) {
    PadOptions vanishes = PadOptions::ForRow(0);
    vanishes.faults.vanish_before_end = true;
    PadOptions asksEarly = PadOptions::ForRow(0);
    asksEarly.faults.data_requests_before_start_answer = 2;
    const struct {
        const char* name;
        PadOptions options;
        const char* words;
    } cases[] = {
        {"vanishes before the end", vanishes, "update failed: "},
        {"asks before the start answer", asksEarly,
         "update failed: the pad asked for firmware data before it answered the start request"},
    };
    const std::string package = TwoImagePackage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PadEmulator pad(Dir(), c.options);
        ASSERT_TRUE(pad.Start());
        const CliResult result = RunCapturedCli({"flash", package, "--yes", "--no-verify"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(c.words), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("update written"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Firmware upgraded!"), std::string::npos) << result.err;
        EXPECT_FALSE(pad.Transfer().ended);
        pad.Stop();
    }
}

// A start answer that the pad repeats in the middle of the transfer asks
// nothing of the user: the one question is answered on the terminal, the "n"
// that a second question would read is never read, and the pad gets each
// block of the image once, then the end command.
TEST_F(CliPadTest, ARepeatedStartAnswerAsksNoSecondQuestion) {
    PadOptions options = PadOptions::ForRow(0);
    options.faults.repeat_start_answer_after_blocks = 8;
    PadEmulator& pad = StartPad(options);

    const CliResult result =
        RunCapturedCli({"flash", TwoImagePackage(), "--no-verify"}, "y\nn\n", true);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("update written"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("cancelled"), std::string::npos) << result.err;
    EXPECT_EQ(Occurrences(result.err, "Fw 2.00 beta3 and current is"), 1u) << result.err;
    ASSERT_TRUE(pad.WaitFor([&] { return pad.Transfer().ended; }, 10s));
    EXPECT_EQ(Hex(pad.Transfer().image), Hex(m_Main));
    EXPECT_TRUE(pad.Faults().empty()) << testing::PrintToString(pad.Faults());
}

// The pad that comes back is the one attached where ours was, and it is judged
// by the version written to the version address.
// Where the place cannot tell two pads apart (emulated pads without a NAME), a
// path another pad held when the update began is never ours; a pad that is
// still, or again, at its own path is judged by its answer, and asked again
// while it answers the version it had.
TEST_F(CliPadTest, ThePadThatComesBackIsOursByOneRule) {
    struct Case {
        const char* name;
        PadOptions ours;
        std::optional<PadOptions> other;  // there from the start, never updated
        int status;
        std::string said;
    };
    PadOptions neverBack = PadOptions::ForRow(kBootRow);
    PadOptions comesBack = BootPadThatComesBack();
    // Sorts first ("4f7d-...") and answers before the pad that comes back would.
    PadOptions otherAtPackageVersion = PadOptions::ForRow(3);
    otherAtPackageVersion.application_version = 0x000300C8;
    PadOptions otherAtOldVersion = PadOptions::ForRow(3);
    PadOptions slowRestart = PadOptions::ForRow(3);
    slowRestart.old_version_answers_after_end = 2;
    // Back in its bootloader under the same path at once, reporting the
    // package's version: the tool never sees it gone.
    PadOptions backInPlace = BootPadThatComesBack();
    backInPlace.come_back_delay = 0ms;
    backInPlace.come_back_row = kBootRow;
    backInPlace.info.version = 0x000300C8;
    const std::vector<Case> cases = {
        {"ours never back, another pad has the package's version", neverBack, otherAtPackageVersion,
         6, "did not come back"},
        {"ours back, another pad answers first", comesBack, otherAtOldVersion, 0,
         "back at " + PathIn("6b3e-1a01.sock") + " with version 2.00 beta3"},
        {"an application pad that takes its time to restart", slowRestart, std::nullopt, 0,
         "back at " + PathIn("4f7d-1a30.sock") + " with version 2.00 beta3"},
        {"back at its path before the tool saw it gone", backInPlace, std::nullopt, 0,
         "back at " + PathIn("6b3e-1a30.sock") + " with version 2.00 beta3"},
    };
    const std::string package = TwoImagePackage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_LogEnabled = false;
        const std::string ourPath = StartPad(c.ours).SocketPath();
        PadEmulator* other = c.other ? &StartPad(*c.other) : nullptr;
        const CliResult result =
            RunCapturedCli({"flash", package, "--yes", "--path", ourPath, "--wait-back", "1"});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        if (other != nullptr) {
            EXPECT_EQ(other->Counts().version_queries, 0u);
        }
        m_Pads.clear();
    }
}

TEST_F(CliPadTest, FlashTakesOnlyThePadThatComesBackWhereOursWas) {
    {
        SCOPED_TRACE("another pad arrives while ours stays away");
        PadOptions ours = PadOptions::ForRow(kBootRow);
        ours.name = "ours";
        PadEmulator& pad = StartPad(ours);
        // Already at the package's version, in application mode.
        PadOptions intruder = PadOptions::ForRow(0);
        intruder.name = "other";
        intruder.application_version = 0x000300C8;
        std::unique_ptr<PadEmulator> other;
        std::thread plugger([&] {
            if (!pad.WaitFor([&] { return !pad.WrittenImage(Mcu::kMain).empty(); }, 10s)) return;
            other = std::make_unique<PadEmulator>(Dir(), intruder);
            other->Start();
        });
        const CliResult result =
            RunCapturedCli({"flash", TwoImagePackage(), "--yes", "--wait-back", "0.5"});
        plugger.join();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(result.status, 6) << result.err;
        EXPECT_NE(result.err.find("did not come back"), std::string::npos) << result.err;
        EXPECT_EQ(other->Counts().version_queries, 0u);
        other.reset();
        m_Pads.clear();
    }
    {
        SCOPED_TRACE("the main-MCU image is not the first");
        g_LogEnabled = false;
        PadOptions ours = BootPadThatComesBack();
        ours.name = "ours";
        PadEmulator& pad = StartPad(ours);
        WriteBytes(PathIn("at-first.dat"),
                   PackageBytes({{Header(105, 0x8000, 100, 1), m_AtMcu},
                                 {Header(0x000300C8, 0x01020000, 300), m_Main}}));
        const CliResult result = RunCapturedCli({"flash", PathIn("at-first.dat"), "--yes"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("back at " + pad.SocketPath() + " with version 2.00 beta3"),
                  std::string::npos)
            << result.err;
    }
}

}  // namespace
