// The process around a run, as a shell's habits shape it: a reader that leaves
// the pipe, a terminal that closes, a full disk, a file left in a shared
// folder, a limit on memory or descriptors. korvex-update-cli runs as a
// program of its own against emulated pads served by this test; nothing from
// outside the protocol may cut an update or leave it unsaid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BootFirmware.h"
#include "PadEmulator.h"
#include "support/CliTestSupport.h"
#include "support/StrictJson.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pademu::Mcu;
using pademu::PadEmulator;
using pademu::PadOptions;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer maps terabytes of shadow memory and opens files of its own.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kBootRow = 2;
constexpr int kAppRow = 0;
// What the tool is held to. Every wait below ends on what it waits for, long
// before this; the bound only keeps a hung run from hanging the suite.
constexpr auto kBound = 60s;

// A pipe whose ends this process closes when it is done with them.
class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(m_Fds, O_CLOEXEC), 0); }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int Read() const { return m_Fds[0]; }
    int Write() const { return m_Fds[1]; }
    void CloseRead() { Close(m_Fds[0]); }
    void CloseWrite() { Close(m_Fds[1]); }

    // Reads into `text` until `enough` holds of it, the writers have all gone,
    // or the deadline; true when `enough` held.
    bool ReadUntil(std::string& text, const std::function<bool(const std::string&)>& enough,
                   Clock::time_point deadline) {
        while (!enough(text)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return false;
            pollfd ready{m_Fds[0], POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(m_Fds[0], buffer, sizeof buffer);
            if (got <= 0) return enough(text);
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

private:
    static void Close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int m_Fds[2] = {-1, -1};
};

// The program with the given descriptors of this process as its standard
// streams, and limits set in the child before it starts.
class CliProcess {
public:
    struct Limit {
        int resource;
        rlim_t value;
    };

    // `environment`: NAME=value entries in place of those of this process, or
    // NAME= alone to leave NAME out.
    CliProcess(const std::vector<std::string>& args, int in, int out, int err,
               std::vector<Limit> limits = {}, std::vector<std::string> environment = {}) {
        // Everything the child needs is made before fork: after it, only calls
        // that are safe in the child of a threaded process.
        std::vector<std::string> words = {KORVEX_CLI_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        environment.emplace_back("KORVEX_PAUSE_SCALE=0.01");
        const auto replaced = [&environment](const std::string& entry) {
            for (const std::string& mine : environment)
                if (entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0)
                    return true;
            return false;
        };
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (!replaced(*entry)) env.emplace_back(*entry);
        for (const std::string& mine : environment)
            if (mine.back() != '=') env.push_back(mine);
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);

        m_Pid = ::fork();
        if (m_Pid == 0) {
            // The descriptors may be each other's or already in place.
            const int fds[3] = {::fcntl(in, F_DUPFD_CLOEXEC, 10), ::fcntl(out, F_DUPFD_CLOEXEC, 10),
                                ::fcntl(err, F_DUPFD_CLOEXEC, 10)};
            for (int target = 0; target < 3; ++target)
                if (fds[target] < 0 || ::dup2(fds[target], target) < 0) ::_exit(126);
            // Only its standard streams, whatever this process holds.
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            // The program starts as from a shell: no signal ignored or blocked.
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ})
                ::sigaction(signal, &byDefault, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (const Limit& limit : limits) {
                const rlimit value{limit.value, limit.value};
                if (::setrlimit(limit.resource, &value) != 0) ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        EXPECT_GT(m_Pid, 0) << std::strerror(errno);
    }
    ~CliProcess() {
        if (m_Pid > 0 && !m_Ended) {
            ::kill(m_Pid, SIGKILL);
            Wait(Clock::now() + kBound);
        }
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void Signal(int signal) const {
        if (m_Pid > 0 && !m_Ended) ::kill(m_Pid, signal);
    }
    // Whether it has ended by now, without waiting.
    bool Ended() { return Wait(Clock::now()); }
    // True once it has ended; then Status or KilledBy say how.
    bool Wait(Clock::time_point deadline) {
        while (m_Pid > 0 && !m_Ended) {
            int status = 0;
            if (::waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
                m_Ended = true;
                if (WIFEXITED(status)) m_Status = WEXITSTATUS(status);
                if (WIFSIGNALED(status)) m_KilledBy = WTERMSIG(status);
                break;
            }
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(2ms);
        }
        return m_Ended;
    }
    // The exit status, -1 when it did not exit by itself.
    int Status() const { return m_Status; }
    // The signal that ended it, 0 when none did.
    int KilledBy() const { return m_KilledBy; }

private:
    pid_t m_Pid = -1;
    bool m_Ended = false;
    int m_Status = -1;
    int m_KilledBy = 0;
};

class FileFd {
public:
    FileFd(const std::string& path, int flags)
        : m_Fd(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
        EXPECT_GE(m_Fd, 0) << path << ": " << std::strerror(errno);
    }
    ~FileFd() {
        if (m_Fd >= 0) ::close(m_Fd);
    }
    FileFd(const FileFd&) = delete;
    FileFd& operator=(const FileFd&) = delete;
    int Fd() const { return m_Fd; }

private:
    int m_Fd;
};

std::string ReadText(const std::string& path) {
    const std::vector<std::uint8_t> bytes = ReadBytes(path);
    return {bytes.begin(), bytes.end()};
}

class CliProcessTest : public CliPadsTest {
protected:
    // One main-MCU image, long enough for several progress lines.
    std::string Package() {
        const std::string path = PathIn("fw.dat");
        WriteBytes(path, PackageBytes({{Header(kVersion, 0x01020000,
                                               static_cast<std::uint32_t>(m_Payload.size())),
                                        m_Payload}}));
        return path;
    }
    static PadOptions NamedBootPad() {
        PadOptions options = PadOptions::ForRow(kBootRow);
        options.name = "p";
        return options;
    }
    // The boot pad's come-back, started by the test once the pad has left:
    // until then the run cannot end, whatever the pace of either side.
    PadEmulator& ComeBack() {
        PadOptions options = PadOptions::ForRow(kAppRow);
        options.name = "p";
        options.application_version = kVersion;
        return StartPad(options);
    }
    // The boot pad gone after its reset, or the run over first.
    static bool ResetOrEnded(PadEmulator& pad, CliProcess& tool) {
        const auto deadline = Clock::now() + kBound;
        while (Clock::now() < deadline) {
            if (!pad.IsPresent()) return true;
            if (tool.Ended()) return false;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    void ExpectWritten(const PadEmulator& pad) {
        EXPECT_EQ(Hex(pad.WrittenImage(Mcu::kMain)), Hex(m_Payload));
        EXPECT_EQ(pad.VersionWord(), kVersion);
    }

    static constexpr std::uint32_t kVersion = 201;
    const std::vector<std::uint8_t> m_Payload = Payload(4000, 3);
};

// A reader that leaves (head, grep -m1, a pager), the terminal closing, a
// reader of the JSON that has gone: the run goes to its end, the pad holds the
// package, and the exit status says so; a lost output is status 7, not a
// death by signal.
TEST_F(CliProcessTest, NoSignalOrClosedPipeCutsARun) {
    enum class Cut { ReaderLeavesAtProgress, HangUpAtProgress, JsonReaderGone };
    struct Case {
        const char* name;
        Cut cut;
        int status;
    };
    const Case cases[] = {
        {"2>&1 | sed '/progress/q'", Cut::ReaderLeavesAtProgress, 7},
        {"SIGHUP at the first progress line", Cut::HangUpAtProgress, 0},
        {"--json into a reader that has gone", Cut::JsonReaderGone, 7},
    };
    const std::string package = Package();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Pads.clear();
        PadEmulator& pad = StartPad(NamedBootPad());
        FileFd in("/dev/null", O_RDONLY);
        Pipe pipe;
        const std::string errPath = PathIn("err.txt");
        FileFd errFile(errPath, O_WRONLY | O_CREAT | O_TRUNC);
        std::vector<std::string> args = {"flash", package, "--yes", "--wait-back", "60"};
        int out = pipe.Write();
        int err = pipe.Write();
        if (c.cut == Cut::HangUpAtProgress) {
            out = errFile.Fd();
        } else if (c.cut == Cut::JsonReaderGone) {
            args.push_back("--json");
            err = errFile.Fd();
            pipe.CloseRead();
        }
        CliProcess tool(args, in.Fd(), out, err);
        pipe.CloseWrite();

        std::string seen;
        if (c.cut != Cut::JsonReaderGone) {
            EXPECT_TRUE(pipe.ReadUntil(
                seen,
                [](const std::string& text) { return text.find("progress") != std::string::npos; },
                Clock::now() + kBound))
                << seen;
            if (c.cut == Cut::ReaderLeavesAtProgress) pipe.CloseRead();
            if (c.cut == Cut::HangUpAtProgress) tool.Signal(SIGHUP);
        }
        if (!ResetOrEnded(pad, tool)) {
            ADD_FAILURE() << "the run ended before the reset, killed by signal " << tool.KilledBy();
            continue;
        }
        ComeBack();
        if (c.cut == Cut::HangUpAtProgress)
            pipe.ReadUntil(
                seen, [](const std::string&) { return false; }, Clock::now() + kBound);
        if (!tool.Wait(Clock::now() + kBound)) {
            ADD_FAILURE() << "the run outlived its bound";
            continue;
        }
        EXPECT_EQ(tool.KilledBy(), 0);
        EXPECT_EQ(tool.Status(), c.status) << seen << ReadText(errPath);
        ExpectWritten(pad);
        if (c.cut == Cut::HangUpAtProgress) {
            EXPECT_NE(seen.find("the pad is back"), std::string::npos) << seen;
        }
        if (c.cut == Cut::JsonReaderGone) {
            const std::string said = ReadText(errPath);
            EXPECT_NE(said.find("standard output"), std::string::npos) << said;
            EXPECT_NE(said.find("the pad was updated"), std::string::npos) << said;
        }
    }
}

// Output into a full disk, or a closed stream, is an error the command says
// and its status shows (7), as the core utilities do; what the run does to
// the pad does not change.
TEST_F(CliProcessTest, EveryOutputIsChecked) {
    const std::string package = Package();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool errFull;  // standard error rather than standard output
        const char* said;
    };
    const Case cases[] = {
        {"list", {"list"}, false, "standard output"},
        {"list --json", {"list", "--json"}, false, "standard output"},
        {"info", {"info"}, false, "standard output"},
        {"inspect", {"inspect", package}, false, "standard output"},
        {"--help", {"--help"}, false, "standard output"},
        {"flash --json", {"flash", package, "--yes", "--json"}, false, "the pad was updated"},
        {"flash, messages lost", {"flash", package, "--yes"}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Pads.clear();
        // An application-mode pad stays and reports the version it took.
        PadEmulator& pad = StartPad(PadOptions::ForRow(kAppRow));
        FileFd in("/dev/null", O_RDONLY);
        FileFd full("/dev/full", O_WRONLY);
        const std::string errPath = PathIn("err.txt");
        FileFd file(errPath, O_WRONLY | O_CREAT | O_TRUNC);
        CliProcess tool(c.args, in.Fd(), c.errFull ? file.Fd() : full.Fd(),
                        c.errFull ? full.Fd() : file.Fd());
        ASSERT_TRUE(tool.Wait(Clock::now() + kBound));
        const std::string said = ReadText(errPath);
        EXPECT_EQ(tool.KilledBy(), 0);
        EXPECT_EQ(tool.Status(), 7) << said;
        if (c.said != nullptr) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_NE(said.find("write error"), std::string::npos) << said;
        }
        if (c.args[0] == "flash") {
            EXPECT_EQ(Hex(pad.Transfer().image), Hex(m_Payload));
            EXPECT_TRUE(pad.Transfer().ended);
        }
    }
}

// What the tool writes is its own: pack's file beside OUT is created new,
// never through a link or into a FIFO left in a shared folder, and a
// recording is a regular file opened once at the start, which stops, and says
// so, when it can no longer be written, but never holds the run.
TEST_F(CliProcessTest, FilesTheToolWritesAreItsOwn) {
    const std::string package = Package();
    const std::vector<std::uint8_t> image = Payload(300, 8);
    WriteBytes(PathIn("image.bin"), image);
    const std::vector<std::uint8_t> packed = PackageBytes({{Header(201, 0x01020000, 300), image}});
    const std::string victim = PathIn("victim");
    const std::string out = PathIn("out.dat");
    const std::string record = PathIn("record.jsonl");
    const std::vector<std::string> pack = {"pack",      out,   "--image", PathIn("image.bin"),
                                           "--version", "2.01"};
    const std::vector<std::string> flash = {"--record", record, "flash", package, "--yes"};
    // A file that fills after a few lines of the recording; the messages go to a pipe.
    constexpr rlim_t kFileLimit = 8000;

    enum class Planted { LinkToVictim, Fifo, None };
    struct Case {
        const char* name;
        std::string planted;  // the path where a file is planted before the run
        Planted what;
        std::vector<std::string> args;
        std::vector<CliProcess::Limit> limits;
        int status;
    };
    const Case cases[] = {
        {"pack beside a link at OUT.part", out + ".part", Planted::LinkToVictim, pack, {}, 0},
        {"pack beside a FIFO at OUT.part", out + ".part", Planted::Fifo, pack, {}, 0},
        {"--record into a FIFO", record, Planted::Fifo, flash, {}, 2},
        {"--record through a link", record, Planted::LinkToVictim, flash, {}, 2},
        {"--record into a file that fills",
         record,
         Planted::None,
         flash,
         {{RLIMIT_FSIZE, kFileLimit}},
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Pads.clear();
        for (const std::string& path : {out, record, victim, c.planted})
            std::filesystem::remove(path);
        WriteBytes(victim, {'k', 'e', 'e', 'p'});
        if (c.what == Planted::LinkToVictim) std::filesystem::create_symlink(victim, c.planted);
        if (c.what == Planted::Fifo) {
            ASSERT_EQ(::mkfifo(c.planted.c_str(), 0600), 0);
        }
        PadOptions options = PadOptions::ForRow(kBootRow);
        options.come_back_after_reset = true;
        options.come_back_delay = 20ms;
        PadEmulator& pad = StartPad(options);

        FileFd in("/dev/null", O_RDONLY);
        FileFd discard("/dev/null", O_WRONLY);
        Pipe err;
        CliProcess tool(c.args, in.Fd(), discard.Fd(), err.Write(), c.limits);
        err.CloseWrite();
        std::string said;
        err.ReadUntil(
            said, [](const std::string&) { return false; }, Clock::now() + kBound);
        if (!tool.Wait(Clock::now() + kBound)) {
            ADD_FAILURE() << "the run outlived its bound: " << said;
            continue;
        }
        EXPECT_EQ(tool.KilledBy(), 0);
        EXPECT_EQ(tool.Status(), c.status) << said;
        EXPECT_TRUE(ReadText(victim) == "keep") << "the file behind the link was written";
        if (c.args[0] == "pack") {
            EXPECT_EQ(Hex(ReadBytes(out)), Hex(packed));
            continue;
        }
        if (c.status == 2) {
            EXPECT_NE(said.find("cannot record"), std::string::npos) << said;
            EXPECT_EQ(pad.Counts().reports_received, 0u) << pad.TranscriptText();
            continue;
        }
        ExpectWritten(pad);
        EXPECT_NE(said.find("the recording into " + record + " stopped"), std::string::npos)
            << said;
        const std::string recorded = ReadText(record);
        EXPECT_LE(recorded.size(), kFileLimit);
        EXPECT_FALSE(recorded.empty());
        EXPECT_EQ(recorded.back(), '\n') << "a line cut short";
    }
}

// The pad refusing its last step, after every byte was taken, fails the
// update with its reason, whether the come-back is checked or not: --no-verify
// skips that check and nothing else.
TEST_F(CliProcessTest, NoVerifyNeverHidesARefusal) {
    const std::string package = Package();
    PadOptions refusesReset = PadOptions::ForRow(kBootRow);
    refusesReset.faults.refuse_reset = true;
    refusesReset.come_back_after_reset = true;
    PadOptions failsEnd = PadOptions::ForRow(kAppRow);
    failsEnd.faults.fail_end = true;
    struct Case {
        const char* name;
        const PadOptions& pad;
        const char* step;
        const char* detail;
    };
    const Case cases[] = {
        {"boot pad refuses the reset", refusesReset, "reset", "status 0x0001"},
        {"application pad fails the end", failsEnd, "end", "end command"},
    };
    for (const Case& c : cases) {
        for (const bool noVerify : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (noVerify ? ", --no-verify" : ""));
            m_Pads.clear();
            StartPad(c.pad);
            FileFd in("/dev/null", O_RDONLY);
            const std::string outPath = PathIn("out.json");
            const std::string errPath = PathIn("err.txt");
            FileFd out(outPath, O_WRONLY | O_CREAT | O_TRUNC);
            FileFd err(errPath, O_WRONLY | O_CREAT | O_TRUNC);
            std::vector<std::string> args = {"flash",  package,       "--yes",
                                             "--json", "--wait-back", "1"};
            if (noVerify) args.push_back("--no-verify");
            CliProcess tool(args, in.Fd(), out.Fd(), err.Fd());
            ASSERT_TRUE(tool.Wait(Clock::now() + kBound));
            const std::string said = ReadText(errPath);
            EXPECT_EQ(tool.Status(), 1) << said;
            EXPECT_NE(said.find("update failed: the pad reported a failure after 0xfa0 of 0xfa0 "
                                "bytes"),
                      std::string::npos)
                << said;
            EXPECT_EQ(said.find("the pad took the firmware"), std::string::npos) << said;
            Json::Value report;
            ASSERT_TRUE(ParseStrictJson(ReadText(outPath), report)) << ReadText(outPath);
            EXPECT_EQ(report["outcome"].asString(), "failed");
            EXPECT_EQ(report["kind"].asString(), "failed");
            EXPECT_EQ(report["step"].asString(), c.step);
            EXPECT_NE(report["reason"].asString().find(c.detail), std::string::npos)
                << report["reason"].asString();
        }
    }
}

// Ctrl-C while the version question waits on the terminal: nothing was
// written, and the words, the JSON and the status say that the update was
// stopped before it started, in the interface language.
TEST_F(CliProcessTest, AStopAtTheQuestionSaysThePadWasNotChanged) {
    const std::string package = Package();
    const std::vector<std::string> english = {"LANGUAGE=en_US", "LANG=en_US.UTF-8",
                                              "LC_ALL=", "LC_MESSAGES="};
    const std::vector<std::string> chinese = {"LANGUAGE=zh_CN", "LANG=zh_CN.UTF-8",
                                              "LC_ALL=", "LC_MESSAGES="};
    struct Case {
        const char* name;
        int row;
        const std::vector<std::string>& language;
        std::string words;
    };
    const Case cases[] = {
        {"boot mode", kBootRow, english,
         "stopped before the update started; the pad was not changed"},
        {"application mode", kAppRow, english,
         "stopped before the update started; the pad was not changed"},
        {"boot mode, Chinese", kBootRow, chinese, "更新开始之前已停止，手柄没有改动"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Pads.clear();
        PadEmulator& pad = StartPad(PadOptions::ForRow(c.row));
        // A terminal to ask on.
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        ASSERT_EQ(::grantpt(terminal), 0);
        ASSERT_EQ(::unlockpt(terminal), 0);
        FileFd answerer(::ptsname(terminal), O_RDWR | O_NOCTTY);
        const std::string outPath = PathIn("out.json");
        FileFd out(outPath, O_WRONLY | O_CREAT | O_TRUNC);
        Pipe err;
        CliProcess tool({"flash", package, "--json"}, answerer.Fd(), out.Fd(), err.Write(), {},
                        c.language);
        err.CloseWrite();
        std::string said;
        EXPECT_TRUE(err.ReadUntil(
            said, [](const std::string& text) { return text.find("[y/N]") != std::string::npos; },
            Clock::now() + kBound))
            << said;
        tool.Signal(SIGINT);
        err.ReadUntil(
            said, [](const std::string&) { return false; }, Clock::now() + kBound);
        ::close(terminal);
        if (!tool.Wait(Clock::now() + kBound)) {
            ADD_FAILURE() << "the run outlived its bound: " << said;
            continue;
        }
        EXPECT_EQ(tool.Status(), 130) << said;
        EXPECT_NE(said.find(c.words), std::string::npos) << said;
        EXPECT_EQ(said.find("flash it again"), std::string::npos) << said;
        Json::Value report;
        ASSERT_TRUE(ParseStrictJson(ReadText(outPath), report)) << ReadText(outPath);
        EXPECT_EQ(report["outcome"].asString(), "stopped");
        EXPECT_EQ(report["kind"].asString(), "stopped");
        EXPECT_EQ(report["reason"].asString(), c.words);
        EXPECT_EQ(report["exitStatus"].asInt(), 130);
        const pademu::PadCounts counts = pad.Counts();
        EXPECT_FALSE(counts.boot_commands.contains(pademu::kBootCmdErase));
        EXPECT_EQ(counts.writes_received, 0u);
        EXPECT_FALSE(pad.Transfer().info) << "a firmware description went out";
    }
}

// Under a limit on memory or on open files the command says what ran out,
// never crashes nor names another fault: a 16 MiB package that does not fit
// in memory, a listing or a come-back check without a file to open.
TEST_F(CliProcessTest, LimitsAreSaidNotCrashedOn) {
    if (kSanitized) GTEST_SKIP() << "the limits would be the sanitizer's";
    // The largest package the tool takes: 16 MiB with its header.
    const std::string big = PathIn("big.dat");
    WriteBytes(big, PackageBytes({{Header(201, 0x01020000, (16u << 20) - 28),
                                   std::vector<std::uint8_t>((16u << 20) - 28, 0x5A)}}));
    const std::string package = Package();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        CliProcess::Limit limit;
        const char* said;  // when the command did not succeed
    };
    std::vector<Case> cases = {
        {"inspect in 32 MiB", {"inspect", big}, {RLIMIT_AS, 32u << 20}, "out of memory"},
        {"flash in 32 MiB", {"flash", big, "--yes"}, {RLIMIT_AS, 32u << 20}, "out of memory"},
    };
    // From too few to find the pad to enough for the whole run: whichever
    // step meets the limit says so.
    for (rlim_t files = 4; files <= 9; ++files)
        cases.push_back({"flash with " + std::to_string(files) + " open files",
                         {"flash", package, "--yes", "--wait-back", "1"},
                         {RLIMIT_NOFILE, files},
                         "open files"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Pads.clear();
        PadOptions options = PadOptions::ForRow(kBootRow);
        options.come_back_after_reset = true;
        options.come_back_delay = 20ms;
        PadEmulator& pad = StartPad(options);
        FileFd in("/dev/null", O_RDONLY);
        FileFd discard("/dev/null", O_WRONLY);
        const std::string errPath = PathIn("err.txt");
        FileFd err(errPath, O_WRONLY | O_CREAT | O_TRUNC);
        CliProcess tool(c.args, in.Fd(), discard.Fd(), err.Fd(), {c.limit});
        ASSERT_TRUE(tool.Wait(Clock::now() + kBound));
        const std::string said = ReadText(errPath);
        EXPECT_EQ(tool.KilledBy(), 0) << said;
        if (tool.Status() == 0) {
            ExpectWritten(pad);
            continue;
        }
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("did not come back"), std::string::npos) << said;
        EXPECT_EQ(said.find("no supported pad found\n"), std::string::npos) << said;
    }
}

}  // namespace
