// The promise, checked against random pads. Each seed makes an emulated pad of
// one of the supported rows with a random schedule of the emulator's faults, a
// random package of a shape the check accepts, and sometimes a stop signal at a
// random moment; korvex-update-cli flash --json then runs against
// korvex-pad-emulator as a user runs it. Some seeds make runs of a shape that
// random faults seldom make: another command's late answer, or a copy of an
// earlier answer, in front of a refused write; a stop that the pad lands
// between two images; a stop in a busy erase with the pauses unscaled, so that
// the erase's bounds are real.
// Afterwards: exit 0 means the pad holds the package byte for byte and reports
// its version; any other exit means what the tool said of the pad (not
// changed, partly written with its count, done but not checked) is true of the
// pad's transcript and flash; nothing begins after a stop; no run outlives its
// bound.
//
// KORVEX_SOAK_SEEDS="7" or "1-40" or "3,9" replays seeds; KORVEX_SOAK_SECONDS=S
// runs random seeds for S seconds (scripts/soak.sh); KORVEX_SOAK_KEEP=1 keeps
// each failing run's files.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppFirmware.h"
#include "BootFirmware.h"
#include "PadOptions.h"
#include "support/CliTestSupport.h"
#include "support/StrictJson.h"

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Seeds of the normal suite, in groups so that ctest spreads them over its jobs.
constexpr unsigned kGroups = 4;
constexpr unsigned kSeedsPerGroup = kSanitized ? 4 : 30;
// A run that takes longer has hung, whatever its schedule: the pauses run 100
// times faster, so the longest wait the tool may make (the come-back wait, the
// emulator's pad that never answers its version) stays far below it; a run
// with unscaled pauses is stopped in its first erase.
constexpr auto kRunBound = kSanitized ? 240s : 60s;
// A stop lands in an unscaled busy erase while the erase pauses its second
// between requests; the run heeds it at its next look. A wait that went on to
// its bound (60 s) would send the erase once a second until then.
constexpr unsigned kErasesAfterAStop = 3;
constexpr std::uint32_t kVersionAddress = 0x0107FFF0;
constexpr std::uint32_t kMainAddress = 0x01020000;
constexpr std::uint32_t kAtmcuBit = 0x80000000;
constexpr int kBootRow = 2;
// The first image's payload starts right after its header.
constexpr std::ptrdiff_t kHeaderSize = 28;

// SplitMix64: the same numbers from a seed with every compiler and library.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_State(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Inclusive of both ends.
    unsigned Between(unsigned low, unsigned high) {
        return low + static_cast<unsigned>(Next() % (std::uint64_t{high} - low + 1));
    }
    bool Percent(unsigned chance) { return Between(1, 100) <= chance; }
    template <typename T>
    const T& Pick(const std::vector<T>& from) {
        return from[Between(0, static_cast<unsigned>(from.size() - 1))];
    }

private:
    std::uint64_t m_State;
};

struct Image {
    FirmwareImageHeader header;
    Bytes payload;
};

// What a seed's run is made to reach.
enum class Shape {
    Random,
    // An answer not the write's own comes right in front of its refusal: another
    // command's, late, or a copy of the write before's.
    StrayAnswerBeforeARefusal,
    // The pad lands the stop while an image's version word is in flight.
    StopBetweenImages,
    // The pad lands the stop in an erase it answers busy for ever, the pauses unscaled.
    StopInABusyErase,
};

// One run: the pad, its faults, the package, the tool's options and the stop.
struct Schedule {
    std::uint64_t seed = 0;
    Shape shape = Shape::Random;
    int row = kBootRow;
    std::vector<Image> images;
    Bytes package;
    std::vector<std::string> padArgs;
    std::vector<std::string> toolArgs;
    int stopSignal = 0;
    unsigned stopAfterMs = 0;
    // The report at which the pad itself stops the tool (--interrupt-after); 0 = none.
    unsigned interruptAt = 0;
    // KORVEX_PAUSE_SCALE of the run.
    std::string pauseScale = "0.01";
    // The version the pad reports before the update.
    std::uint32_t padVersion = 150;

    bool Boot() const { return row == kBootRow; }
};

std::string Number(std::uint64_t value) {
    return std::to_string(value);
}

std::string NumberList(const std::set<unsigned>& numbers) {
    std::string text;
    // Appended in place: GCC 12 reports a false -Wrestrict on "," + a temporary
    // in an optimised build.
    for (const unsigned number : numbers) {
        if (!text.empty()) text += ',';
        text += Number(number);
    }
    return text;
}

std::uint32_t VersionWord(Random& random) {
    const std::uint32_t low = random.Between(1, 999);
    return random.Percent(20) ? low | (random.Between(1, 9) << 16) : low;
}

// A package the updater accepts for the pad's mode: in boot mode a main-MCU
// image, an ATmcu image clear of the ATmcu's version word, images the pad
// skips, a zero header that ends the package; in application mode a first
// image of any length and what may follow it, which whole blocks carry along.
std::vector<Image> MakeImages(Random& random, bool boot) {
    const auto payload = [&](unsigned low, unsigned high) {
        const unsigned size =
            random.Percent(15) ? random.Between(low, 64) : random.Between(low, high);
        return Payload(size, static_cast<std::uint8_t>(random.Between(0, 255)));
    };
    const auto image = [&](std::uint32_t address, Bytes bytes, std::uint16_t pid = 0) {
        return Image{
            Header(VersionWord(random), address, static_cast<std::uint32_t>(bytes.size()), pid),
            std::move(bytes)};
    };
    std::vector<Image> images;
    if (!boot) {
        images.push_back(image(kMainAddress, payload(1, 3000)));
        if (random.Percent(30)) images.push_back(image(kMainAddress, payload(1, 200)));
        return images;
    }
    const auto atmcu = [&] {
        const std::uint32_t address = random.Pick<std::uint32_t>({0x8000, 0x10000, 0x4000, 0x100});
        return image(address, payload(1, 1500), 1);
    };
    switch (random.Between(0, 5)) {
        case 0:
            images.push_back(image(kMainAddress, payload(1, 3000)));
            break;
        case 1:
            images.push_back(image(kMainAddress, payload(1, 2000)));
            images.push_back(atmcu());
            break;
        case 2:
            images.push_back(atmcu());
            images.push_back(image(kMainAddress, payload(1, 2000)));
            break;
        case 3:
            images.push_back(image(0x02000000, payload(1, 300)));
            images.push_back(image(kMainAddress, payload(1, 2000)));
            break;
        case 4:
            images.push_back(image(kMainAddress, payload(1, 2000)));
            images.push_back(image(0x02000000, payload(1, 300)));
            break;
        default:
            images.push_back(atmcu());
            break;
    }
    return images;
}

