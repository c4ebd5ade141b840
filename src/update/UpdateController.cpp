#include "update/UpdateController.h"

#include <chrono>
#include <system_error>

#include "appmode/AppFrames.h"
#include "boot/BootPacket.h"
#include "boot/DeviceInfo.h"
#include "support/Clock.h"
#include "support/LangStrings.h"
#include "support/Trace.h"

UpdateController::UpdateController(UpdateUi& ui) : m_Ui(ui) {
    InitLogSwitch();
}

UpdateController::UpdateController(UpdateUi& ui, std::unique_ptr<HidBackend> backend)
    : m_Pad(std::move(backend)), m_Ui(ui) {
    InitLogSwitch();
}

UpdateController::UpdateController(FrontEndLink& link)
    : UpdateController(static_cast<UpdateUi&>(link)) {
    m_Link = &link;
    link.SetTimerHandler([this](unsigned id) { OnTimer(id); });
}

UpdateController::~UpdateController() {
    if (m_Link != nullptr) m_Link->SetTimerHandler(nullptr);
    ShutdownWorker();
    CancelQuery();
    if (m_QueryThread.joinable()) m_QueryThread.join();
    m_PackageFile.Close();
}

void UpdateController::OnInitDialog() {
    m_Pad.UpdateState = UpdateStateRecord{};
    m_FirstHeader = FirmwareImageHeader{};
    m_Pad.UpdateIdle = UpdateRun::Idle;
    m_Pad.Hid.m_hNotifyWnd = this;
    m_Pad.devVersion = kVersionUnknown;
    m_Pad.InfoFromThisPad = false;
    if (m_Pad.Hid.FindSupportedDevice()) {
        if (m_Pad.Hid.FramedDevice().modeSwitchOnly) {
            // Sent the mode switch only; the button stays as the window made it.
            SendModeSwitch(m_Pad.Hid);
        } else {
            if (m_BackgroundQueries) {
                // The window shows the plain title at once; the end of the
                // query finishes the start.
                m_Ui.SetTitle(LoadLangString(TXT_TITLE));
                StartQuery(true);
                return;
            }
            m_Ui.EnableUpdateButton(true);
            OnDeviceFound();
        }
    } else {
        m_Ui.EnableUpdateButton(false);
    }
    FinishStart();
}

void UpdateController::FinishStart() {
    m_Pad.AppTransferState = AppTransferPhase::Idle;
    // Also replaces an application-mode version title that the start's query
    // set: only the boot-mode device information keeps its title.
    if (!m_VersionShown) m_Ui.SetTitle(LoadLangString(TXT_TITLE));
}

bool UpdateController::OnDeviceFound() {
    m_Pad.devVersion = kVersionUnknown;
    m_Pad.InfoFromThisPad = false;
    std::string openError;
    if (!m_Pad.Hid.OpenChannel(&openError)) {
        // Nothing can be asked of a pad whose channel does not open, nor updated.
        TRACE_DLG("cannot open the channel of %s\n", m_Pad.Hid.DevicePath().c_str());
        m_Ui.EnableUpdateButton(false);
        UpdateOutcome notOpened =
            MakeOutcome(OutcomeKind::Failed, OutcomeStep::Open, REASON_NOT_OPENED);
        notOpened.detail = openError;
        SetQueryOutcome(notOpened);
        return false;
    }
    if (m_Pad.Hid.BootMode) {
        const UpdateOutcome info = ReadBootDeviceInfo();
        SetQueryOutcome(info);
        return info.Succeeded();
    }
    // A pad that did not tell its version stays usable: the update asks it again.
    SetQueryOutcome(QueryAppVersion());
    return true;
}

UpdateOutcome UpdateController::LastRunOutcome() const {
    std::lock_guard lock(m_OutcomeMutex);
    return m_LastRunOutcome;
}

UpdateOutcome UpdateController::LastQueryOutcome() const {
    std::lock_guard lock(m_OutcomeMutex);
    return m_LastQueryOutcome;
}

void UpdateController::SetQueryOutcome(const UpdateOutcome& outcome) {
    std::lock_guard lock(m_OutcomeMutex);
    m_LastQueryOutcome = outcome;
}

void UpdateController::PublishRunOutcome(const UpdateOutcome& outcome) {
    // The log is read by whoever supports the user, in English whatever the
    // interface language.
    const std::string reason = OutcomeReason(outcome, kLangEnglishUs);
    // A run that did what it was for has logged its steps already.
    if (!outcome.Succeeded())
        LogLine("Update %s at %s%s%s\n", OutcomeKindName(outcome.kind),
                OutcomeStepName(outcome.step), reason.empty() ? "" : ": ", reason.c_str());
    TRACE_DLG("update %s at %s: %s\n", OutcomeKindName(outcome.kind), OutcomeStepName(outcome.step),
              reason.c_str());
    std::lock_guard lock(m_OutcomeMutex);
    m_LastRunOutcome = outcome;
}

