// list, info and flash: the commands that talk to a pad, through the same
// UpdateController as the window.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "boot/DeviceInfo.h"
#include "cli/Commands.h"
#include "cli/SharedTerminal.h"
#include "cli/TerminalUi.h"
#include "support/LangStrings.h"
#include "support/Trace.h"
#include "support/VersionText.h"
#include "update/UpdateController.h"

namespace korvex::cli {

namespace {

using Clock = std::chrono::steady_clock;

// What the hidapi backend adds to a permission error.
constexpr const char* kUdevHintMarker = "install the udev rules";
constexpr const char* kUdevFix =
    "to open the pad without root, install the udev rules: sudo install -m 0644 "
    "packaging/70-korvex-update.rules /usr/lib/udev/rules.d/ && sudo udevadm control "
    "--reload-rules && sudo udevadm trigger --subsystem-match=hidraw (see README)";
constexpr auto kBackPollInterval = std::chrono::milliseconds(100);
constexpr unsigned kWorkerCheckMs = 100;

// The signal that interrupted flash, 0 while none has. A lock-free atomic: the
// handler may run on any thread, and the waiting thread reads it.
std::atomic<int> g_Interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void NoteInterrupt(int signal) {
    g_Interrupted = signal;
}

// Ctrl-C and SIGTERM noted, not fatal, while a flash runs: the run is stopped
// as the window's stop does, so that no worker is left writing to the pad. No
// SA_RESTART, so that a blocking read of the answer returns.
class InterruptWatch {
public:
    InterruptWatch() {
        g_Interrupted = 0;
#if defined(_WIN32)
        m_OldInt = std::signal(SIGINT, NoteInterrupt);
        m_OldTerm = std::signal(SIGTERM, NoteInterrupt);
#else
        struct sigaction action {};
        action.sa_handler = NoteInterrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &m_OldInt);
        ::sigaction(SIGTERM, &action, &m_OldTerm);
#endif
    }
    ~InterruptWatch() {
#if defined(_WIN32)
        std::signal(SIGINT, m_OldInt);
        std::signal(SIGTERM, m_OldTerm);
#else
        ::sigaction(SIGINT, &m_OldInt, nullptr);
        ::sigaction(SIGTERM, &m_OldTerm, nullptr);
#endif
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    int Signal() const {
        return g_Interrupted;
    }

private:
#if defined(_WIN32)
    void (*m_OldInt)(int) = SIG_DFL;
    void (*m_OldTerm)(int) = SIG_DFL;
#else
    struct sigaction m_OldInt {};
    struct sigaction m_OldTerm {};
#endif
};

// Where one pad's flash says what happens: the program's complaint line, with
// the pad's path in front when several pads are updated at once.
using Say = std::function<void(const std::string&)>;

// The shell's convention: 128 + the signal's number.
int InterruptedExit(const Say& say, int signal, const std::string& what) {
    say(FormatText("interrupted (%s): %s", signal == SIGINT ? "SIGINT" : "SIGTERM", what.c_str()));
    return 128 + signal;
}

// "version 2.00 beta3", "no version", "version unknown".
std::string PadVersionText(std::uint32_t versionWord) {
    if (versionWord == kVersionUnknown) return "version unknown";
    if (versionWord == kNoVersionWord) return "no version";
    return "version " + VersionWithBeta(versionWord);
}

const char* ModeOf(int row) {
    return SUPPORTED_DEVICES[static_cast<std::size_t>(row)].InBootMode() ? "boot" : "application";
}

const char* SubPidLetter(std::uint8_t subPid) {
    return subPid == 1 ? "A" : subPid == 2 ? "B" : "Unknown";
}

// The information record's lines exactly as the update log writes them.
std::vector<std::string> DeviceInfoLines(const GAMEAPD_INFO_T& info) {
    return {
        FormatText("pid=0x%04x", info.pid),
        FormatText("sub_pid=%d (%s)", info.sub_pid, SubPidLetter(info.sub_pid)),
        FormatText("version=0x%x (v%s)", info.version,
                   FormatVersionWord(info.version, {1, BetaShown::AlwaysLowByte}).c_str()),
        FormatText("revision=%d", info.revision),
        FormatText("uid=%08x %08x %08x", info.uid[0], info.uid[1], info.uid[2]),
        FormatText("boot_id=%08x %08x %08x", info.boot_id[0], info.boot_id[1], info.boot_id[2]),
        FormatText("bootIDAddr=0x%x", info.boot_id_flash_address),
        FormatText("appIDAddr=0x%x", info.application_id_flash_address),
        FormatText("VerAddr=0x%x", info.application_version_flash_address),
    };
}

// Why no pad was found: the supported interfaces that could not be opened.
int ReportNoPad(CHid& hid, const std::string& pathFilter, const CliIo& io) {
    bool permission = false;
    for (const SupportedInterface& entry : hid.ListSupportedInterfaces()) {
        if (entry.openable || (!pathFilter.empty() && entry.info.path != pathFilter)) continue;
        Complain(io, "cannot open " + entry.info.path + ": " + entry.openError);
        permission = permission || entry.openError.find(kUdevHintMarker) != std::string::npos;
    }
    if (permission) Complain(io, kUdevFix);
    Complain(io, pathFilter.empty() ? std::string("no supported pad found")
                                    : "no supported pad at " + pathFilter);
    return kExitNoPad;
}

// Finds the pad (restricted to --path) and queries its version, as the window
// does when it opens. False when no pad was found.
bool StartController(UpdateController& controller, const std::string& pathFilter) {
    controller.m_Pad.Hid.SetPathFilter(pathFilter);
    controller.OnInitDialog();
    return controller.m_Pad.Hid.m_bDetected != 0;
}

void PrintPadIdentity(UpdateController& controller, const CliIo& io) {
    const SupportedDevice device = controller.m_Pad.Hid.CurrentDevice.Load();
    std::fprintf(io.out, "path=%s\ndevice=%04x:%04x\ndevice_type=%d\nmode=%s\n",
                 controller.m_Pad.Hid.DevicePath().c_str(), device.vendorId, device.productId,
                 device.DeviceType, controller.m_Pad.Hid.BootMode ? "boot" : "application");
}

// The pad found as JSON members, the same four keys as info's first lines.
std::string PadJsonMembers(UpdateController& controller) {
    const SupportedDevice device = controller.m_Pad.Hid.CurrentDevice.Load();
    return FormatText("\"path\":%s,\"device\":\"%04x:%04x\",\"deviceType\":%d,\"mode\":\"%s\"",
                      JsonString(controller.m_Pad.Hid.DevicePath()).c_str(), device.vendorId,
                      device.productId, device.DeviceType,
                      controller.m_Pad.Hid.BootMode ? "boot" : "application");
}

// A version word with its text, or null while the pad has not told it.
std::string VersionJson(std::uint32_t versionWord) {
    if (versionWord == kVersionUnknown) return "null";
    return FormatText("{\"versionWord\":%u,\"version\":%s}", versionWord,
                      JsonString(VersionWithBeta(versionWord)).c_str());
}

std::string WordsJson(const std::array<std::uint32_t, 3>& words) {
    return FormatText("[%u,%u,%u]", words[0], words[1], words[2]);
}

std::string RecordJson(const GAMEAPD_INFO_T& info) {
    return FormatText(
        "{\"pid\":%u,\"subPid\":%u,\"version\":%u,\"revision\":%u,\"uid\":%s,\"bootId\":%s,"
        "\"bootIdAddress\":%u,\"appIdAddress\":%u,\"versionAddress\":%u}",
        unsigned{info.pid}, unsigned{info.sub_pid}, info.version, unsigned{info.revision},
        WordsJson(info.uid).c_str(), WordsJson(info.boot_id).c_str(), info.boot_id_flash_address,
        info.application_id_flash_address, info.application_version_flash_address);
}

// A run's result as JSON members: its kind, step, reason in the interface
// language, and the numbers it knows; null members when no run was made.
std::string ResultJsonMembers(const std::optional<UpdateOutcome>& result) {
    if (!result) return "\"kind\":null,\"step\":null,\"reason\":null,\"numbers\":{}";
    const OutcomeNumbers& n = result->numbers;
    const std::pair<const char*, const std::optional<std::uint32_t>*> fields[] = {
        {"image", &n.image},           {"offset", &n.offset},
        {"length", &n.length},         {"bytesDone", &n.bytesDone},
        {"bytesTotal", &n.bytesTotal}, {"address", &n.address},
        {"status", &n.status},         {"fileOffset", &n.fileOffset},
        {"fileLength", &n.fileLength}, {"readGot", &n.readGot},
        {"readWanted", &n.readWanted}, {"milliseconds", &n.milliseconds},
    };
    std::string numbers;
    for (const auto& [name, value] : fields) {
        if (!*value) continue;
        if (!numbers.empty()) numbers += ',';
        numbers += FormatText("\"%s\":%u", name, **value);
    }
    const std::string reason = OutcomeReason(*result);
    return FormatText("\"kind\":\"%s\",\"step\":\"%s\",\"reason\":%s,\"numbers\":{%s}",
                      OutcomeKindName(result->kind), OutcomeStepName(result->step),
                      reason.empty() ? "null" : JsonString(reason).c_str(), numbers.c_str());
}

// What flash did, for --json; filled in as the steps get that far.
struct FlashReport {
    std::string pad = "null";
    std::string packageFile;
    std::uint32_t packageVersion = kVersionUnknown;
    std::uint32_t versionBefore = kVersionUnknown;
    std::uint32_t versionAfter = kVersionUnknown;
    std::string pathAfter;
    bool verified = false;
    // Why the pad's interface could not be opened; empty when it was.
    std::string openError;
    // What the run, or the step before it that ended the flash, ended with.
    std::optional<UpdateOutcome> result;
    // The finished JSON object, for flash --all's array.
    std::string document;