// Images the pad takes in boot mode, in the order they are written: (address,
// payload), the ATmcu's with bit 31.
std::vector<std::pair<std::uint32_t, const Bytes*>> WriteOrder(const std::vector<Image>& images) {
    std::vector<std::pair<std::uint32_t, const Bytes*>> order;
    for (const Image& image : images) {
        if (image.header.pid == 1)
            order.emplace_back(image.header.desAddress | kAtmcuBit, &image.payload);
        else if (image.header.desAddress == kMainAddress)
            order.emplace_back(image.header.desAddress, &image.payload);
    }
    return order;
}

// Answers the pad produces in a run without faults, for picking which to spoil.
unsigned ExpectedAnswers(const Schedule& schedule) {
    if (!schedule.Boot()) {
        const std::size_t length = schedule.images.front().payload.size();
        return static_cast<unsigned>(3 + (length + 31) / 32);
    }
    unsigned answers = 2;  // the information record, the reset
    for (const auto& [address, payload] : WriteOrder(schedule.images))
        answers += static_cast<unsigned>(2 + (payload->size() + 45) / 46);
    return answers;
}

// Drawn from a stream of its own, so that the seeds of random runs keep their schedules.
Shape ShapeOf(std::uint64_t seed) {
    Random random(seed ^ 0xC3A5C85C97CB3127ull);
    const unsigned pick = random.Between(1, 100);
    if (pick <= 12) return Shape::StrayAnswerBeforeARefusal;
    if (pick <= 20) return Shape::StopBetweenImages;
    if (pick <= 26) return Shape::StopInABusyErase;
    return Shape::Random;
}

// A boot pad whose answers and requests keep their numbers: no fault that
// drops, repeats or adds a report (an erase sends itself again after any report
// that is not its answer), so that the shape's fault lands on the answer or
// report it names.
Schedule MakeShapedSchedule(std::uint64_t seed, Shape shape) {
    Random random(seed);
    Schedule s;
    s.seed = seed;
    s.shape = shape;
    s.row = kBootRow;
    do {
        s.images = MakeImages(random, true);
    } while (shape == Shape::StopBetweenImages && WriteOrder(s.images).size() < 2);
    std::vector<std::pair<FirmwareImageHeader, Bytes>> parts;
    for (const Image& image : s.images) parts.emplace_back(image.header, image.payload);
    s.package = PackageBytes(parts);

    s.padVersion = VersionWord(random);
    std::vector<std::string>& pad = s.padArgs;
    pad = {"--row", Number(static_cast<unsigned>(kBootRow)), "--info-version",
           Number(s.padVersion)};
    if (random.Percent(80)) pad.insert(pad.end(), {"--flash-version-word", Number(s.padVersion)});
    pad.insert(pad.end(), {"--come-back-after-reset", Number(random.Between(10, 300)),
                           "--come-back-row", random.Percent(50) ? "0" : "3"});
    if (random.Percent(30)) pad.insert(pad.end(), {"--answer-delay", Number(random.Between(1, 3))});
    s.toolArgs = {"--yes", "--json", "--wait-back", "3"};
    if (random.Percent(15)) s.toolArgs.push_back("--no-verify");

    // In a run without faults the pad answers the information query, then for
    // each image its erase, one write per 46 bytes and its version word; each
    // request is one report, and writes count from 1 among the writes.
    const auto order = WriteOrder(s.images);
    const auto chunks = [&](std::size_t i) {
        return static_cast<unsigned>((order[i].second->size() + 45) / 46);
    };
    const auto imageOf = [&](std::size_t last) {
        return static_cast<std::size_t>(random.Between(0, static_cast<unsigned>(last)));
    };
    unsigned eraseAnswer = 2;  // the image's erase: its answer, and its report
    unsigned writesBefore = 0;
    switch (shape) {
        case Shape::StrayAnswerBeforeARefusal: {
            const std::size_t image = imageOf(order.size() - 1);
            for (std::size_t i = 0; i < image; ++i) {
                eraseAnswer += chunks(i) + 2;
                writesBefore += chunks(i) + 1;
            }
            const unsigned pick = random.Between(1, 100);
            if (pick <= 50) {
                // The erase's answer, once the erase was sent again and done, in front
                // of the refused first write.
                pad.insert(pad.end(), {"--late-answer", Number(eraseAnswer), "--late-answer-behind",
                                       "2", "--refuse-write", Number(writesBefore + 1)});
            } else if (pick <= 65) {
                // The last chunk's answer, once the chunk was written again (a write of
                // its own), in front of the refused version word.
                pad.insert(pad.end(), {"--late-answer", Number(eraseAnswer + chunks(image)),
                                       "--late-answer-behind", "2", "--refuse-write",
                                       Number(writesBefore + chunks(image) + 2)});
            } else {
                // A copy of a chunk's answer, in front of the next write's refusal.
                const unsigned chunk = random.Between(1, chunks(image));
                pad.insert(pad.end(), {"--repeat-answer", Number(eraseAnswer + chunk),
                                       "--refuse-write", Number(writesBefore + chunk + 1)});
            }
            if (random.Percent(50))
                pad.insert(pad.end(), {"--refuse-status",
                                       Number(random.Pick<unsigned>({0x0001, 0x0002, 0xFFFF}))});
            break;
        }
        case Shape::StopBetweenImages: {
            // Mostly before an image that follows; after the last, the update is done.
            const std::size_t image =
                random.Percent(80) ? imageOf(order.size() - 2) : order.size() - 1;
            for (std::size_t i = 0; i < image; ++i) eraseAnswer += chunks(i) + 2;
            s.interruptAt = eraseAnswer + chunks(image) + 1;
            break;
        }
        case Shape::StopInABusyErase:
            pad.push_back("--erase-busy-forever");
            // The first erase or one of its first two sends again.
            s.interruptAt = random.Between(2, 4);
            s.pauseScale = "1";
            break;
        case Shape::Random:
            break;
    }
    if (s.interruptAt != 0)
        pad.insert(pad.end(),
                   {"--interrupt-after", Number(s.interruptAt), "--interrupt-signal",
                    Number(static_cast<unsigned>(random.Percent(50) ? SIGINT : SIGTERM))});
    return s;
}

