// list, info and flash: the commands that talk to a pad, through the same
// UpdateController as the window.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "app/LangStrings.h"
#include "app/Trace.h"
#include "app/UpdateController.h"
#include "boot/DeviceInfo.h"
#include "cli/Commands.h"
#include "cli/TerminalUi.h"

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
// A pad that was reset leaves before it comes back; one that never leaves is
// queried anyway once this much of the wait has passed.
constexpr auto kLeaveWait = std::chrono::seconds(3);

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
    controller.m_Hid.SetPathFilter(pathFilter);
    controller.OnInitDialog();
    return controller.m_Hid.m_bDetected != 0;
}

void PrintPadIdentity(UpdateController& controller, const CliIo& io) {
    const SupportedDevice device = g_CurrentDevice.Load();
    std::fprintf(io.out, "path=%s\ndevice=%04x:%04x\ndevice_type=%d\nmode=%s\n",
                 controller.m_Hid.DevicePath().c_str(), device.vendorId, device.productId,
                 device.DeviceType, g_BootMode ? "boot" : "application");
}

}  // namespace

int RunList(const std::vector<std::string>& args, const CliIo& io) {
    const auto parsed = ParseArgs(args, {}, {}, io);
    if (!parsed) return kExitUsage;
    if (!parsed->positionals.empty()) return UsageError(io, "list takes no arguments");
    CHid hid;
    const std::vector<SupportedInterface> interfaces = hid.ListSupportedInterfaces();
    bool permission = false;
    for (const SupportedInterface& entry : interfaces) {
        const SupportedDevice& row = SUPPORTED_DEVICES[static_cast<std::size_t>(entry.row)];
        std::fprintf(io.out, "%d\t%04x:%04x\t%d\t%s\t%s\t%s\n", entry.row, row.vendorId,
                     row.productId, row.DeviceType, ModeOf(entry.row), entry.info.path.c_str(),
                     entry.openable ? "ok" : ("cannot open: " + entry.openError).c_str());
        permission = permission || (!entry.openable &&
                                    entry.openError.find(kUdevHintMarker) != std::string::npos);
    }
    if (permission) Complain(io, kUdevFix);
    if (interfaces.empty()) {
        Complain(io, "no supported pad found");
        return kExitNoPad;
    }
    return kExitOk;
}

int RunInfo(const std::vector<std::string>& args, const CliIo& io) {
    const auto parsed = ParseArgs(args, {}, {"--path"}, io);
    if (!parsed) return kExitUsage;
    if (!parsed->positionals.empty()) return UsageError(io, "info takes no FILE");
    const std::string pathFilter = parsed->Has("--path") ? parsed->values.at("--path") : "";

    TerminalUi ui(io, false);
    UpdateController controller(ui);
    if (!StartController(controller, pathFilter))
        return ReportNoPad(controller.m_Hid, pathFilter, io);
    PrintPadIdentity(controller, io);

    if (g_DeviceType == 2) {
        Complain(io,
                 "this pad only takes the request to switch to boot mode (sent); it reports "
                 "no version");
        return kExitNoPad;
    }
    if (g_BootMode && ui.ButtonEnabled() == false) {
        Complain(io, "the pad did not answer the request for its information record");
        return kExitNoPad;
    }
    if (cur_devVersion == kVersionUnknown) {
        Complain(io, "the pad did not report its version");
        return kExitNoPad;
    }
    std::fprintf(io.out, "title=%s\ndevice_version=0x%08x\n", ui.LastTitle().c_str(),
                 cur_devVersion.load());
    if (g_BootMode)
        for (const std::string& line : DeviceInfoLines(g_Info))
            std::fprintf(io.out, "%s\n", line.c_str());
    return kExitOk;
}