    std::string Json(int status, double seconds) const {
        const char* outcome = "failed";
        switch (status) {
            case kExitOk:
                outcome = verified ? "upgraded" : "written";
                break;
            case kExitNoPad:
                outcome = openError.empty() ? "no-pad" : "cannot-open";
                break;
            case kExitPackageUnusable:
                outcome = "package-refused";
                break;
            case kExitCancelled:
                outcome = "cancelled";
                break;
            case kExitNotBack:
                outcome = versionAfter == kVersionUnknown ? "not-back" : "other-version";
                break;
            default:
                break;
        }
        return FormatText(
            "{\"pad\":%s,\"package\":{\"file\":%s,\"version\":%s},"
            "\"versionBefore\":%s,\"versionAfter\":%s,\"pathAfter\":%s,"
            "\"outcome\":\"%s\",%s,\"openError\":%s,\"exitStatus\":%d,\"seconds\":%.3f}\n",
            pad.c_str(), JsonString(packageFile).c_str(), VersionJson(packageVersion).c_str(),
            VersionJson(versionBefore).c_str(), VersionJson(versionAfter).c_str(),
            pathAfter.empty() ? "null" : JsonString(pathAfter).c_str(), outcome,
            ResultJsonMembers(result).c_str(),
            openError.empty() ? "null" : JsonString(openError).c_str(), status, seconds);
    }
};

// What every pad of one flash shares: the package, checked once, and how the
// run ends.
struct FlashPlan {
    std::string packagePath;  // absolute
    std::string packageName;  // as the user gave it
    std::vector<PackageImage> images;
    bool assumeYes = false;
    bool noVerify = false;
    std::chrono::milliseconds waitBack{10000};
    Clock::time_point started;
};

int FlashOne(const FlashPlan& plan, const std::string& pathFilter, const CliIo& io,
             FlashReport& report);
int FlashAll(const FlashPlan& plan, const CliIo& io, std::vector<FlashReport>& reports);

}  // namespace

int RunList(const std::vector<std::string>& args, const CliIo& io) {
    const auto parsed = ParseArgs(args, {"--json"}, {}, io);
    if (!parsed) return kExitUsage;
    if (!parsed->positionals.empty()) return UsageError(io, "list takes no arguments");
    const bool json = parsed->Has("--json");
    CHid hid;
    const std::vector<SupportedInterface> interfaces = hid.ListSupportedInterfaces();
    bool permission = false;
    std::string document = "{\"interfaces\":[";
    for (const SupportedInterface& entry : interfaces) {
        const SupportedDevice& row = SUPPORTED_DEVICES[static_cast<std::size_t>(entry.row)];
        if (json) {
            document += FormatText(
                "%s{\"row\":%d,\"device\":\"%04x:%04x\",\"deviceType\":%d,\"mode\":\"%s\","
                "\"path\":%s,\"openable\":%s,\"openError\":%s}",
                &entry == interfaces.data() ? "" : ",", entry.row, row.vendorId, row.productId,
                row.DeviceType, ModeOf(entry.row), JsonString(entry.info.path).c_str(),
                entry.openable ? "true" : "false",
                entry.openable ? "null" : JsonString(entry.openError).c_str());
        } else {
            std::fprintf(io.out, "%d\t%04x:%04x\t%d\t%s\t%s\t%s\n", entry.row, row.vendorId,
                         row.productId, row.DeviceType, ModeOf(entry.row), entry.info.path.c_str(),
                         entry.openable ? "ok" : ("cannot open: " + entry.openError).c_str());
        }
        permission = permission || (!entry.openable &&
                                    entry.openError.find(kUdevHintMarker) != std::string::npos);
    }
    if (json) std::fputs((document + "]}\n").c_str(), io.out);
    if (permission) Complain(io, kUdevFix);
    if (interfaces.empty()) {
        Complain(io, "no supported pad found");
        return kExitNoPad;
    }
    return kExitOk;
}

int RunInfo(const std::vector<std::string>& args, const CliIo& io) {
    const auto parsed = ParseArgs(args, {"--json"}, {"--path"}, io);
    if (!parsed) return kExitUsage;
    if (!parsed->positionals.empty()) return UsageError(io, "info takes no FILE");
    const bool json = parsed->Has("--json");
    const std::string pathFilter = parsed->Has("--path") ? parsed->values.at("--path") : "";

    TerminalUi ui(io, false);
    UpdateController controller(ui);
    if (!StartController(controller, pathFilter))
        return ReportNoPad(controller.m_Pad.Hid, pathFilter, io);
    if (!json) PrintPadIdentity(controller, io);

    if (controller.m_Pad.Hid.FramedDevice().modeSwitchOnly) {
        Complain(io,
                 "this pad only takes the request to switch to boot mode (sent); it reports "
                 "no version");
        return kExitNoPad;
    }
    if (const UpdateOutcome query = controller.LastQueryOutcome();
        controller.m_Pad.Hid.BootMode && !query.Succeeded()) {
        Complain(io, OutcomeReason(query));
        return kExitNoPad;
    }
    if (controller.m_Pad.devVersion == kVersionUnknown) {
        Complain(io, "the pad did not report its version");
        return kExitNoPad;
    }
    if (json) {
        std::fprintf(
            io.out, "{%s,\"title\":%s,\"deviceVersion\":%u,\"version\":%s,\"record\":%s}\n",
            PadJsonMembers(controller).c_str(), JsonString(ui.LastTitle()).c_str(),
            controller.m_Pad.devVersion.load(),
            JsonString(VersionWithBeta(controller.m_Pad.devVersion)).c_str(),
            controller.m_Pad.Hid.BootMode ? RecordJson(controller.m_Pad.Info).c_str() : "null");
        return kExitOk;
    }
    std::fprintf(io.out, "title=%s\ndevice_version=0x%08x\n", ui.LastTitle().c_str(),
                 controller.m_Pad.devVersion.load());
    if (controller.m_Pad.Hid.BootMode)
        for (const std::string& line : DeviceInfoLines(controller.m_Pad.Info))
            std::fprintf(io.out, "%s\n", line.c_str());
    return kExitOk;
}

int RunFlash(const std::vector<std::string>& args, const CliIo& io) {
    const auto parsed =
        ParseArgs(args, {"--yes", "--no-verify", "--json", "--all"}, {"--path", "--wait-back"}, io);
    if (!parsed) return kExitUsage;
    if (parsed->positionals.size() != 1) return UsageError(io, "flash takes one FILE");
    const bool all = parsed->Has("--all");
    if (all && parsed->Has("--path"))
        return UsageError(io, "--all updates every pad, --path one of them: give only one");
    auto waitBack = std::chrono::milliseconds(10000);
    if (parsed->Has("--wait-back")) {
        const std::string& text = parsed->values.at("--wait-back");
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(seconds >= 0 && seconds <= 600))
            return UsageError(io, "--wait-back " + text + ": give seconds, 0 to 600");
        waitBack = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }

    FlashPlan plan;
    plan.started = Clock::now();
    plan.packageName = parsed->positionals.front();
    std::error_code ignored;
    plan.packagePath = std::filesystem::absolute(plan.packageName, ignored).string();
    plan.assumeYes = parsed->Has("--yes");
    plan.noVerify = parsed->Has("--no-verify");
    plan.waitBack = waitBack;
    const bool json = parsed->Has("--json");
    const auto seconds = [&plan] {
        return std::chrono::duration<double>(Clock::now() - plan.started).count();
    };

    // Checked once, before any pad is touched.
    std::uint32_t packageVersion = kVersionUnknown;
    int status = kExitOk;
    const PackageCheck check = CheckPackage(plan.packagePath);
    std::optional<UpdateOutcome> refusal;
    if (check.verdict != PackageVerdict::Usable) {
        Complain(io, plan.packageName +
                         ": package not accepted: " + PackageRefusal(plan.packagePath, check));
        refusal = PackageCheckOutcome(check, plan.packagePath);
        status = kExitPackageUnusable;
    } else {
        plan.images = WalkPackage(plan.packagePath);
        packageVersion = plan.images.front().header.version;
    }

    if (!all) {
        FlashReport report;
        report.packageFile = plan.packagePath;
        report.packageVersion = packageVersion;
        report.result = refusal;
        if (status == kExitOk)
            status = FlashOne(plan, parsed->Has("--path") ? parsed->values.at("--path") : "", io,
                              report);
        if (json) std::fputs(report.Json(status, seconds()).c_str(), io.out);
        return status;
    }