Schedule MakeSchedule(std::uint64_t seed) {
    if (const Shape shape = ShapeOf(seed); shape != Shape::Random)
        return MakeShapedSchedule(seed, shape);
    Random random(seed);
    Schedule s;
    s.seed = seed;
    // The device table's rows; row 1 is the pad that only takes the mode switch.
    const unsigned pick = random.Between(0, 99);
    s.row = pick < 50 ? kBootRow : pick < 72 ? 0 : pick < 95 ? 3 : 1;
    s.images = MakeImages(random, s.Boot());
    std::vector<std::pair<FirmwareImageHeader, Bytes>> parts;
    for (const Image& image : s.images) parts.emplace_back(image.header, image.payload);
    s.package = PackageBytes(parts);
    if (random.Percent(10)) s.package.resize(s.package.size() + 28, 0);  // a zero header

    std::vector<std::string>& pad = s.padArgs;
    pad = {"--row", Number(static_cast<unsigned>(s.row))};
    s.padVersion = VersionWord(random);
    if (s.Boot()) {
        pad.insert(pad.end(), {"--info-version", Number(s.padVersion)});
        // As on a pad updated before, mostly; a fresh one reads erased.
        if (random.Percent(80))
            pad.insert(pad.end(), {"--flash-version-word", Number(s.padVersion)});
        if (random.Percent(95))
            pad.insert(pad.end(), {"--come-back-after-reset", Number(random.Between(10, 300)),
                                   "--come-back-row", random.Percent(50) ? "0" : "3"});
        if (random.Percent(20))
            pad.insert(pad.end(), {"--erase-busy", Number(random.Between(1, 6))});
        if (random.Percent(3)) pad.push_back("--erase-busy-forever");
    } else {
        pad.insert(pad.end(), {"--version", Number(s.padVersion)});
        if (random.Percent(40))
            pad.insert(pad.end(), {"--resend-after-polls", Number(random.Between(1, 6))});
        if (random.Percent(15))
            pad.insert(pad.end(), {"--old-version-after-end", Number(random.Between(1, 4))});
        if (random.Percent(8)) {
            const std::size_t blocks = (s.images.front().payload.size() + 31) / 32;
            pad.insert(pad.end(), {"--fail-after-blocks",
                                   Number(random.Between(0, static_cast<unsigned>(blocks))),
                                   "--failure-command", random.Percent(50) ? "21" : "24"});
        }
        if (random.Percent(4))
            pad.insert(pad.end(), {"--ask-before-start-answer", Number(random.Between(1, 3))});
        if (random.Percent(4)) pad.push_back("--vanish-before-end");
        if (random.Percent(2)) pad.push_back("--no-version-answer");
    }

    const unsigned answers = ExpectedAnswers(s);
    const auto someAnswers = [&](unsigned most) {
        std::set<unsigned> numbers;
        const unsigned count = random.Between(1, most);
        while (numbers.size() < count) numbers.insert(random.Between(1, answers));
        return NumberList(numbers);
    };
    if (random.Percent(40)) {
        const unsigned delay = random.Percent(85) ? random.Between(1, 3) : random.Between(8, 25);
        // Slow answers on a long package only make the run long.
        if (delay < 8 || answers < 40) pad.insert(pad.end(), {"--answer-delay", Number(delay)});
    }
    if (random.Percent(25)) pad.insert(pad.end(), {"--drop-answer", someAnswers(3)});
    if (random.Percent(12)) pad.insert(pad.end(), {"--wrong-cmd-params", someAnswers(2)});
    if (random.Percent(20)) pad.insert(pad.end(), {"--garbage", Number(random.Between(1, 3))});
    if (s.Boot()) {
        // Answers lost in a row: the pad did each request, and the tool sends it
        // again. Two are a chunk's first two tries, which its third recovers.
        if (random.Percent(15)) {
            std::set<unsigned> lost;
            const unsigned first = random.Between(1, answers);
            for (unsigned count = random.Between(1, 3); count-- > 0;) lost.insert(first + count);
            pad.insert(pad.end(), {"--drop-answer", NumberList(lost)});
        }
        // Without a sequence number a doubled answer, or a late one the tool has
        // counted lost, cannot be told from a later request's, so such a run may
        // fail; the checks below hold the tool to what it then says of the pad.
        if (random.Percent(15)) {
            pad.insert(pad.end(), {"--late-answer", someAnswers(2)});
            if (random.Percent(50))
                pad.insert(pad.end(), {"--late-answer-behind", Number(random.Between(1, 3))});
            else if (random.Percent(70))
                pad.insert(pad.end(), {"--late-answer-delay", Number(random.Between(20, 2500))});
        }
        if (random.Percent(15)) {
            pad.insert(pad.end(), {"--repeat-answer", someAnswers(2)});
            if (random.Percent(40))
                pad.insert(pad.end(), {"--repeat-answer-delay", Number(random.Between(1, 400))});
        }
        // Writes are fewer than answers; a number past the last refuses nothing.
        if (random.Percent(15)) {
            pad.insert(pad.end(), {"--refuse-write", someAnswers(2)});
            if (random.Percent(60))
                pad.insert(pad.end(),
                           {"--refuse-status",
                            Number(random.Pick<unsigned>({0x0001, 0x0002, 0x0010, 0xFFFF}))});
        }
    } else if (s.row != 1) {
        const unsigned blocks = static_cast<unsigned>((s.images.front().payload.size() + 31) / 32);
        if (random.Percent(10)) {
            pad.insert(pad.end(),
                       {"--repeat-start-answer-after", Number(random.Between(1, blocks))});
            if (random.Percent(30))
                pad.insert(pad.end(),
                           {"--repeat-start-answer-every", Number(random.Between(1, 5))});
        }
        // The pad's TCP variant (--break-stream-after) is one the command line
        // reaches only under Windows; here it speaks Unix sockets.
        if (random.Percent(10))
            pad.insert(pad.end(), {"--jam-before-block", Number(random.Between(1, blocks)),
                                   "--jam-for", Number(random.Between(50, 3000))});
    }
    // Reports the pad receives are at least its answers; polls come on top.
    if (random.Percent(15))
        pad.insert(pad.end(), {"--disconnect-after", Number(random.Between(1, answers + 2))});
    else if (random.Percent(8))
        pad.insert(pad.end(), {"--stop-reading-after", Number(random.Between(1, answers + 2))});

    s.toolArgs = {"--yes", "--json", "--wait-back", "3"};
    if (random.Percent(15)) s.toolArgs.push_back("--no-verify");
    if (random.Percent(25)) {
        s.stopSignal = random.Percent(50) ? SIGINT : SIGTERM;
        s.stopAfterMs = random.Between(0, 1500);
    }
    return s;
}