int RunFlash(const std::vector<std::string>& args, const CliIo& io) {
    const auto parsed = ParseArgs(args, {"--yes", "--no-verify"}, {"--path", "--wait-back"}, io);
    if (!parsed) return kExitUsage;
    if (parsed->positionals.size() != 1) return UsageError(io, "flash takes one FILE");
    const std::string pathFilter = parsed->Has("--path") ? parsed->values.at("--path") : "";
    auto waitBack = std::chrono::milliseconds(10000);
    if (parsed->Has("--wait-back")) {
        const std::string& text = parsed->values.at("--wait-back");
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(seconds >= 0 && seconds <= 600))
            return UsageError(io, "--wait-back " + text + ": give seconds, 0 to 600");
        waitBack = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }

    std::error_code ignored;
    const std::string packagePath =
        std::filesystem::absolute(parsed->positionals.front(), ignored).string();
    const PackageCheck check = CheckPackage(packagePath);
    if (check.verdict != PackageVerdict::Usable) {
        Complain(io, parsed->positionals.front() +
                         ": package not accepted: " + PackageVerdictText(check.verdict));
        return kExitPackageUnusable;
    }
    const std::vector<PackageImage> images = WalkPackage(packagePath);

    TerminalUi ui(io, parsed->Has("--yes"));
    UpdateController controller(ui);
    if (!StartController(controller, pathFilter))
        return ReportNoPad(controller.m_Hid, pathFilter, io);
    const std::string padPath = controller.m_Hid.DevicePath();
    const bool bootMode = g_BootMode != 0;
    if (bootMode && ui.ButtonEnabled() == false) {
        Complain(io, "the pad did not answer the request for its information record");
        return kExitNoPad;
    }
    // What the pad's protocol would send from the package, before anything is asked.
    const PackageCheck fit = CheckImagesForUpdate(packagePath, bootMode);
    if (fit.verdict != PackageVerdict::Usable) {
        Complain(io, parsed->positionals.front() + ": package not accepted for a pad in " +
                         (bootMode ? "boot" : "application") + " mode: " + PackageCheckText(fit));
        return kExitPackageUnusable;
    }
    // The version the pad reports once back: its main MCU's.
    const std::uint32_t packageVersion = fit.version;

    // Interfaces of other pads now present: a pad that comes back under a path
    // not among them is taken for ours.
    std::set<std::string> otherPaths;
    for (const SupportedInterface& entry : controller.m_Hid.ListSupportedInterfaces())
        if (entry.info.path != padPath) otherPaths.insert(entry.info.path);
    if (pathFilter.empty() && !otherPaths.empty())
        Complain(io, "several pads are present; updating " + padPath + " (choose one with --path)");

    // Bytes shown: what the flow sends, the images it writes in boot mode or
    // the first image in application mode.
    std::uint64_t payloadBytes = 0;
    for (const PackageImage& image : images) {
        if (image.afterEnd) break;
        if (!bootMode) {
            payloadBytes = image.header.desLen;
            break;
        }
        if (image.target != ImageTarget::Other) payloadBytes += image.header.desLen;
    }
    ui.SetPackage(packagePath, payloadBytes);
    ui.SetBytesSource([&controller] { return controller.UpdateState.bytesDone; });
    Complain(io,
             FormatText("updating %s (%s mode, version %s) with %s", padPath.c_str(),
                        bootMode ? "boot" : "application",
                        cur_devVersion == kVersionUnknown ? "unknown"
                                                          : VersionWithBeta(cur_devVersion).c_str(),
                        parsed->positionals.front().c_str()));

    ui.SetUpdateRunning(true);
    controller.OnUpdateButton();
    while (!controller.WaitForWorker(1000)) {
    }
    ui.SetUpdateRunning(false);

    switch (ui.GetOutcome()) {
        case TerminalUi::Outcome::Upgraded:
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
    if (parsed->Has("--no-verify")) return kExitOk;

    // The pad restarts into its new firmware, possibly under other IDs and
    // another path: wait for it and ask for its version.
    Complain(io, FormatText("waiting for the pad to come back (%.0f s at most)",
                            std::chrono::duration<double>(waitBack).count()));
    const auto deadline = Clock::now() + waitBack;
    const auto present = [&controller](const std::string& path) {
        for (const SupportedInterface& entry : controller.m_Hid.ListSupportedInterfaces())
            if (entry.info.path == path) return true;
        return false;
    };
    if (bootMode) {
        const auto leaveDeadline = std::min(deadline, Clock::now() + kLeaveWait);
        while (present(padPath) && Clock::now() < leaveDeadline)
            std::this_thread::sleep_for(kBackPollInterval);
    }
    for (;;) {
        std::string candidate;
        for (const SupportedInterface& entry : controller.m_Hid.ListSupportedInterfaces()) {
            if (!entry.openable) continue;
            if (entry.info.path == padPath) {
                candidate = entry.info.path;
                break;
            }
            if (candidate.empty() && !otherPaths.contains(entry.info.path))
                candidate = entry.info.path;
        }
        if (!candidate.empty()) {
            controller.m_Hid.SetPathFilter(candidate);
            if (controller.m_Hid.FindSupportedDevice()) {
                controller.OnDeviceFound();
                const std::uint32_t version = cur_devVersion;
                if (version == packageVersion) {
                    Complain(io, "the pad is back at " + candidate + " with version " +
                                     VersionWithBeta(version));
                    return kExitOk;
                }
                if (version != kVersionUnknown) {
                    Complain(
                        io, FormatText("the pad came back at %s with version %s (0x%08x), not "
                                       "the package's %s (0x%08x)",
                                       candidate.c_str(), VersionWithBeta(version).c_str(), version,
                                       VersionWithBeta(packageVersion).c_str(), packageVersion));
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

}  // namespace korvex::cli