    std::vector<FlashReport> reports;
    if (status == kExitOk) status = FlashAll(plan, io, reports);
    if (json) {
        std::string pads;
        for (const FlashReport& report : reports) {
            if (!pads.empty()) pads += ',';
            pads += report.document;
        }
        std::fprintf(io.out,
                     "{\"package\":{\"file\":%s,\"version\":%s},\"pads\":[%s],"
                     "\"exitStatus\":%d,\"seconds\":%.3f}\n",
                     JsonString(plan.packagePath).c_str(), VersionJson(packageVersion).c_str(),
                     pads.c_str(), status, seconds());
    }
    return status;
}

namespace {

// Which interfaces present after an update may be the pad it wrote, by one rule
// for every backend: those attached where ours was and, where the attachment
// cannot tell two pads apart (a backend that tells none, emulated pads without
// a NAME), not at a path that another pad held when the update began.
class ComeBackPlace {
public:
    ComeBackPlace() = default;
    // `atStart`: the interfaces present when the update began.
    ComeBackPlace(const std::vector<SupportedInterface>& atStart, const std::string& ourPath) {
        const auto ours = std::find_if(
            atStart.begin(), atStart.end(),
            [&](const SupportedInterface& entry) { return entry.info.path == ourPath; });
        if (ours != atStart.end()) m_Attachment = ours->attachment;
        // A real pad's other interfaces share its place and its IDs: still ours.
        const auto oursToo = [&](const SupportedInterface& entry) {
            return ours != atStart.end() && !m_Attachment.empty() &&
                   entry.attachment == m_Attachment && entry.info.vendorId == ours->info.vendorId &&
                   entry.info.productId == ours->info.productId;
        };
        const bool placeTellsApart =
            !m_Attachment.empty() &&
            std::none_of(atStart.begin(), atStart.end(), [&](const SupportedInterface& entry) {
                return entry.attachment == m_Attachment && entry.info.path != ourPath &&
                       !oursToo(entry);
            });
        if (placeTellsApart) return;
        for (const SupportedInterface& entry : atStart)
            if (entry.info.path != ourPath && !oursToo(entry))
                m_OtherPadsPaths.insert(entry.info.path);
    }