// --- Running the two programs -------------------------------------------------

class Process {
public:
    Process(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const std::string& directory, const std::string& in, const std::string& out,
            const std::string& err) {
        std::vector<std::string> args = arguments;
        std::vector<char*> argv;
        for (std::string& argument : args) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = environment;
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        m_Spawned =
            ::posix_spawn(&m_Pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (m_Spawned && !m_Status) {
            ::kill(m_Pid, SIGKILL);
            Wait(Clock::now() + 10s);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Spawned() const { return m_Spawned; }
    void Signal(int signal) {
        if (m_Spawned && !m_Status) ::kill(m_Pid, signal);
    }
    // The exit status (128 + the signal for a killed one), or nothing at the deadline.
    // Ended by a signal it did not handle, not by exit().
    bool Killed() const { return m_Killed; }
    std::optional<int> Wait(Clock::time_point deadline) {
        while (m_Spawned && !m_Status) {
            int status = 0;
            const pid_t done = ::waitpid(m_Pid, &status, WNOHANG);
            if (done == m_Pid) {
                m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                m_Killed = WIFSIGNALED(status);
                break;
            }
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(2ms);
        }
        return m_Status;
    }

private:
    pid_t m_Pid = -1;
    bool m_Spawned = false;
    std::optional<int> m_Status;
    bool m_Killed = false;
};

std::vector<std::string> Environment(const std::string& padDirectory,
                                     const std::string& pauseScale) {
    std::vector<std::string> env;
    const std::set<std::string> replaced = {"KORVEX_HID_EMULATOR_DIR",
                                            "KORVEX_PAUSE_SCALE",
                                            "KORVEX_HID_RECORD",
                                            "LANGUAGE",
                                            "LANG",
                                            "LC_ALL",
                                            "LC_MESSAGES"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!replaced.contains(text.substr(0, text.find('=')))) env.push_back(text);
    }
    env.push_back("KORVEX_HID_EMULATOR_DIR=" + padDirectory);
    env.push_back("KORVEX_PAUSE_SCALE=" + pauseScale);
    env.push_back("LANGUAGE=en_US");
    env.push_back("LANG=en_US.UTF-8");
    return env;
}

std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadBytes(path);
    return {bytes.begin(), bytes.end()};
}

std::string Quoted(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += ' ';
        const bool plain = word.find_first_of(" '\"\\$") == std::string::npos && !word.empty();
        text += plain ? word : "'" + word + "'";
    }
    return text;
}

// One report of the transcript, report-ID byte first.
struct Report {
    bool toPad = false;
    Bytes bytes;
};

struct Event {
    std::size_t reportsBefore = 0;  // where it came among the reports
    std::string text;
};

struct Transcript {
    std::vector<Report> reports;
    std::vector<Event> events;
};

// The emulator's transcript: "  12.345 ms  tool->pad  [65] 00 05 c0 (40 x 00)".
Transcript ParseTranscript(const std::string& text) {
    Transcript transcript;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const bool toPad = line.find("tool->pad") != std::string::npos;
        const bool fromPad = line.find("pad->tool") != std::string::npos;
        if (!toPad && !fromPad) {
            const std::size_t at = line.find("event");
            if (at != std::string::npos)
                transcript.events.push_back({transcript.reports.size(), line.substr(at)});
            continue;
        }
        const std::size_t open = line.find("] ");
        if (open == std::string::npos) continue;
        Report report;
        report.toPad = toPad;
        std::istringstream words(line.substr(open + 2));
        for (std::string word; words >> word;) {
            if (word == ";") break;
            if (word.front() == '(') {
                report.bytes.resize(report.bytes.size() + std::stoul(word.substr(1)), 0);
                break;
            }
            report.bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
        }
        transcript.reports.push_back(std::move(report));
    }
    return transcript;
}

