// list and info, and what they share with flash: finding the pad and saying
// why none was found, through the same UpdateController as the window.

#include "PadCommands.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/LangStrings.h"
#include "support/Trace.h"
#include "support/VersionText.h"

namespace korvex::cli {

namespace {

// Values other than 1 and 2 read "Unknown"; the line that uses this prints the raw number beside
// it, so the value is still visible.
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

// The device is loaded once, so the IDs and the type printed come from the same snapshot. These
// four keys are the ones PadJsonMembers gives in JSON, and the two should change together.
void PrintPadIdentity(UpdateController& controller, const CliIo& io) {
    const SupportedDevice device = controller.Pad().Hid.CurrentDevice.Load();
    std::fprintf(io.out, "path=%s\ndevice=%04x:%04x\ndevice_type=%d\nmode=%s\n",
                 LineText(controller.Pad().Hid.DevicePath()).c_str(), device.vendorId,
                 device.productId, device.DeviceType, ProtocolOf(controller.Pad()).name);
}

}  // namespace

// Why this process may open no more files, or empty when it may.
std::string OpenFilesExhausted() {
#if defined(_WIN32)
    return {};
#else
    // Opening /dev/null needs a descriptor and little else, so it tests the limit directly. The
    // descriptor is closed straight away so that the probe does not use one up itself.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    // EMFILE is the limit of this process and ENFILE that of the whole system. Any other failure
    // says nothing about limits and counts as not exhausted.
    return errno == EMFILE || errno == ENFILE ? std::strerror(errno) : std::string();
#endif
}

// SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143. A signal other than SIGINT is named
// SIGTERM, so callers should pass one of these two.
int InterruptedExit(const Say& say, int signal, const std::string& what) {
    say(FormatText("interrupted (%s): %s", signal == SIGINT ? "SIGINT" : "SIGTERM", what.c_str()));
    return 128 + signal;
}

std::string PadVersionText(std::uint32_t versionWord) {
    // Both special words are handled before formatting. An unknown version would otherwise be
    // printed as if it were a real number, and an erased one would read "version no version",
    // since VersionWithBeta has its own words for it.
    if (versionWord == kVersionUnknown) return "version unknown";
    if (versionWord == kNoVersionWord) return "no version";
    return "version " + VersionWithBeta(versionWord);
}

// `row` must be a valid index into SUPPORTED_DEVICES, such as the row of a listed interface; it is
// not checked here.
const char* ModeOf(int row) {
    return ProtocolOps(SUPPORTED_DEVICES[static_cast<std::size_t>(row)].protocol).name;
}

UpdateOutcome CommandOutcome(OutcomeKind kind, OutcomeStep step, const std::string& words) {
    UpdateOutcome outcome = MakeOutcome(kind, step);
    outcome.detail = words;
    return outcome;
}

// Complains once for each interface that matches the filter but cannot be opened, then says that
// no pad was found. The outcome joins the same sentences in the other order: "no supported pad
// found; cannot open ...: ...".
int ReportNoPad(const std::vector<SupportedInterface>& interfaces, const std::string& pathFilter,
                const CliIo& io, std::optional<UpdateOutcome>* outcome) {
    bool permission = false;
    std::string unopened;
    for (const SupportedInterface& entry : interfaces) {
        // With a filter, trouble opening some other pad is left out, as it does not explain why
        // the requested path failed.
        if (entry.openable || (!pathFilter.empty() && entry.info.path != pathFilter)) continue;
        const std::string line = "cannot open " + entry.info.path + ": " + entry.openError;
        Complain(io, line);
        unopened += "; " + line;
        permission = permission || entry.openError.find(kUdevHintMarker) != std::string::npos;
    }
    // The udev advice is given once after the loop, however many interfaces were refused for lack
    // of permission.
    if (permission) Complain(io, kUdevFix);
    std::string none = pathFilter.empty() ? std::string("no supported pad found")
                                          : "no supported pad at " + pathFilter;
    // A listing needs files of its own (a folder, a socket, udev's): at the
    // limit on open files it finds nothing, and the limit is what to say.
    if (const std::string exhausted = OpenFilesExhausted(); !exhausted.empty())
        none += ", but none could be looked for: this process may open no more files (" +
                exhausted + "; ulimit -n)";
    Complain(io, none);
    if (outcome != nullptr)
        *outcome = CommandOutcome(OutcomeKind::Failed, OutcomeStep::None, none + unopened);
    return kExitNoPad;
}

bool StartController(UpdateController& controller, const std::string& pathFilter) {
    // The filter has to be set before OnInitDialog, which does the search and the version query;
    // set later, it could not restrict which pad is asked.
    controller.SetPathFilter(pathFilter);
    controller.OnInitDialog();
    return controller.Pad().Hid.m_bDetected != 0;
}

// Useful only after StartController has run, since it reads what that start recorded about the
// pad.
std::optional<UpdateOutcome> HeldElsewhere(const UpdateController& controller) {
    if (!controller.Pad().Hid.HeldBy()) return std::nullopt;
    return ChannelNotOpened(controller.Pad().Hid, {});
}

// Lists the interfaces without starting an UpdateController, so no version query is made here.
// Interfaces that cannot be opened are listed with the reason and still count as found, so the
// exit status is kExitNoPad only when the list is empty.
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
            // The first entry is recognised by its address, which decides the separating comma;
            // this works because the loop takes entries by reference. "openError" is null for an
            // openable interface and a quoted string otherwise.
            document += FormatText(
                "%s{\"row\":%d,\"device\":\"%04x:%04x\",\"deviceType\":%d,\"mode\":\"%s\","
                "\"path\":%s,\"openable\":%s,\"openError\":%s}",
                &entry == interfaces.data() ? "" : ",", entry.row, row.vendorId, row.productId,
                row.DeviceType, ModeOf(entry.row), JsonString(entry.info.path).c_str(),
                entry.openable ? "true" : "false",
                entry.openable ? "null" : JsonString(entry.openError).c_str());
        } else {
            std::fprintf(
                io.out, "%d\t%04x:%04x\t%d\t%s\t%s\t%s\n", entry.row, row.vendorId, row.productId,
                row.DeviceType, ModeOf(entry.row), LineText(entry.info.path).c_str(),
                entry.openable ? "ok" : LineText("cannot open: " + entry.openError).c_str());
        }
        permission = permission || (!entry.openable &&
                                    entry.openError.find(kUdevHintMarker) != std::string::npos);
    }
    // The document is printed before the empty case is handled, so --json gives a valid
    // {"interfaces":[]} even when the command goes on to report that no pad was found.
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

    // The order of these three matters: each is built on the one before it, and destruction runs
    // in reverse, so the controller is gone before the link and the terminal it refers to.
    TerminalUi ui(io, false);
    FrontEndLink link(ui);
    UpdateController controller(link);
    if (!StartController(controller, pathFilter))
        return ReportNoPad(controller.ListSupportedInterfaces(), pathFilter, io);
    // Nothing was asked of it: its identity would be all there is to print.
    if (const std::optional<UpdateOutcome> held = HeldElsewhere(controller)) {
        Complain(io, OutcomeReason(*held));
        return kExitNoPad;
    }
    // The plain form shows the identity before the checks below, so it is there even if the
    // version cannot be had. The JSON form prints nothing until all checks have passed, so a
    // failure leaves no partial object.
    if (!json) PrintPadIdentity(controller, io);

    // Tested before the version checks, because such a pad has no version to report and would
    // otherwise be described as having failed to give one.
    if (controller.Pad().Hid.FramedDevice().modeSwitchOnly) {
        Complain(io,
                 "this pad only takes the request to switch to boot mode (sent); it reports "
                 "no version");
        return kExitNoPad;
    }
    const PadProtocolOps& protocol = ProtocolOf(controller.Pad());
    // The outcome of the query is judged only for protocols with an information record. For the
    // others, the version test below decides.
    if (const UpdateOutcome query = controller.LastQueryOutcome();
        protocol.infoRecord && !query.Succeeded()) {
        Complain(io, OutcomeReason(query));
        return kExitNoPad;
    }
    if (controller.Pad().devVersion == kVersionUnknown) {
        Complain(io, "the pad did not report its version");
        return kExitNoPad;
    }
    // devVersion is read with load() because an atomic object cannot be passed through printf's
    // variable arguments. "record" is null for a protocol without one, so the key is always
    // present.
    if (json) {
        std::fprintf(io.out,
                     "{%s,\"title\":%s,\"deviceVersion\":%u,\"version\":%s,\"record\":%s}\n",
                     PadJsonMembers(controller).c_str(), JsonString(ui.LastTitle()).c_str(),
                     controller.Pad().devVersion.load(),
                     JsonString(VersionWithBeta(controller.Pad().devVersion)).c_str(),
                     protocol.infoRecord ? RecordJson(controller.Pad().Info).c_str() : "null");
        return kExitOk;
    }
    std::fprintf(io.out, "title=%s\ndevice_version=0x%08x\n", LineText(ui.LastTitle()).c_str(),
                 controller.Pad().devVersion.load());
    // Without an information record in the protocol, Info holds nothing from this pad that could
    // be printed.
    if (protocol.infoRecord)
        for (const std::string& line : DeviceInfoLines(controller.Pad().Info))
            std::fprintf(io.out, "%s\n", line.c_str());
    return kExitOk;
}

}  // namespace korvex::cli