    bool MayBeOurs(const SupportedInterface& entry) const {
        return (m_Attachment.empty() || entry.attachment == m_Attachment) &&
               !m_OtherPadsPaths.contains(entry.info.path);
    }

private:
    std::string m_Attachment;
    std::set<std::string> m_OtherPadsPaths;
};

// Paths that pads have taken for their own on the way back, so that where a
// backend cannot tell attachments two pads never take the same one.
class ClaimedPaths {
public:
    // True when `path` is free or already `pad`'s; it is `pad`'s from then on.
    bool Claim(const std::string& path, std::size_t pad) {
        std::lock_guard lock(m_Mutex);
        return m_Owners.try_emplace(path, pad).first->second == pad;
    }

private:
    std::mutex m_Mutex;
    std::map<std::string, std::size_t> m_Owners;
};

// One pad's flash after the package check: find the pad and ask for its
// version, check the package against its mode, run the update and wait for the
// pad to come back. `flash` drives one; `flash --all` one per pad, each on a
// thread of its own.
class PadFlash {
public:
    PadFlash(const FlashPlan& plan, const CliIo& io, const InterruptWatch& interrupt, Say say,
             FlashReport& report)
        : m_Plan(plan),
          m_Interrupt(interrupt),
          m_Say(std::move(say)),
          m_Report(report),
          m_Ui(io, plan.assumeYes),
          m_Controller(m_Ui) {
        // Seen by the worker before each erase or write, not only once this
        // thread has noticed the signal.
        m_Controller.SetStopSource([&interrupt] { return interrupt.Signal() != 0; });
    }

    TerminalUi& Ui() { return m_Ui; }
    CHid& Hid() { return m_Controller.m_Pad.Hid; }
    const std::string& PadPath() const { return m_PadPath; }

    // Finds the pad, restricted to `pathFilter`, and queries its version, as
    // the window does when it opens. False when no pad was found.
    bool Find(const std::string& pathFilter) {
        if (!StartController(m_Controller, pathFilter)) return false;
        m_PadPath = m_Controller.m_Pad.Hid.DevicePath();
        m_BootMode = m_Controller.m_Pad.Hid.BootMode != 0;
        // Appended, not concatenated: GCC 12 reports a false -Wrestrict on "{" + s + "}".
        m_Report.pad = "{";
        m_Report.pad += PadJsonMembers(m_Controller);
        m_Report.pad += "}";
        m_Report.versionBefore = m_Controller.m_Pad.devVersion;
        return true;
    }

    // What the pad's protocol would send from the package, before anything is
    // asked; a status when the flash ends here.
    std::optional<int> Check() {
        if (const UpdateOutcome query = m_Controller.LastQueryOutcome();
            m_BootMode && !query.Succeeded()) {
            m_Report.result = query;
            m_Say(OutcomeReason(query));
            return kExitNoPad;
        }
        const PackageCheck fit = m_Controller.CheckPackageForPad(m_Plan.packagePath);
        if (fit.verdict != PackageVerdict::Usable) {
            m_Report.result = PackageCheckOutcome(fit, m_Plan.packagePath);
            m_Say(m_Plan.packageName + ": " + OutcomeReason(*m_Report.result) +
                  (m_BootMode ? " (a pad in boot mode)" : " (a pad in application mode)"));
            return kExitPackageUnusable;
        }
        m_Fit = fit;
        m_Confirmation = TrimText(FormatConfirmation(fit, m_Controller.m_Pad.devVersion));
        return std::nullopt;
    }

    // The version confirmation that the update will show for this pad; empty
    // for a pad that only takes the switch to boot mode, whose update asks nothing.
    std::string Confirmation() {
        return m_Controller.m_Pad.Hid.CurrentDevice.Load().modeSwitchOnly ? std::string()
                                                                          : m_Confirmation;
    }

    // How the pad found is recognised when it comes back: by ComeBackPlace
    // from the interfaces present as the update begins and, with `claims`, at
    // a path no other pad has taken.
    void SetComeBack(const std::vector<SupportedInterface>& atStart, ClaimedPaths* claims = nullptr,
                     std::size_t index = 0) {
        m_Place = ComeBackPlace(atStart, m_PadPath);
        m_Claims = claims;
        m_Index = index;
    }

    // The byte count the progress shows, the version to come back with, and
    // the line that says what is updated with what.
    void Announce() {
        // Bytes shown: what the flow sends, the images it writes in boot mode or
        // the first image in application mode.
        std::uint64_t payloadBytes = 0;
        for (const PackageImage& image : m_Plan.images) {
            if (image.afterEnd) break;
            if (!m_BootMode) {
                payloadBytes = image.header.desLen;
                break;
            }
            if (image.target != ImageTarget::Other) payloadBytes += image.header.desLen;
        }
        // The version the pad comes back with is the one written to its version
        // address; a package that writes the ATmcu alone leaves the pad's own.
        const std::uint32_t padVersion = m_Controller.m_Pad.devVersion;
        m_ExpectedVersion = m_Fit.writesMainVersion ? m_Fit.version : padVersion;
        m_ExpectedWhose = m_Fit.writesMainVersion ? "the package's" : "its own";
        m_Report.packageVersion = m_Fit.version;
        m_Ui.SetPackage(m_Plan.packagePath, payloadBytes);
        m_Ui.SetBytesSource([this] { return m_Controller.m_Pad.UpdateState.bytesDone; });
        const std::string what =
            m_Fit.writesMainVersion
                ? m_Plan.packageName
                : FormatText(
                      "%s: only its ATmcu image is written, version %s; the pad's own "
                      "%s stays",
                      m_Plan.packageName.c_str(), VersionWithBeta(m_Fit.version).c_str(),
                      PadVersionText(padVersion).c_str());
        m_Say(FormatText("updating %s (%s mode, %s) with %s", m_PadPath.c_str(),
                         m_BootMode ? "boot" : "application", PadVersionText(padVersion).c_str(),
                         what.c_str()));
    }