// The flash dump: "ADDRESS HEX" per erase region, the rest reads 0xFF.
class Flash {
public:
    explicit Flash(const std::string& text) {
        std::istringstream lines(text);
        for (std::string address, hex; lines >> address >> hex;) {
            Bytes& bytes = m_Regions[static_cast<std::uint32_t>(std::stoul(address, nullptr, 16))];
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(
                    static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
    }
    std::uint8_t At(std::uint32_t address) const {
        const std::uint32_t region = address & ~std::uint32_t{pademu::kEraseRegionSize - 1};
        const auto found = m_Regions.find(region);
        if (found == m_Regions.end()) return 0xFF;
        const std::size_t offset = address - region;
        return offset < found->second.size() ? found->second[offset] : 0xFF;
    }
    std::uint32_t Word(std::uint32_t address) const {
        return At(address) | (At(address + 1) << 8) | (At(address + 2) << 16) |
               (static_cast<std::uint32_t>(At(address + 3)) << 24);
    }

private:
    std::map<std::uint32_t, Bytes> m_Regions;
};

struct Run {
    std::optional<int> status;  // none: it outlived its bound
    bool killed = false;        // by the stop signal, before it handled signals
    double seconds = 0;
    std::string out;
    std::string err;
    std::optional<int> padStatus;
    std::string padErr;
    std::string verdict;
    Transcript transcript;
    std::string flashText;
    std::string padCommand;
    std::string toolCommand;
};

Run RunSchedule(const Schedule& s, const std::string& dir) {
    Run run;
    const std::string pads = dir + "/pads";
    std::filesystem::create_directories(pads);
    const std::string package = dir + "/package.dat";
    WriteBytes(package, s.package);
    const std::vector<std::string> env = Environment(pads, s.pauseScale);

    std::vector<std::string> padArgs = {KORVEX_PAD_EMULATOR_PATH, "--dir", pads};
    padArgs.insert(padArgs.end(), s.padArgs.begin(), s.padArgs.end());
    padArgs.insert(padArgs.end(), {"--transcript", dir + "/transcript.txt", "--dump-flash",
                                   dir + "/flash.txt", "--verify-package", package});
    run.padCommand = Quoted(padArgs);
    Process pad(padArgs, env, dir, "/dev/null", dir + "/pad.out", dir + "/pad.err");
    if (!pad.Spawned()) return run;
    const pademu::SupportedRow& row = pademu::kSupportedRows.at(static_cast<std::size_t>(s.row));
    const std::string socket =
        pads + "/" + pademu::SocketFileName(row.vendor_id, row.product_id, "");
    for (const auto until = Clock::now() + 10s;
         !std::filesystem::exists(socket) && Clock::now() < until;)
        std::this_thread::sleep_for(2ms);

    std::vector<std::string> toolArgs = {KORVEX_CLI_PROGRAM, "flash", package};
    toolArgs.insert(toolArgs.end(), s.toolArgs.begin(), s.toolArgs.end());
    run.toolCommand = Quoted(toolArgs);
    const Clock::time_point start = Clock::now();
    {
        Process tool(toolArgs, env, dir, "/dev/null", dir + "/tool.out", dir + "/tool.err");
        if (!tool.Spawned()) return run;
        if (s.stopSignal != 0 &&
            !tool.Wait(start + std::chrono::milliseconds(s.stopAfterMs)).has_value())
            tool.Signal(s.stopSignal);
        run.status = tool.Wait(start + kRunBound);
        run.killed = tool.Killed();
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    pad.Signal(SIGTERM);
    run.padStatus = pad.Wait(Clock::now() + 20s);
    run.out = ReadText(dir + "/tool.out");
    run.err = ReadText(dir + "/tool.err");
    run.padErr = ReadText(dir + "/pad.err");
    run.verdict = ReadText(dir + "/pad.out");
    run.transcript = ParseTranscript(ReadText(dir + "/transcript.txt"));
    run.flashText = ReadText(dir + "/flash.txt");
    return run;
}

// --- The invariant ----------------------------------------------------------

std::uint16_t U16(const Bytes& bytes, std::size_t at) {
    return at + 1 < bytes.size() ? static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)) : 0;
}

std::uint32_t U32(const Bytes& bytes, std::size_t at) {
    return at + 3 < bytes.size() ? U16(bytes, at) | (std::uint32_t{U16(bytes, at + 2)} << 16) : 0;
}

// A boot request's command, read after the report-ID byte; none for other reports.
// An application frame of 5 bytes starts with the mark too, but its next byte
// is 0, the low byte of no boot command.
std::optional<std::uint16_t> BootCommand(const Report& report) {
    if (report.bytes.size() < 4 || report.bytes[1] != pademu::kBootPacketMark ||
        report.bytes[2] == 0x00)
        return std::nullopt;
    return U16(report.bytes, 2);
}

// An application firmware frame's command and data; none for other reports.
struct FirmwareFrame {
    std::uint8_t command = 0;
    Bytes data;
};
std::optional<FirmwareFrame> AppFirmwareFrame(const Report& report) {
    const Bytes& b = report.bytes;
    if (b.size() < 7 || b[2] != 0x00 || b[3] != pademu::kAppFrameFirmware) return std::nullopt;
    FirmwareFrame frame;
    frame.command = b[6];
    const std::uint16_t body = U16(b, 4);
    if (body > 1 && b.size() >= 9) {
        const std::size_t length = U16(b, 7);
        if (9 + length <= b.size()) frame.data.assign(b.begin() + 9, b.begin() + 9 + length);
    }
    return frame;
}

struct Claims {
    std::vector<std::string> problems;
    void Fail(const std::string& text) { problems.push_back(text); }
};

std::string Describe(const Schedule& s) {
    std::string text = "row " + Number(static_cast<unsigned>(s.row)) + ", images:";
    for (const Image& image : s.images) {
        char line[96];
        std::snprintf(line, sizeof line, " [version 0x%x at 0x%08x, 0x%x bytes%s]",
                      image.header.version, image.header.desAddress, image.header.desLen,
                      image.header.pid == 1 ? ", ATmcu" : "");
        text += line;
    }
    text += ", " + Number(s.package.size()) + " bytes";
    if (s.stopSignal != 0)
        text += ", signal " + Number(static_cast<unsigned>(s.stopSignal)) + " after " +
                Number(s.stopAfterMs) + " ms";
    if (s.interruptAt != 0) text += ", the pad stops the tool at report " + Number(s.interruptAt);
    if (s.pauseScale != "0.01") text += ", pauses scaled by " + s.pauseScale;
    return text;
}

// The pad's own stop came where the schedule put it, and nothing began after
// it: no write, and no erase but the one under way sent again. With the pauses
// unscaled, a busy erase ends on the stop, long before its bound. Read from the
// pad's transcript alone, so that a run that outlived its bound says why.
void CheckTheStop(const Schedule& s, const Run& run, Claims& c) {
    if (s.interruptAt == 0) return;
    const auto stop = std::find_if(
        run.transcript.events.begin(), run.transcript.events.end(), [](const Event& event) {
            return event.text.find("interrupted the tool") != std::string::npos;
        });
    if (stop == run.transcript.events.end()) {
        c.Fail("the pad's stop never came: the run ended before report " + Number(s.interruptAt));
        return;
    }
    const std::vector<Report>& reports = run.transcript.reports;
    std::optional<Bytes> eraseUnderWay;
    for (std::size_t i = 0; i < stop->reportsBefore; ++i)
        if (reports[i].toPad && BootCommand(reports[i]) == pademu::kBootCmdErase)
            eraseUnderWay = reports[i].bytes;
    unsigned erasesAfter = 0;
    for (std::size_t i = stop->reportsBefore; i < reports.size(); ++i) {
        const auto command = reports[i].toPad ? BootCommand(reports[i]) : std::nullopt;
        if (command == pademu::kBootCmdWriteImage || command == pademu::kBootCmdWriteBlock) {
            c.Fail("a write began after the stop");
            return;
        }
        if (command != pademu::kBootCmdErase) continue;
        if (reports[i].bytes != eraseUnderWay) {
            c.Fail("an erase began after the stop");
            return;
        }
        ++erasesAfter;
    }
    if (s.pauseScale == "1" && erasesAfter > kErasesAfterAStop)
        c.Fail("the busy erase went on after the stop: sent again " + Number(erasesAfter) +
               " times");
}

// What is wrong with one run; empty when the promise held.
std::vector<std::string> Check(const Schedule& s, const Run& run) {
    Claims c;
    CheckTheStop(s, run, c);
    if (!run.status) {
        c.Fail("the tool was still running after " +
               Number(static_cast<unsigned>(kRunBound.count())) + " s");
        return c.problems;
    }
    const int status = *run.status;
    const std::set<int> statuses = {0, 1, 3, 4, 5, 6, 128 + SIGINT, 128 + SIGTERM};
    if (!statuses.contains(status)) c.Fail("exit status " + Number(static_cast<unsigned>(status)));
    if (status == 4)
        c.Fail("the package was refused: the soak makes only packages the check accepts");
    // 4: the pad does not hold the package, which is for the checks below to judge.
    if (run.padStatus != 0 && run.padStatus != 4)
        c.Fail("the emulator ended with " +
               (run.padStatus ? Number(static_cast<unsigned>(*run.padStatus)) : "no status"));
    // A write sent again after its answer was lost writes its bytes again: no fault of the tool.
    std::istringstream padLines(run.padErr);
    for (std::string line; std::getline(padLines, line);)
        if (line.find("fault:") != std::string::npos &&
            line.find("not erased since last written") == std::string::npos)
            c.Fail("the tool broke the protocol: " + line);

    // What the pad's transcript shows.
    bool changed = false, finished = false;
    unsigned infos = 0;
    Bytes sent;  // application mode: the data blocks back to back
    std::set<std::uint32_t> versionsAnswered;
    for (const Report& report : run.transcript.reports) {
        if (const auto command = BootCommand(report); command && report.toPad) {
            changed = changed || *command == pademu::kBootCmdErase ||
                      *command == pademu::kBootCmdWriteImage ||
                      *command == pademu::kBootCmdWriteBlock || *command == pademu::kBootCmdReset;
            finished = finished || *command == pademu::kBootCmdReset;
        }
        const auto frame = AppFirmwareFrame(report);
        if (!frame) continue;
        if (!report.toPad) {
            if (frame->command == pademu::kAppCmdVersion && frame->data.size() == 4)
                versionsAnswered.insert(U32(frame->data, 0));
            continue;
        }
        if (s.Boot()) continue;  // the pad that came back is asked its version only
        switch (frame->command) {
            case pademu::kAppCmdFirmwareInfo:
                ++infos;
                changed = true;
                break;
            case pademu::kAppCmdFirmwareData:
                sent.insert(sent.end(), frame->data.begin(), frame->data.end());
                changed = true;
                break;
            case pademu::kAppCmdFirmwareEnd:
                finished = changed = true;
                break;
            default:
                break;
        }
    }
    const Flash flash(run.flashText);
    const bool padMatches = run.verdict.rfind("match:", 0) == 0;
    // Where the pad stopped reading or left during the run, in reports before it
    // ("left: stopped" is the emulator's end, "left: reset" a boot pad's reset).
    std::optional<std::size_t> padStoppedAt;
    for (const Event& event : run.transcript.events) {
        // Not a jam's pause: that pad reads on, and what it held comes after.
        if (event.text.find("stops reading after") != std::string::npos ||
            event.text.find("left: disconnect") != std::string::npos ||
            (!s.Boot() && event.text.find("left: reset") != std::string::npos)) {
            padStoppedAt = event.reportsBefore;
            break;
        }
    }
    const bool padStopped = padStoppedAt.has_value();
    // The reset and the end command have no answer to wait for: a pad that
    // stopped reading or left just before one, or as it came, may not have acted on it.
    const bool lastUnacted = [&] {
        if (!padStoppedAt) return false;
        if (!finished) return true;
        for (std::size_t i = *padStoppedAt; i-- > 0;) {
            const Report& report = run.transcript.reports[i];
            if (!report.toPad) continue;
            if (const auto command = BootCommand(report)) return *command == pademu::kBootCmdReset;
            const auto frame = AppFirmwareFrame(report);
            if (frame) return frame->command == pademu::kAppCmdFirmwareEnd;
            // Polls and other frames say nothing of the end.
        }
        return false;
    }();
    // A signal that comes while the program is still starting ends it before it
    // can handle signals or say anything: only the pad can show it was not touched.
    if (run.killed) {
        if (changed) c.Fail("killed by its stop signal without a word, the pad written to");
        return c.problems;
    }

    Json::Value doc;
    if (!ParseStrictJson(run.out, doc) || !doc.isObject()) {
        c.Fail("standard output is not one JSON document: " + run.out);
        return c.problems;
    }
    if (!doc["exitStatus"].isInt() || doc["exitStatus"].asInt() != status)
        c.Fail("exitStatus in JSON is not the exit status " +
               Number(static_cast<unsigned>(status)));
    const std::string kind = doc["kind"].isString() ? doc["kind"].asString() : "null";
    const std::string step = doc["step"].isString() ? doc["step"].asString() : "null";
    const std::string outcome = doc["outcome"].asString();

    if (!s.Boot() && s.row != 1) {
        // Every byte the pad was sent is the package's at its place: a block
        // sent twice or skipped shifts the image for good.
        const Bytes stream(s.package.begin() + kHeaderSize, s.package.end());
        const std::size_t common = std::min(sent.size(), stream.size());
        if (!std::equal(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(common),
                        stream.begin()))
            c.Fail("the data blocks the pad got are not the package's bytes in order");
        if (infos > 1) c.Fail("the firmware description was sent " + Number(infos) + " times");
    }

    const std::uint32_t expectedVersion = [&] {
        if (!s.Boot()) return s.images.front().header.version;
        for (const Image& image : s.images)
            if (image.header.pid != 1 && image.header.desAddress == kMainAddress)
                return image.header.version;
        return flash.Word(kVersionAddress);  // the ATmcu alone: the pad keeps its own
    }();

    // Success, or the update done and only its check missing: the pad holds the package.
    // The outcomes of an update that was written; the come-back check may still
    // have found the pad missing or with another version.
    const std::set<std::string> written = {"upgraded", "written", "not-back", "other-version"};
    const bool saysDone = written.contains(outcome) || status == 0 ||
                          run.err.find("update written") != std::string::npos ||
                          run.err.find("the update was done") != std::string::npos;
    if (saysDone) {
        if (!written.contains(outcome))
            c.Fail("said done, but the JSON outcome is \"" + outcome + "\"");
        const bool onlyEndMissing =
            lastUnacted && run.verdict.rfind("mismatch: APP_CMD_FIRMWARE_END not received", 0) == 0;
        if (!padMatches && !onlyEndMissing) c.Fail("said done but the pad differs: " + run.verdict);
        if (!finished && !lastUnacted)
            c.Fail(s.Boot() ? "said done but the pad was never reset"
                            : "said done but the end command was never sent");
    }
    if (status == 0) {
        if (outcome != "upgraded" && outcome != "written") c.Fail("exit 0 with outcome " + outcome);
        if (outcome == "written" &&
            std::find(s.toolArgs.begin(), s.toolArgs.end(), "--no-verify") == s.toolArgs.end())
            c.Fail("exit 0 unchecked without --no-verify");
        if (s.Boot() && flash.Word(kVersionAddress) != expectedVersion)
            c.Fail("exit 0 but the pad's version word is not the package's");
        if (outcome == "upgraded" &&
            (!doc["versionAfter"].isObject() ||
             doc["versionAfter"]["versionWord"].asUInt() != expectedVersion))
            c.Fail("exit 0 without the package's version reported by the pad");
    }
    // A version the tool says the pad reported, the pad did report.
    if (doc["versionAfter"].isObject() &&
        !versionsAnswered.contains(doc["versionAfter"]["versionWord"].asUInt()))
        c.Fail("versionAfter is a version the pad never answered");

    // Nothing done: the pad was not touched.
    const bool saysUnchanged = kind == "null" || kind == "answered" || kind == "accepted" ||
                               kind == "cancelled" || kind == "refused" || status == 3 ||
                               status == 4 || status == 5 || step == "query" || step == "open" ||
                               step == "choose" || step == "check" ||
                               run.err.find("was not changed") != std::string::npos;
    if (saysUnchanged && changed) c.Fail("said the pad was not changed, but it was written to");

    // Failed or stopped part way: not finished, and the count is true.
    if (!saysDone && !saysUnchanged) {
        if (finished)
            c.Fail(s.Boot() ? "said not done, but the pad was reset"
                            : "said not done, but the end command was sent");
        if (doc["numbers"]["bytesDone"].isUInt()) {
            const std::uint32_t done = doc["numbers"]["bytesDone"].asUInt();
            if (s.Boot()) {
                // Every byte counted as written is in the flash at its place.
                std::uint32_t left = done;
                for (const auto& [address, payload] : WriteOrder(s.images)) {
                    const std::size_t n = std::min<std::size_t>(left, payload->size());
                    for (std::size_t i = 0; i < n; ++i) {
                        if (flash.At(address + static_cast<std::uint32_t>(i)) != (*payload)[i]) {
                            char where[96];
                            std::snprintf(where, sizeof where,
                                          "said 0x%x bytes written, but 0x%08zx holds 0x%02x", done,
                                          address + i,
                                          flash.At(address + static_cast<std::uint32_t>(i)));
                            c.Fail(where);
                            i = n;
                            left = 0;
                        }
                    }
                    left -= static_cast<std::uint32_t>(n);
                }
            } else if (s.row != 1) {
                // Sent is what the pad read, but for one block still queued to
                // a pad that stopped reading or left.
                if (sent.size() > done)
                    c.Fail("said " + Number(done) +
                           " bytes sent, the pad got more: " + Number(sent.size()));
                if (sent.size() + (padStopped ? 32 : 0) < done)
                    c.Fail("said " + Number(done) + " bytes sent, the pad got " +
                           Number(sent.size()));
            }
        }
    }
    return c.problems;
}

}  // namespace