void UpdateController::StartQuery(bool atStart) {
    if (m_QueryStop) return;                             // the window is closing
    if (m_QueryThread.joinable()) m_QueryThread.join();  // its end has been handled
    m_QueryRunning = true;
    m_QueryThreadActive = true;
    m_Ui.EnableUpdateButton(false);
    try {
        m_QueryThread = std::thread([this, atStart] {
            const bool usable = OnDeviceFound();
            m_Ui.Post([this, atStart, usable] { OnQueryEnded(atStart, usable); });
            {
                std::lock_guard lock(m_WorkerMutex);
                m_QueryThreadActive = false;
            }
            m_WorkerEnded.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread: the pad stays as detected, without a version.
        m_QueryThreadActive = false;
        OnQueryEnded(atStart, true);
    }
}

void UpdateController::OnQueryEnded(bool atStart, bool usable) {
    if (m_QueryThread.joinable()) m_QueryThread.join();
    m_QueryRunning = false;
    if (m_QueryStop) return;  // the window is closing
    m_Ui.EnableUpdateButton(usable);
    if (atStart) FinishStart();
    // An arrival among them starts the next query; the rest wait for that one.
    while (!m_DeferredChanges.empty() && !m_QueryRunning) {
        const std::uint32_t eventType = m_DeferredChanges.front();
        m_DeferredChanges.pop_front();
        OnDeviceChange(eventType);
    }
}

void UpdateController::CancelQuery() {
    m_QueryStop = true;
    m_DeferredChanges.clear();
}

void UpdateController::OnUpdateButton() {
    // One exchange on the channel at a time: while a worker or a query runs,
    // the button (which a device change may have enabled) starts nothing.
    if (m_WorkerRunning || m_QueryRunning) return;
    // A stop asked before the click (an interrupt during the version query, a
    // window closed meanwhile) is not undone by it: UpdateIdle = 0 below would.
    if (FrontEndStopped()) {
        PublishRunOutcome(MakeOutcome(OutcomeKind::Stopped, OutcomeStep::None, REASON_STOPPED));
        return;
    }
    m_Ui.ShowDoneText(false);
    std::string openError;
    if (!m_Pad.Hid.OpenChannel(&openError)) {
        // The press must not pass in silence: the user hears why nothing starts.
        UpdateOutcome notOpened =
            MakeOutcome(OutcomeKind::Failed, OutcomeStep::Open, REASON_NOT_OPENED);
        notOpened.detail = openError;
        PublishRunOutcome(notOpened);
        m_Ui.ShowMessage(LoadLangString(TXT_UPDATE_FAILED) + "\n" + OutcomeReason(notOpened) + "\n",
                         LoadLangString(TXT_TITLE), MessageButtons::Ok);
        return;
    }
    m_Pad.UpdateIdle = UpdateRun::Running;
    m_Ui.EnableUpdateButton(false);
    m_Ui.SetProgress(0);
    StartWorker(m_Pad.Hid.BootMode != 0);
}

void UpdateController::StartWorker(bool bootMode) {
    if (m_hUpdateThread.joinable()) m_hUpdateThread.join();  // the last worker has ended
    m_WorkerRunning = true;
    ++m_RunsStarted;
    try {
        m_hUpdateThread = std::thread([this, bootMode] {
            // The boot-mode pauses wake on time instead of up to 50 µs late.
            const PreciseTimers precise;
            PublishRunOutcome(bootMode ? RunBootModeUpdate() : Usb_UpdateThread());
            // However the run ended, none runs now: a close asks nothing, the
            // next click starts afresh.
            m_Pad.UpdateIdle = UpdateRun::Idle;
            {
                std::lock_guard lock(m_WorkerMutex);
                m_WorkerRunning = false;
            }
            m_WorkerEnded.notify_all();
            m_Ui.PostToUiThread([this] { OnWorkerEnded(); });
        });
    } catch (const std::system_error&) {
        // No worker, so no run: idle again, the button following the pad.
        UpdateOutcome noThread = MakeOutcome(OutcomeKind::Failed, OutcomeStep::None);
        noThread.detail = "the update's thread could not be started";
        PublishRunOutcome(noThread);
        m_WorkerRunning = false;
        m_Pad.UpdateIdle = UpdateRun::Idle;
        RefreshUpdateButton();
    }
}

void UpdateController::OnDeviceChange(std::uint32_t eventType) {
    // The query owns the channel and the detected pad until it ends: a detection
    // now could change the framing under it.
    if (m_QueryRunning) {
        TRACE_DLG("device change 0x%x waits for the version query\n", eventType);
        m_DeferredChanges.push_back(eventType);
        return;
    }
    // While a worker runs, the detection only decides the button: a new pad that
    // comes first in the table would otherwise change the framing and the
    // protocol of the channel under the worker's feet.
    const auto detect = [this] {
        m_Pad.InfoFromThisPad = false;
        return m_WorkerRunning ? m_Pad.Hid.SupportedDevicePresent()
                               : m_Pad.Hid.FindSupportedDevice();
    };
    switch (eventType) {
        case DBT_DEVNODES_CHANGED:
            if (detect()) {
                m_Ui.EnableUpdateButton(true);
            } else {
                m_Ui.EnableUpdateButton(false);
                m_Ui.SetTitle(LoadLangString(TXT_TITLE));
            }
            break;
        case DBT_DEVICEARRIVAL:
            if (detect()) {
                m_Ui.EnableUpdateButton(true);
                // The worker owns the channel until it ends: no reopen, no query.
                if (m_WorkerRunning) break;
                if (m_BackgroundQueries)
                    StartQuery(false);
                else
                    OnDeviceFound();
            }
            break;
        case DBT_DEVICEREMOVECOMPLETE:
            if (!detect()) {
                m_Ui.EnableUpdateButton(false);
                DebugOutput("%s", LoadLangString(TXT_TITLE).c_str());
                m_Ui.SetTitle(LoadLangString(TXT_TITLE));
            }
            break;
        default:
            break;
    }
}

void UpdateController::WatchHotplug(HotplugMonitor& monitor) {
    m_Ui.WatchDescriptor(monitor.Fd(), [&monitor] { monitor.Dispatch(); });
}

void UpdateController::OnTimer(unsigned id) {
    TRACE_DLG("nIDEvent=%d\n", static_cast<int>(id));
    if (id == kAppTransferTimer && SendModeSwitch(m_Pad.Hid)) m_Ui.KillTimer(kAppTransferTimer);
}

void UpdateController::RefreshUpdateButton() {
    m_Pad.InfoFromThisPad = false;
    m_Ui.EnableUpdateButton(m_Pad.Hid.FindSupportedDevice() != 0);
}

void UpdateController::OnWorkerEnded() {
    // A new run or a query may have started before this came round; it owns
    // the channel and looks at the pad itself.
    if (m_WorkerRunning || m_QueryRunning) return;
    if (!m_Pad.Hid.FindSupportedDevice()) {
        m_Ui.EnableUpdateButton(false);
        return;
    }
    m_Ui.EnableUpdateButton(true);
    // A pad that only takes the mode switch gets no version query at start either.
    if (m_Pad.Hid.FramedDevice().modeSwitchOnly) return;
    if (m_BackgroundQueries)
        StartQuery(false);
    else
        OnDeviceFound();
}

void UpdateController::StopTransfer() {
    m_PackageFile.Close();
    m_Pad.AppTransferState = AppTransferPhase::Idle;
    m_Ui.KillTimer(kAppTransferTimer);
    m_Pad.UpdateIdle = UpdateRun::Idle;
}

void UpdateController::ReportTransferFailure(UpdateOutcome outcome) {
    StopTransfer();
    const std::string reason = OutcomeReason(outcome);
    TRACE_DLG("update failed: %s\n", reason.c_str());
    if (!m_AppRunOutcome) m_AppRunOutcome = std::move(outcome);
    m_Ui.ShowMessage(LoadLangString(TXT_UPDATE_FAILED) + "\n" + reason + "\n",
                     LoadLangString(TXT_TITLE), MessageButtons::Ok);
    if (m_Pad.Hid.m_bDetected) m_Ui.EnableUpdateButton(true);
}

bool UpdateController::OnCloseRequest() {
    if (m_Pad.UpdateIdle == UpdateRun::Running) {
        const std::string question = "\n   " + LoadLangString(TXT_STOP_QUESTION) + "   \n";
        if (m_Ui.ShowMessage(question, LoadLangString(TXT_WARNING), MessageButtons::OkCancel) !=
            UserAnswer::Ok)
            return false;
        m_Pad.UpdateIdle = UpdateRun::Idle;
        WaitForWorker(1000);
    }
    return true;
}

bool UpdateController::StopRequested() const {
    return m_Pad.UpdateIdle.load() == UpdateRun::Idle || FrontEndStopped();
}

bool UpdateController::WaitForWorker(unsigned timeoutMs) {
    std::unique_lock lock(m_WorkerMutex);
    return m_WorkerEnded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return !m_WorkerRunning.load(); });
}

bool UpdateController::WaitForThreads(unsigned timeoutMs) {
    std::unique_lock lock(m_WorkerMutex);
    return m_WorkerEnded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return !m_WorkerRunning.load() && !m_QueryThreadActive.load();
    });
}

void UpdateController::ShutdownWorker() {
    if (m_WorkerRunning) m_Pad.UpdateIdle = UpdateRun::Idle;
    if (m_hUpdateThread.joinable()) m_hUpdateThread.join();
}