    // The update on the controller's worker, then the check of the pad that
    // comes back.
    int Update() {
        if (m_Interrupt.Signal() != 0)
            return InterruptedExit(m_Say, m_Interrupt.Signal(),
                                   "stopped before the update started; the pad was not changed");
        m_Ui.SetUpdateRunning(true);
        m_Controller.OnUpdateButton();
        bool stopAsked = false;
        while (!m_Controller.WaitForWorker(kWorkerCheckMs)) {
            if (m_Interrupt.Signal() != 0 && !stopAsked) {
                // As the window's stop: the worker ends at its next look.
                stopAsked = true;
                m_Ui.Interrupt();
                m_Controller.m_Pad.UpdateIdle = UpdateRun::Idle;
            }
        }
        m_Ui.SetUpdateRunning(false);
        const UpdateOutcome result = m_Controller.LastRunOutcome();
        m_Report.result = result;
        if (m_Interrupt.Signal() != 0 && result.kind != OutcomeKind::Upgraded)
            return InterruptedExit(m_Say, m_Interrupt.Signal(),
                                   m_BootMode ? "the update was stopped; the pad stays in boot "
                                                "mode, flash it again"
                                              : "the update was stopped");

        switch (result.kind) {
            case OutcomeKind::Upgraded:
                m_Say("update written: the pad took the firmware");
                break;
            case OutcomeKind::Cancelled:
                m_Say(OutcomeReason(result));
                return kExitCancelled;
            case OutcomeKind::Refused:
                if (result.step == OutcomeStep::Check) {
                    m_Say(m_Plan.packageName + ": " + OutcomeReason(result));
                    return kExitPackageUnusable;
                }
                m_Say("update failed: " + OutcomeReason(result));
                return kExitFailed;
            default:
                m_Say("update failed: " + OutcomeReason(result));
                return kExitFailed;
        }
        if (m_Plan.noVerify) return kExitOk;
        return CheckComeBack();
    }

private:
    // The pad restarts into its new firmware, possibly under other IDs and
    // another path, at the place ComeBackPlace tells. An application-mode pad
    // may stay, and a pad may be back at its path before the tool saw it gone:
    // its answer decides, and while it still answers the version it had, it is
    // asked again until the wait's bound.
    int CheckComeBack() {
        const std::chrono::milliseconds waitBack = m_Plan.waitBack;
        m_Say(FormatText("waiting for the pad to come back (%.0f s at most)",
                         std::chrono::duration<double>(waitBack).count()));
        const auto deadline = Clock::now() + waitBack;
        CHid& hid = m_Controller.m_Pad.Hid;
        bool left = false;
        for (;;) {
            if (m_Interrupt.Signal() != 0)
                return InterruptedExit(m_Say, m_Interrupt.Signal(),
                                       "the update was done; the pad's version was not checked");
            std::string candidate;
            bool present = false;
            for (const SupportedInterface& entry : hid.ListSupportedInterfaces()) {
                if (!m_Place.MayBeOurs(entry)) continue;
                present = true;
                if (entry.openable && candidate.empty() &&
                    (m_Claims == nullptr || m_Claims->Claim(entry.info.path, m_Index)))
                    candidate = entry.info.path;
            }
            left = left || !present;
            if (!candidate.empty()) {
                hid.SetPathFilter(candidate);
                if (hid.FindSupportedDevice()) {
                    m_Controller.OnDeviceFound();
                    const std::uint32_t version = m_Controller.m_Pad.devVersion;
                    if (version != kVersionUnknown) {
                        m_Report.versionAfter = version;
                        m_Report.pathAfter = candidate;
                    }
                    if (version == m_ExpectedVersion) {
                        m_Report.verified = true;
                        m_Say("the pad is back at " + candidate + " with version " +
                              VersionWithBeta(version));
                        return kExitOk;
                    }
                    const bool notRestartedYet =
                        !left && candidate == m_PadPath && version == m_Report.versionBefore;
                    if (version != kVersionUnknown && !notRestartedYet) {
                        m_Say(FormatText(
                            "the pad came back at %s with %s (0x%08x), not %s %s (0x%08x)",
                            candidate.c_str(), PadVersionText(version).c_str(), version,
                            m_ExpectedWhose, VersionWithBeta(m_ExpectedVersion).c_str(),
                            m_ExpectedVersion));
                        return kExitNotBack;
                    }
                }
            }
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(kBackPollInterval);
        }
        if (m_Report.versionAfter != kVersionUnknown) {
            m_Say(FormatText(
                "the pad at %s still reports %s (0x%08x) after %.0f s, not the "
                "package's %s (0x%08x)",
                m_Report.pathAfter.c_str(), PadVersionText(m_Report.versionAfter).c_str(),
                m_Report.versionAfter, std::chrono::duration<double>(waitBack).count(),
                VersionWithBeta(m_ExpectedVersion).c_str(), m_ExpectedVersion));
            return kExitNotBack;
        }
        m_Say(FormatText("the pad did not come back with its version within %.0f s",
                         std::chrono::duration<double>(waitBack).count()));
        return kExitNotBack;
    }

