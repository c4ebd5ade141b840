// list, info and flash: the commands that talk to a pad, through the same
// UpdateController as the window.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "boot/DeviceInfo.h"
#include "cli/Commands.h"
#include "cli/TerminalUi.h"
#include "support/LangStrings.h"
#include "support/Trace.h"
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

// The shell's convention: 128 + the signal's number.
int InterruptedExit(const CliIo& io, int signal, const std::string& what) {
    Complain(io, FormatText("interrupted (%s): %s", signal == SIGINT ? "SIGINT" : "SIGTERM",
                            what.c_str()));
    return 128 + signal;
}

// "version 2.00 beta3", "no version", "version unknown".
std::string PadVersionText(std::uint32_t versionWord) {
    if (versionWord == kVersionUnknown) return "version unknown";
    if (versionWord == kNoVersionWord) return "no version";
    return "version " + VersionWithBeta(versionWord);
}

// Where the interface at `path` is attached, empty when it is not present.
std::optional<std::string> AttachmentOf(CHid& hid, const std::string& path) {
    for (const SupportedInterface& entry : hid.ListSupportedInterfaces())
        if (entry.info.path == path) return entry.attachment;
    return std::nullopt;
}

const char* ModeOf(int row) {
    return SUPPORTED_DEVICES[static_cast<std::size_t>(row)].DeviceType == 3 ? "boot"
                                                                            : "application";
}

// The same single-precision quotient as the log's version line.
double Hundredths(std::uint32_t number) {
    return static_cast<double>(static_cast<float>(number) / 100.0f);
}

const char* SubPidLetter(std::uint8_t subPid) {
    return subPid == 1 ? "A" : subPid == 2 ? "B" : "Unknown";
}