namespace {

std::string ThisProgram() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("cli_soak_test") : self.string();
}

std::string ReplayCommand(std::uint64_t seed) {
    return "KORVEX_SOAK_SEEDS=" + Number(seed) + " " + ThisProgram() +
           " --gtest_filter=Soak.ChosenSeeds";
}

// Runs one seed; empty when the promise held, else a report of what broke it
// and how to run it again. `summary` gets how the run ended.
std::string SoakSeed(std::uint64_t seed, std::string* summary = nullptr) {
    const Schedule schedule = MakeSchedule(seed);
    TempDir dir;
    const Run run = RunSchedule(schedule, dir.Path().string());
    const std::vector<std::string> problems = Check(schedule, run);
    if (summary != nullptr) {
        Json::Value doc;
        Json::Reader().parse(run.out, doc);
        *summary = "exit " + (run.status ? Number(static_cast<unsigned>(*run.status)) : "none") +
                   ", " + doc.get("outcome", "?").asString() + " " +
                   doc.get("kind", "?").toStyledString() + doc.get("step", "?").toStyledString();
        for (char& c : *summary)
            if (c == '\n') c = ' ';
        *summary += std::to_string(run.seconds) + " s";
    }
    if (problems.empty()) return {};
    std::string report = "seed " + Number(seed) + ": " + Describe(schedule) + "\n";
    for (const std::string& problem : problems) report += "  - " + problem + "\n";
    report += "  pad:  " + run.padCommand + "\n  tool: " + run.toolCommand + "\n";
    report += "  exit " + (run.status ? Number(static_cast<unsigned>(*run.status)) : "none") +
              " after " + std::to_string(run.seconds) + " s; stdout: " + run.out;
    report += "  stderr:\n" + run.err;
    report += "  pad's verdict: " + run.verdict;
    if (std::getenv("KORVEX_SOAK_KEEP") != nullptr) {
        const std::filesystem::path kept =
            std::filesystem::temp_directory_path() / ("korvex-soak-" + Number(seed));
        std::error_code ignored;
        std::filesystem::remove_all(kept, ignored);
        std::filesystem::copy(dir.Path(), kept, std::filesystem::copy_options::recursive, ignored);
        report += "  files kept in " + kept.string() + "\n";
    }
    report += "  replay: " + ReplayCommand(seed) + "\n";
    return report;
}