    const FlashPlan& m_Plan;
    const InterruptWatch& m_Interrupt;
    const Say m_Say;
    FlashReport& m_Report;
    TerminalUi m_Ui;
    UpdateController m_Controller;
    std::string m_PadPath;
    bool m_BootMode = false;
    std::string m_Confirmation;
    PackageCheck m_Fit;
    std::uint32_t m_ExpectedVersion = kVersionUnknown;
    const char* m_ExpectedWhose = "the package's";
    ComeBackPlace m_Place;
    ClaimedPaths* m_Claims = nullptr;
    std::size_t m_Index = 0;
};

int FlashOne(const FlashPlan& plan, const std::string& pathFilter, const CliIo& io,
             FlashReport& report) {
    InterruptWatch interrupt;
    PadFlash pad(
        plan, io, interrupt, [&io](const std::string& text) { Complain(io, text); }, report);
    if (!pad.Find(pathFilter)) return ReportNoPad(pad.Hid(), pathFilter, io);
    if (const std::optional<int> ended = pad.Check()) return *ended;

    const std::vector<SupportedInterface> atStart = pad.Hid().ListSupportedInterfaces();
    if (pathFilter.empty() && atStart.size() > 1)
        Complain(io, "several pads are present; updating " + pad.PadPath() +
                         " (choose one with --path)");
    pad.SetComeBack(atStart);
    pad.Announce();
    return pad.Update();
}

// The exit status of several pads: the one that most needs the user. An
// interrupt first, as for one pad; then a failed update, which may have left a
// pad in its bootloader; a pad written but not back with the package's
// version; a pad the package does not fit; a pad that did not answer; a
// version change the user declined; success last.
int WorstStatus(const std::vector<int>& statuses) {
    const auto rank = [](int status) {
        switch (status) {
            case kExitOk:
                return 0;
            case kExitCancelled:
                return 1;
            case kExitNoPad:
                return 2;
            case kExitPackageUnusable:
                return 3;
            case kExitNotBack:
                return 4;
            case kExitFailed:
                return 5;
            default:
                return 6;  // 128 + a signal
        }
    };
    int worst = kExitOk;
    for (const int status : statuses)
        if (rank(status) > rank(worst)) worst = status;
    return worst;
}

const char* StatusWords(int status) {
    switch (status) {
        case kExitOk:
            return "updated";
        case kExitFailed:
            return "update failed";
        case kExitNoPad:
            return "did not answer";
        case kExitPackageUnusable:
            return "package not accepted";
        case kExitCancelled:
            return "cancelled, not changed";
        case kExitNotBack:
            return "written, not back with the package's version";
        default:
            return "interrupted";
    }
}

// One pad per place a pad is attached. A real pad with several interfaces
// shows each under its one USB port: only the first is updated, as the
// one-pad flash would choose it, since two channels writing into one
// bootloader would ruin it. Where the backend cannot tell attachments each
// interface counts as a pad. Empty with a complaint when two different pads
// share a place: their come-backs could not be told apart.
//
// An interface that cannot be opened is a pad that is not updated, with its
// reason (openError), unless it is one more interface of a pad that is: at
// the same place with the same IDs.
struct PadSlot {
    std::string path;
    std::string openError;
    const SupportedInterface* entry = nullptr;
};
std::optional<std::vector<PadSlot>> SelectPads(const std::vector<SupportedInterface>& interfaces,
                                               const CliIo& io) {
    std::map<std::string, const SupportedInterface*> byPlace;
    const auto placeOf = [](const SupportedInterface& entry) {
        return entry.attachment.empty() ? entry.info.path : entry.attachment;
    };
    for (const SupportedInterface& entry : interfaces) {
        if (!entry.openable) continue;
        const auto [known, added] = byPlace.try_emplace(placeOf(entry), &entry);
        if (added) continue;
        const HidInterfaceInfo& first = known->second->info;
        if (first.vendorId != entry.info.vendorId || first.productId != entry.info.productId) {
            Complain(io, "the pads at " + first.path + " and " + entry.info.path +
                             " are attached at one place as far as this tool can tell, so they "
                             "could not be told apart when they come back; flash each with "
                             "--path");
            return std::nullopt;
        }
    }
    std::vector<PadSlot> slots;
    std::map<std::string, const SupportedInterface*> unopenedByPlace;
    for (const SupportedInterface& entry : interfaces) {
        if (entry.openable) {
            if (byPlace.at(placeOf(entry)) == &entry)
                slots.push_back({entry.info.path, {}, &entry});
            continue;
        }
        const auto samePad = [&](const std::map<std::string, const SupportedInterface*>& places) {
            const auto known = places.find(placeOf(entry));
            return known != places.end() && known->second->info.vendorId == entry.info.vendorId &&
                   known->second->info.productId == entry.info.productId;
        };
        if (samePad(byPlace) || samePad(unopenedByPlace)) continue;
        unopenedByPlace.try_emplace(placeOf(entry), &entry);
        slots.push_back({entry.info.path,
                         entry.openError.empty() ? "no reason given" : entry.openError, &entry});
    }
    return slots;
}

// The pads that could be opened, each on a thread of its own at every step;
// `statuses` holds the others' already.
void UpdateEveryPad(const FlashPlan& plan, const CliIo& io, const InterruptWatch& interrupt,
                    const std::vector<SupportedInterface>& interfaces,
                    const std::vector<std::string>& paths,
                    const std::vector<std::string>& openedPaths, std::vector<FlashReport>& reports,
                    std::vector<std::optional<int>>& statuses) {
    const std::size_t count = paths.size();
    SharedTerminal terminal(io, plan.assumeYes, openedPaths);
    ClaimedPaths claims;
    std::vector<std::unique_ptr<PadFlash>> pads(count);
    for (std::size_t i = 0, line = 0; i < count; ++i) {
        if (statuses[i]) continue;
        pads[i] = std::make_unique<PadFlash>(
            plan, io, interrupt,
            [&terminal, path = paths[i]](const std::string& text) {
                terminal.Say(path + ": " + text);
            },
            reports[i]);
        pads[i]->Ui().ShareTerminal(terminal, line++);
    }
    // Each step on every pad at once: a pad that is slow to answer holds no other.
    const auto onEveryPad = [&](const std::function<void(std::size_t)>& step) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < count; ++i)
            if (!statuses[i]) threads.emplace_back(step, i);
        for (std::thread& thread : threads) thread.join();
    };

    onEveryPad([&](std::size_t i) {
        if (!pads[i]->Find(paths[i])) {
            terminal.Say("no supported pad at " + paths[i]);
            statuses[i] = kExitNoPad;
            return;
        }
        pads[i]->SetComeBack(interfaces, &claims, i);
        statuses[i] = pads[i]->Check();
    });
    for (std::size_t i = 0; i < count; ++i)
        if (!statuses[i]) pads[i]->Announce();

    // Asked here, once per distinct text for all the pads it applies to, so
    // that no question interrupts the progress; each worker then finds its answer.
    std::vector<std::pair<std::string, std::string>> questions;  // text, the pads' paths
    for (std::size_t i = 0; i < count; ++i) {
        const std::string text = statuses[i] ? std::string() : pads[i]->Confirmation();
        if (text.empty()) continue;
        const auto same = std::find_if(questions.begin(), questions.end(),
                                       [&](const auto& q) { return q.first == text; });
        if (same == questions.end())
            questions.emplace_back(text, paths[i]);
        else
            same->second += ", " + paths[i];
    }
    for (const auto& [text, forPads] : questions)
        terminal.Confirm(text, forPads, [&interrupt] { return interrupt.Signal() != 0; });

    terminal.Begin();
    onEveryPad([&](std::size_t i) { statuses[i] = pads[i]->Update(); });
    terminal.End();
}

