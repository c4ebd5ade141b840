// One pad's flash: find it, check the package against its mode, say what is
// updated with what, and run the update on the controller's worker.

#include <cstdint>
#include <utility>

#include "PadCommands.h"
#include "support/LangStrings.h"
#include "support/Trace.h"
#include "support/VersionText.h"

namespace korvex::cli {

namespace {

constexpr unsigned kWorkerCheckMs = 100;

}  // namespace

PadFlash::PadFlash(const FlashPlan& plan, const CliIo& io, const InterruptWatch& interrupt, Say say,
                   FlashReport& report)
    : m_Plan(plan),
      m_Interrupt(interrupt),
      m_Say(std::move(say)),
      m_Report(report),
      m_Ui(io, plan.assumeYes),
      m_Controller(m_Link) {
    // Seen by the worker before each erase or write, not only once this
    // thread has noticed the signal.
    m_Controller.SetStopSource([&interrupt] { return interrupt.Signal() != 0; });
    // From the query to the check of the pad that comes back, across its
    // reset: no other program gets a word in between.
    m_Controller.KeepPadHeld();
}

bool PadFlash::Find(const std::string& pathFilter) {
    if (!StartController(m_Controller, pathFilter)) return false;
    m_PadPath = m_Controller.Pad().Hid.DevicePath();
    m_Protocol = &ProtocolOf(m_Controller.Pad());
    // Wrapped in place, not concatenated or assigned from a literal: GCC 12
    // reports a false -Wrestrict on both.
    std::string pad = PadJsonMembers(m_Controller);
    pad.insert(pad.begin(), '{');
    pad.push_back('}');
    m_Report.pad = std::move(pad);
    m_Report.versionBefore = m_Controller.Pad().devVersion;
    return true;
}

int PadFlash::StoppedBeforeTheUpdate(OutcomeStep step) {
    m_Report.result = MakeOutcome(OutcomeKind::Stopped, step, REASON_STOPPED_BEFORE_START);
    return InterruptedExit(m_Say, m_Interrupt.Signal(), OutcomeReason(*m_Report.result));
}

std::optional<int> PadFlash::Check() {
    // A stop during the version query: the query ends as it would, and the
    // flash ends here, before the package is looked at for this pad.
    if (m_Interrupt.Signal() != 0) return StoppedBeforeTheUpdate(OutcomeStep::Query);
    if (const std::optional<UpdateOutcome> held = HeldElsewhere(m_Controller)) {
        m_Report.result = held;
        m_Say(OutcomeReason(*held));
        return kExitNoPad;
    }
    if (const UpdateOutcome query = m_Controller.LastQueryOutcome();
        m_Protocol->infoRecord && !query.Succeeded()) {
        m_Report.result = query;
        m_Say(OutcomeReason(query));
        return kExitNoPad;
    }
    const PackageCheck fit = m_Controller.CheckPackageForPad(*m_Plan.package);
    if (fit.verdict != PackageVerdict::Usable) {
        m_Report.result = PackageCheckOutcome(fit, m_Plan.packagePath);
        m_Say(m_Plan.packageName + ": " + OutcomeReason(*m_Report.result) +
              FormatText(" (a pad in %s mode)", m_Protocol->name));
        return kExitPackageUnusable;
    }
    m_Fit = fit;
    m_Confirmation = TrimText(FormatConfirmation(fit, m_Controller.Pad().devVersion));
    return std::nullopt;
}

std::string PadFlash::Confirmation() {
    return m_Controller.Pad().Hid.CurrentDevice.Load().modeSwitchOnly ? std::string()
                                                                      : m_Confirmation;
}

void PadFlash::SetComeBack(const std::vector<SupportedInterface>& atStart, ClaimedPaths* claims,
                           std::size_t index) {
    m_Place = ComeBackPlace(atStart, m_PadPath);
    m_Claims = claims;
    m_Index = index;
}

void PadFlash::Announce() {
    // Bytes shown: what the flow sends.
    const std::uint64_t payloadBytes = m_Protocol->payloadBytes(*m_Plan.package);
    // The version the pad comes back with is the one written to its version
    // address; a package that writes the ATmcu alone leaves the pad's own.
    const std::uint32_t padVersion = m_Controller.Pad().devVersion;
    m_ExpectedVersion = m_Fit.writesMainVersion ? m_Fit.version : padVersion;
    m_ExpectedWhose = m_Fit.writesMainVersion ? "the package's" : "its own";
    m_Report.packageVersion = m_Fit.version;
    m_Ui.SetPayloadBytes(payloadBytes);
    m_Ui.SetBytesSource([this] { return m_Controller.Pad().UpdateState.bytesDone; });
    const std::string what =
        m_Fit.writesMainVersion
            ? m_Plan.packageName
            : FormatText(
                  "%s: only its ATmcu image is written, version %s; the pad's own "
                  "%s stays",
                  m_Plan.packageName.c_str(), VersionWithBeta(m_Fit.version).c_str(),
                  PadVersionText(padVersion).c_str());
    m_Say(FormatText("updating %s (%s mode, %s) with %s", m_PadPath.c_str(), m_Protocol->name,
                     PadVersionText(padVersion).c_str(), what.c_str()));
}

int PadFlash::Update() {
    if (m_Interrupt.Signal() != 0) return StoppedBeforeTheUpdate(OutcomeStep::None);
    m_Ui.SetUpdateRunning(true);
    m_Controller.ChoosePackage(m_Plan.package);
    m_Controller.OnUpdateButton();
    bool stopAsked = false;
    while (!m_Controller.WaitForWorker(kWorkerCheckMs)) {
        if (m_Interrupt.Signal() != 0 && !stopAsked) {
            // As the window's stop: the worker ends at its next look.
            stopAsked = true;
            m_Ui.Interrupt();
            m_Controller.Stop();
        }
    }
    m_Ui.SetUpdateRunning(false);
    const UpdateOutcome result = m_Controller.LastRunOutcome();
    // The stop answered the version question: nothing was sent that changes
    // the pad, whichever its mode.
    if (m_Interrupt.Signal() != 0 && result.kind == OutcomeKind::Cancelled)
        return StoppedBeforeTheUpdate(result.step);
    m_Report.result = result;
    m_Report.updateDone = result.kind == OutcomeKind::Upgraded;
    if (m_Interrupt.Signal() != 0 && result.kind != OutcomeKind::Upgraded)
        return InterruptedExit(
            m_Say, m_Interrupt.Signal(),
            *m_Protocol->afterStop == '\0'
                ? std::string("the update was stopped")
                : std::string("the update was stopped; ") + m_Protocol->afterStop);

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

}  // namespace korvex::cli