// "7", "1-40", "3,9,12-14".
std::vector<std::uint64_t> SeedList(const std::string& text) {
    std::vector<std::uint64_t> seeds;
    std::istringstream parts(text);
    for (std::string part; std::getline(parts, part, ',');) {
        if (part.empty()) continue;
        const std::size_t dash = part.find('-');
        const std::uint64_t first = std::stoull(part.substr(0, dash));
        const std::uint64_t last =
            dash == std::string::npos ? first : std::stoull(part.substr(dash + 1));
        for (std::uint64_t seed = first; seed <= last; ++seed) seeds.push_back(seed);
    }
    return seeds;
}

class Soak : public ::testing::TestWithParam<unsigned> {};

TEST_P(Soak, FixedSeedsKeepThePromise) {
    const unsigned perGroup = [] {
        const char* count = std::getenv("KORVEX_SOAK_SEEDS_PER_GROUP");
        return count != nullptr ? static_cast<unsigned>(std::stoul(count)) : kSeedsPerGroup;
    }();
    for (unsigned i = 0; i < perGroup; ++i) {
        const std::uint64_t seed = std::uint64_t{GetParam()} * 1000 + i + 1;
        const std::string report = SoakSeed(seed);
        EXPECT_TRUE(report.empty()) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, Soak, ::testing::Range(1u, kGroups + 1));

TEST(Soak, ChosenSeeds) {
    const char* seeds = std::getenv("KORVEX_SOAK_SEEDS");
    if (seeds == nullptr) GTEST_SKIP() << "KORVEX_SOAK_SEEDS names the seeds to run";
    for (const std::uint64_t seed : SeedList(seeds)) {
        std::string summary;
        const std::string report = SoakSeed(seed, &summary);
        EXPECT_TRUE(report.empty()) << report;
        std::printf("seed %llu: %s: %s\n", static_cast<unsigned long long>(seed),
                    report.empty() ? "the promise held" : "BROKEN", summary.c_str());
    }
}

TEST(Soak, RandomSeedsForAsLongAsAsked) {
    const char* seconds = std::getenv("KORVEX_SOAK_SECONDS");
    if (seconds == nullptr) GTEST_SKIP() << "KORVEX_SOAK_SECONDS says for how long";
    const auto end = Clock::now() + std::chrono::seconds(std::stoul(seconds));
    std::random_device entropy;
    unsigned runs = 0;
    unsigned failed = 0;
    while (Clock::now() < end) {
        const std::uint64_t seed =
            (std::uint64_t{entropy()} << 20 ^ entropy()) % 1'000'000'000'000ull;
        const std::string report = SoakSeed(seed);
        ++runs;
        if (!report.empty()) {
            ++failed;
            ADD_FAILURE() << report;
        }
        if (runs % 25 == 0) std::printf("soak: %u runs, %u failed\n", runs, failed);
        std::fflush(stdout);
    }
    std::printf("soak: %u runs in %s s, %u failed\n", runs, seconds, failed);
}

}  // namespace