int FlashAll(const FlashPlan& plan, const CliIo& io, std::vector<FlashReport>& reports) {
    InterruptWatch interrupt;
    CHid hid;
    const std::vector<SupportedInterface> interfaces = hid.ListSupportedInterfaces();
    const std::optional<std::vector<PadSlot>> slots = SelectPads(interfaces, io);
    if (!slots) return kExitUsage;
    const std::size_t count = slots->size();
    reports.resize(count);
    std::vector<std::optional<int>> statuses(count);
    std::vector<std::string> paths;
    std::vector<std::string> openedPaths;
    bool permission = false;
    for (std::size_t i = 0; i < count; ++i) {
        const PadSlot& slot = (*slots)[i];
        paths.push_back(slot.path);
        reports[i].packageFile = plan.packagePath;
        reports[i].packageVersion = plan.images.front().header.version;
        if (slot.openError.empty()) {
            openedPaths.push_back(slot.path);
            continue;
        }
        const SupportedDevice& row = SUPPORTED_DEVICES[static_cast<std::size_t>(slot.entry->row)];
        reports[i].pad =
            FormatText("{\"path\":%s,\"device\":\"%04x:%04x\",\"deviceType\":%d,\"mode\":\"%s\"}",
                       JsonString(slot.path).c_str(), row.vendorId, row.productId, row.DeviceType,
                       ModeOf(slot.entry->row));
        reports[i].openError = slot.openError;
        UpdateOutcome notOpened =
            MakeOutcome(OutcomeKind::Failed, OutcomeStep::Open, REASON_NOT_OPENED);
        notOpened.detail = slot.openError;
        reports[i].result = notOpened;
        statuses[i] = kExitNoPad;
        Complain(io, "cannot open " + slot.path + ": " + slot.openError);
        permission = permission || slot.openError.find(kUdevHintMarker) != std::string::npos;
    }
    if (permission) Complain(io, kUdevFix);
    if (count == 0) {
        Complain(io, "no supported pad found");
        return kExitNoPad;
    }
    if (!openedPaths.empty())
        UpdateEveryPad(plan, io, interrupt, interfaces, paths, openedPaths, reports, statuses);

    std::vector<int> results;
    for (std::size_t i = 0; i < count; ++i) {
        results.push_back(*statuses[i]);
        const double seconds = std::chrono::duration<double>(Clock::now() - plan.started).count();
        reports[i].document = reports[i].Json(*statuses[i], seconds);
        reports[i].document.pop_back();  // the line end
    }
    const int worst = WorstStatus(results);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string words = reports[i].openError.empty()
                                      ? std::string(StatusWords(results[i]))
                                      : "not updated, cannot be opened: " + reports[i].openError;
        Complain(io, FormatText("%s: %s (%d)", paths[i].c_str(), words.c_str(), results[i]));
    }
    Complain(io, FormatText(
                     "%zu of %zu pads updated; exit status %d, the worst of them",
                     static_cast<std::size_t>(std::count(results.begin(), results.end(), kExitOk)),
                     count, worst));
    return worst;
}

}  // namespace

}  // namespace korvex::cli