// The information record's lines exactly as the update log writes them.
std::vector<std::string> DeviceInfoLines(const GAMEAPD_INFO_T& info) {
    return {
        FormatText("pid=0x%04x", info.pid),
        FormatText("sub_pid=%d (%s)", info.sub_pid, SubPidLetter(info.sub_pid)),
        FormatText("version=0x%x (v%.1f beta%d)", info.version, Hundredths(info.version & 0xFFFF),
                   static_cast<int>((info.version >> 16) & 0xFF)),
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

// What flash did, for --json; filled in as the steps get that far.
struct FlashReport {
    std::string pad = "null";
    std::string packageFile;
    std::uint32_t packageVersion = kVersionUnknown;
    std::uint32_t versionBefore = kVersionUnknown;
    std::uint32_t versionAfter = kVersionUnknown;
    std::string pathAfter;
    bool verified = false;

    std::string Json(int status, double seconds) const {
        const char* outcome = "failed";
        switch (status) {
            case kExitOk:
                outcome = verified ? "upgraded" : "written";
                break;
            case kExitNoPad:
                outcome = "no-pad";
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
            "\"outcome\":\"%s\",\"exitStatus\":%d,\"seconds\":%.3f}\n",
            pad.c_str(), JsonString(packageFile).c_str(), VersionJson(packageVersion).c_str(),
            VersionJson(versionBefore).c_str(), VersionJson(versionAfter).c_str(),
            pathAfter.empty() ? "null" : JsonString(pathAfter).c_str(), outcome, status, seconds);
    }
};

int Flash(const ParsedArgs& parsed, std::chrono::milliseconds waitBack, const CliIo& io,
          FlashReport& report);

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

    if (controller.m_Pad.Hid.DeviceType == 2) {
        Complain(io,
                 "this pad only takes the request to switch to boot mode (sent); it reports "
                 "no version");
        return kExitNoPad;
    }
    if (controller.m_Pad.Hid.BootMode && ui.ButtonEnabled() == false) {
        Complain(io, "the pad did not answer the request for its information record");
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
        ParseArgs(args, {"--yes", "--no-verify", "--json"}, {"--path", "--wait-back"}, io);
    if (!parsed) return kExitUsage;
    if (parsed->positionals.size() != 1) return UsageError(io, "flash takes one FILE");
    auto waitBack = std::chrono::milliseconds(10000);
    if (parsed->Has("--wait-back")) {
        const std::string& text = parsed->values.at("--wait-back");
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(seconds >= 0 && seconds <= 600))
            return UsageError(io, "--wait-back " + text + ": give seconds, 0 to 600");
        waitBack = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }

    const auto started = Clock::now();
    FlashReport report;
    const int status = Flash(*parsed, waitBack, io, report);
    if (parsed->Has("--json")) {
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::fputs(report.Json(status, seconds).c_str(), io.out);
    }
    return status;
}

namespace {

int Flash(const ParsedArgs& parsed, std::chrono::milliseconds waitBack, const CliIo& io,
          FlashReport& report) {
    const std::string pathFilter = parsed.Has("--path") ? parsed.values.at("--path") : "";
    std::error_code ignored;
    const std::string packagePath =
        std::filesystem::absolute(parsed.positionals.front(), ignored).string();
    report.packageFile = packagePath;
    const PackageCheck check = CheckPackage(packagePath);
    if (check.verdict != PackageVerdict::Usable) {
        Complain(io, parsed.positionals.front() +
                         ": package not accepted: " + PackageRefusal(packagePath, check));
        return kExitPackageUnusable;
    }
    const std::vector<PackageImage> images = WalkPackage(packagePath);
    InterruptWatch interrupt;
    report.packageVersion = images.front().header.version;

    TerminalUi ui(io, parsed.Has("--yes"));
    UpdateController controller(ui);
    if (!StartController(controller, pathFilter))
        return ReportNoPad(controller.m_Pad.Hid, pathFilter, io);
    const std::string padPath = controller.m_Pad.Hid.DevicePath();
    const bool bootMode = controller.m_Pad.Hid.BootMode != 0;
    // Appended, not concatenated: GCC 12 reports a false -Wrestrict on "{" + s + "}".
    report.pad = "{";
    report.pad += PadJsonMembers(controller);
    report.pad += "}";
    report.versionBefore = controller.m_Pad.devVersion;
    if (bootMode && ui.ButtonEnabled() == false) {
        Complain(io, "the pad did not answer the request for its information record");
        return kExitNoPad;
    }
    // What the pad's protocol would send from the package, before anything is asked.
    const PackageCheck fit = CheckImagesForUpdate(packagePath, bootMode);
    if (fit.verdict != PackageVerdict::Usable) {
        Complain(io, parsed.positionals.front() + ": package not accepted for a pad in " +
                         (bootMode ? "boot" : "application") + " mode: " + PackageCheckText(fit));
        return kExitPackageUnusable;
    }

    const std::string padAttachment = AttachmentOf(controller.m_Pad.Hid, padPath).value_or("");
    std::set<std::string> otherPaths;
    for (const SupportedInterface& entry : controller.m_Pad.Hid.ListSupportedInterfaces())
        if (entry.info.path != padPath) otherPaths.insert(entry.info.path);
    if (pathFilter.empty() && !otherPaths.empty())
        Complain(io, "several pads are present; updating " + padPath + " (choose one with --path)");

    // Bytes shown: what the flow sends, the images it writes in boot mode or
    // the first image in application mode. The version the pad comes back with
    // is the one written to its version address: the main-MCU image's in boot
    // mode (the last one wins), the first image's in application mode.
    std::uint64_t payloadBytes = 0;
    std::uint32_t expectedVersion = images.front().header.version;
    for (const PackageImage& image : images) {
        if (image.afterEnd) break;
        if (!bootMode) {
            payloadBytes = image.header.desLen;
            break;
        }
        if (image.target != ImageTarget::Other) payloadBytes += image.header.desLen;
        if (image.target == ImageTarget::MainMcu) expectedVersion = image.header.version;
    }
    report.packageVersion = expectedVersion;
    ui.SetPackage(packagePath, payloadBytes);
    ui.SetBytesSource([&controller] { return controller.m_Pad.UpdateState.bytesDone; });
    Complain(io, FormatText("updating %s (%s mode, %s) with %s", padPath.c_str(),
                            bootMode ? "boot" : "application",
                            PadVersionText(controller.m_Pad.devVersion).c_str(),
                            parsed.positionals.front().c_str()));

    ui.SetUpdateRunning(true);
    controller.OnUpdateButton();
    bool stopAsked = false;
    while (!controller.WaitForWorker(kWorkerCheckMs)) {
        if (interrupt.Signal() != 0 && !stopAsked) {
            // As the window's stop: the worker ends at its next look.
            stopAsked = true;
            ui.Interrupt();
            controller.m_Pad.UpdateIdle = 1;
        }
    }
    ui.SetUpdateRunning(false);
    if (interrupt.Signal() != 0 && ui.GetOutcome() != TerminalUi::Outcome::Upgraded)
        return InterruptedExit(io, interrupt.Signal(),
                               bootMode ? "the update was stopped; the pad stays in boot mode, "
                                          "flash it again"
                                        : "the update was stopped");

    switch (ui.GetOutcome()) {
        case TerminalUi::Outcome::Upgraded:
            Complain(io, "update written: the pad took the firmware");
            break;
        case TerminalUi::Outcome::Cancelled:
            Complain(io, "cancelled; the pad was not changed");
            return kExitCancelled;
        case TerminalUi::Outcome::Failed:
            Complain(io, "update failed: " + ui.FailureText());
            return kExitFailed;
        case TerminalUi::Outcome::None:
            Complain(io, ui.FileChosen() ? "the update ended without a result (see --trace)"
                                         : "the pad could not be opened for the update");
            return kExitFailed;
    }
    if (parsed.Has("--no-verify")) return kExitOk;

    // The pad restarts into its new firmware, possibly under other IDs and
    // another path, but where it is attached: only a pad that appears there
    // after ours has left is ours. An application-mode pad may also stay.
    Complain(io, FormatText("waiting for the pad to come back (%.0f s at most)",
                            std::chrono::duration<double>(waitBack).count()));
    const auto deadline = Clock::now() + waitBack;
    // A backend that cannot tell where a pad is attached leaves the weaker
    // rule: our path, or one that no other pad held when the update began.
    const auto atOurPlace = [&](const SupportedInterface& entry) {
        if (!padAttachment.empty()) return entry.attachment == padAttachment;
        return entry.info.path == padPath || !otherPaths.contains(entry.info.path);
    };
    bool left = false;
    for (;;) {
        if (interrupt.Signal() != 0)
            return InterruptedExit(io, interrupt.Signal(),
                                   "the update was done; the pad's version was not checked");
        std::string candidate;
        bool present = false;
        for (const SupportedInterface& entry : controller.m_Pad.Hid.ListSupportedInterfaces()) {
            if (!atOurPlace(entry)) continue;
            present = true;
            // Under another path it has re-enumerated, so it left even if that
            // was too quick to see; an application-mode pad may also stay.
            const bool cameBack = left || entry.info.path != padPath;
            const bool stayed = !bootMode && entry.info.path == padPath;
            if (entry.openable && candidate.empty() && (cameBack || stayed))
                candidate = entry.info.path;
        }
        left = left || !present;
        if (!candidate.empty()) {
            controller.m_Pad.Hid.SetPathFilter(candidate);
            if (controller.m_Pad.Hid.FindSupportedDevice()) {
                controller.OnDeviceFound();
                const std::uint32_t version = controller.m_Pad.devVersion;
                if (version != kVersionUnknown) {
                    report.versionAfter = version;
                    report.pathAfter = candidate;
                }
                if (version == expectedVersion) {
                    report.verified = true;
                    Complain(io, "the pad is back at " + candidate + " with version " +
                                     VersionWithBeta(version));
                    return kExitOk;
                }
                if (version != kVersionUnknown) {
                    Complain(io,
                             FormatText("the pad came back at %s with %s (0x%08x), not the "
                                        "package's %s (0x%08x)",
                                        candidate.c_str(), PadVersionText(version).c_str(), version,
                                        VersionWithBeta(expectedVersion).c_str(), expectedVersion));
                    return kExitNotBack;
                }
            }
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(kBackPollInterval);
    }
    Complain(io, FormatText("the pad did not come back with its version within %.0f s",
                            std::chrono::duration<double>(waitBack).count()));
    return kExitNotBack;
}

}  // namespace

}  // namespace korvex::cli
