// The first step of every update: pick a package, show its version beside the
// pad's, and let the user confirm.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "support/LangStrings.h"
#include "support/Trace.h"
#include "support/VersionText.h"
#include "update/Flows.h"
#include "update/PadProtocolOps.h"

namespace {

std::string WorkingDirectory() {
    std::array<char, 256> buffer{};
    return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data())
                                                             : std::string();
}

// The file dialog in the folder the program runs in; false when cancelled.
bool ChooseFileOf(FrontEndLink& link, const std::string& filter, std::string& chosen) {
    std::optional<std::string> path = link.Ask(FileRequest{filter, WorkingDirectory()});
    if (!path) return false;
    chosen = std::move(*path);
    return true;
}

}  // namespace

std::string FormatVersionPrompt(std::uint32_t packageVersion, std::uint32_t deviceVersion) {
    return FormatText(
        "%s %s %s %s\n", LoadLangString(TXT_FW).c_str(), FormatVersionWord(packageVersion).c_str(),
        LoadLangString(TXT_CURRENT_IS).c_str(), FormatVersionWord(deviceVersion).c_str());
}

std::string FormatConfirmation(const PackageCheck& fit, std::uint32_t deviceVersion) {
    if (fit.writesMainVersion) return FormatVersionPrompt(fit.version, deviceVersion);
    return FormatText("ATmcu %s %s\n%s %s\n", LoadLangString(TXT_FW).c_str(),
                      FormatVersionWord(fit.version).c_str(),
                      LoadLangString(TXT_ATMCU_ONLY).c_str(),
                      FormatVersionWord(deviceVersion).c_str());
}

PackageCheck CheckPackageForPad(const PadContext& pad, const Package& package) {
    return ProtocolOf(pad).check(pad, package);
}

UpdateOutcome PackageCheckOutcome(const PackageCheck& check, const std::string& path) {
    if (check.verdict == PackageVerdict::Usable)
        return MakeOutcome(OutcomeKind::Accepted, OutcomeStep::Check);
    // A version word that reads as none has a sentence of its own in both
    // languages; the other refusals keep the package layer's words after theirs.
    const bool noVersion = check.verdict == PackageVerdict::NoVersion;
    UpdateOutcome refused =
        MakeOutcome(OutcomeKind::Refused, OutcomeStep::Check,
                    noVersion ? REASON_PACKAGE_NO_VERSION : REASON_PACKAGE_REFUSED);
    refused.file = path;
    refused.detail = noVersion ? check.detail : PackageCheckText(check);
    // No bytesTotal: a refused package's check leaves its payload total at 0,
    // which is no count of the package.
    return refused;
}

namespace {

// A package refused before the question is said at once, in the window too:
// the user chose it and would otherwise see nothing happen.
UpdateOutcome RefuseChoice(FlowContext& flow, UpdateOutcome refused) {
    const std::string reason = OutcomeReason(refused);
    TRACE_DLG("%s: %s\n", flow.packagePath.c_str(), reason.c_str());
    flow.link.ShowMessage(LoadLangString(TXT_UPDATE_FAILED) + "\n" + reason + "\n",
                          LoadLangString(TXT_TITLE), MessageKind::Notice);
    return refused;
}

}  // namespace

UpdateOutcome ChooseFirmwarePackage(FlowContext& flow) {
    PadContext& pad = flow.pad;
    const UpdateOutcome cancelled =
        MakeOutcome(OutcomeKind::Cancelled, OutcomeStep::Choose, REASON_CANCELLED);
    // Read once, here: whatever happens to the file from now on, the run
    // writes what the user is asked about.
    PackagePtr package = flow.chosenPackage;
    if (package) {
        flow.packagePath = package->Name();
    } else {
        const std::string filter = LoadLangString(TXT_FILE_TYPE) + "(*.dat)|*.dat||";
        std::string chosen;
        if (!ChooseFileOf(flow.link, filter, chosen)) return cancelled;
        flow.packagePath = chosen;
        PackageRead read = ReadPackageFile(chosen);
        if (!read.package) {
            if (read.refusal.verdict != PackageVerdict::CannotOpen)
                return RefuseChoice(flow, PackageCheckOutcome(read.refusal, chosen));
            UpdateOutcome unreadable =
                MakeOutcome(OutcomeKind::Refused, OutcomeStep::Check, REASON_PACKAGE_UNREADABLE);
            unreadable.file = chosen;
            unreadable.numbers.fileOffset = 0;
            unreadable.detail = read.refusal.detail;
            return RefuseChoice(flow, std::move(unreadable));
        }
        package = std::move(read.package);
    }
    const std::string& packagePath = flow.packagePath;
    // A file too short to hold one header can carry no image: refuse it before
    // the prompt, whichever protocol the pad speaks.
    if (package->Images().empty()) {
        UpdateOutcome refused =
            MakeOutcome(OutcomeKind::Refused, OutcomeStep::Check, REASON_PACKAGE_REFUSED);
        refused.file = packagePath;
        refused.detail = FormatText("%llu bytes, shorter than one image header (%zu)",
                                    static_cast<unsigned long long>(package->Length()),
                                    FirmwareImageHeader::kSize);
        return RefuseChoice(flow, std::move(refused));
    }
    const FirmwareImageHeader& firstHeader = package->Images().front().header;

    pad.UpdateState.version = firstHeader.version;
    pad.UpdateState.desAddress = firstHeader.desAddress;
    pad.UpdateState.desLen = firstHeader.desLen;
    pad.UpdateState.bytesDone = 0;

    // Refused before the user is asked: confirming could only write the wrong thing.
    const PackageCheck fit = CheckPackageForPad(pad, *package);
    if (fit.verdict != PackageVerdict::Usable)
        return RefuseChoice(flow, PackageCheckOutcome(fit, packagePath));
    // The pad reports its main MCU's version, so that is the one to compare with.
    const std::string prompt = FormatConfirmation(fit, pad.devVersion.load());
    if (flow.link.ShowMessage(prompt, LoadLangString(TXT_TITLE), MessageKind::VersionQuestion) !=
        UserAnswer::Ok) {
        DebugOutput("MessageBox == IDCANCEL\n");
        return cancelled;
    }
    // A stop asked while the user chose or confirmed (a window closed over the
    // question): in application mode the description below starts the pad's
    // erase.
    if (flow.StopRequested())
        return MakeOutcome(OutcomeKind::Stopped, OutcomeStep::Choose, REASON_STOPPED);
    // In application mode the run announces the image to the pad next.
    pad.Hid.SetReadTimeout(10);
    flow.package = std::move(package);
    return MakeOutcome(OutcomeKind::Accepted, OutcomeStep::Choose);
}
