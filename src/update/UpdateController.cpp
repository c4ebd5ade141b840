#include "update/UpdateController.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "appmode/AppFrames.h"
#include "boot/BootPacket.h"
#include "boot/DeviceInfo.h"
#include "support/Clock.h"
#include "support/LangStrings.h"
#include "support/Trace.h"

namespace {

// Where the platform gives no descriptor to watch, how often the monitor's
// events are looked for.
constexpr auto kHotplugPollPeriod = std::chrono::milliseconds(100);
// How often a window whose pad another program holds looks whether it is free.
constexpr auto kHoldPollPeriod = std::chrono::milliseconds(250);

}  // namespace

UpdateController::UpdateController(FrontEndLink& link) : m_Link(link) {
    InitLogSwitch();
}

UpdateController::UpdateController(FrontEndLink& link, std::unique_ptr<HidBackend> backend)
    : m_Link(link), m_Pad(std::move(backend)) {
    InitLogSwitch();
}

UpdateController::~UpdateController() {
    // First the watches: nothing new is posted for a controller that goes.
    m_HotplugWatch.reset();
    m_HotplugPoll.reset();
    m_HoldWatch.Stop();
    ShutdownWorker();
    CancelQuery();
    if (m_QueryThread.joinable()) m_QueryThread.join();
    m_Flow.modeSwitchTimer.Stop();
}

void UpdateController::OnInitDialog() {
    m_Pad.UpdateState = UpdateStateRecord{};
    m_Pad.UpdateIdle = UpdateRun::Idle;
    WatchDeviceChanges();
    m_Pad.devVersion = kVersionUnknown;
    m_Pad.InfoFromThisPad = false;
    if (m_Pad.Hid.FindSupportedDevice()) {
        if (m_Pad.Hid.FramedDevice().modeSwitchOnly) {
            // Sent the mode switch only; the button stays as the dialog's
            // template makes it, enabled.
            SendModeSwitch(m_Pad.Hid);
            m_Pad.Hid.EndExchange();
            m_Link.EnableUpdateButton(true);
        } else {
            if (m_BackgroundQueries) {
                // The window shows the plain title at once; the end of the
                // query finishes the start.
                m_Link.SetTitle(LoadLangString(TXT_TITLE));
                StartQuery(true);
                return;
            }
            m_Link.EnableUpdateButton(true);
            OnDeviceFound();
            FollowHold();
        }
    } else {
        m_Link.EnableUpdateButton(false);
    }
    FinishStart();
}

void UpdateController::FinishStart() {
    // Also replaces an application-mode version title that the start's query
    // set: only the boot-mode device information keeps its title.
    if (!m_Flow.versionShown) m_Link.SetTitle(LoadLangString(TXT_TITLE));
}

bool UpdateController::OnDeviceFound() {
    PadQuery::Result found = PadQuery(m_Flow).Run();
    // The query was the whole exchange: others may have the pad until the next.
    m_Pad.Hid.EndExchange();
    SetQueryOutcome(found.outcome);
    return found.usable;
}

UpdateOutcome UpdateController::QueryPad() {
    OnDeviceFound();
    return LastQueryOutcome();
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
    if (m_Flow.queryStop) return;                        // the window is closing
    if (m_QueryThread.joinable()) m_QueryThread.join();  // its end has been handled
    m_QueryRunning = true;
    m_QueryThreadActive = true;
    m_Link.EnableUpdateButton(false);
    try {
        m_QueryThread = std::thread([this, atStart] {
            const bool usable = OnDeviceFound();
            m_Link.Post([this, atStart, usable] { OnQueryEnded(atStart, usable); });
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
    if (m_Flow.queryStop) return;  // the window is closing
    m_Link.EnableUpdateButton(usable);
    FollowHold();
    if (atStart) FinishStart();
    // An arrival among them starts the next query; the rest wait for that one.
    while (!m_DeferredChanges.empty() && !m_QueryRunning) {
        const std::uint32_t eventType = m_DeferredChanges.front();
        m_DeferredChanges.pop_front();
        OnDeviceChange(eventType);
    }
}

void UpdateController::CancelQuery() {
    m_Flow.queryStop = true;
    m_DeferredChanges.clear();
    m_HoldWatch.Stop();
}

void UpdateController::FollowHold() {
    const UpdateOutcome query = LastQueryOutcome();
    if (PadInUse(query))
        ShowHeldElsewhere(query);
    else if (m_HeldElsewhere)
        ClearHeldElsewhere();
}

void UpdateController::ShowHeldElsewhere(const UpdateOutcome& refused) {
    m_HeldElsewhere = true;
    const std::string words = OutcomeReason(refused);
    m_Link.Publish([&words](ViewState& state) { state.notice = words; });
    m_Link.EnableUpdateButton(false);
    // No hot-plug event says when another program lets go: the pad is looked
    // at until then. Without an interface thread nobody would take the news.
    if (!m_Link.HasInterfaceThread() || m_Flow.queryStop) return;
    m_HoldWatch.Start(kHoldPollPeriod, [this] {
        if (m_Pad.Hid.PlaceHeldElsewhere()) return;
        m_HoldWatch.Stop();
        m_Link.Post([this] {
            if (!m_HeldElsewhere) return;
            ClearHeldElsewhere();
            // The steps that follow a run's end: find the pad and query it.
            OnWorkerEnded();
        });
    });
}

void UpdateController::ClearHeldElsewhere() {
    m_HeldElsewhere = false;
    m_HoldWatch.Stop();
    m_Link.Publish([](ViewState& state) { state.notice.clear(); });
}

void UpdateController::OnUpdateButton() {
    // One exchange on the channel at a time: while a worker or a query runs,
    // the button (which a device change may have enabled) starts nothing.
    if (m_WorkerRunning || m_QueryRunning) return;
    // A stop asked before the click (an interrupt during the version query, a
    // window closed meanwhile) is not undone by it: UpdateIdle = 0 below would.
    if (m_Flow.frontEndStopped && m_Flow.frontEndStopped()) {
        PublishRunOutcome(MakeOutcome(OutcomeKind::Stopped, OutcomeStep::None, REASON_STOPPED));
        return;
    }
    m_Link.ShowDoneText(false);
    std::string openError;
    if (!m_Pad.Hid.OpenChannel(&openError)) {
        const UpdateOutcome notOpened = ChannelNotOpened(m_Pad.Hid, openError);
        PublishRunOutcome(notOpened);
        // Another program took the pad since the query: said beside the
        // instructions, as after a query, and tried again once it is free.
        if (PadInUse(notOpened)) {
            ShowHeldElsewhere(notOpened);
            return;
        }
        // The press must not pass in silence: the user hears why nothing starts.
        m_Link.ShowMessage(
            LoadLangString(TXT_UPDATE_FAILED) + "\n" + OutcomeReason(notOpened) + "\n",
            LoadLangString(TXT_TITLE), MessageKind::Notice);
        return;
    }
    m_Pad.UpdateIdle = UpdateRun::Running;
    m_Link.EnableUpdateButton(false);
    m_Link.SetProgress(0);
    StartWorker(ProtocolOf(m_Pad));
}

void UpdateController::StartWorker(const PadProtocolOps& protocol) {
    if (m_hUpdateThread.joinable()) m_hUpdateThread.join();  // the last worker has ended
    m_WorkerRunning = true;
    ++m_RunsStarted;
    if (m_InlineRuns) {
        RunWorker(protocol);
        return;
    }
    try {
        m_hUpdateThread = std::thread([this, &protocol] { RunWorker(protocol); });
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

void UpdateController::RunWorker(const PadProtocolOps& protocol) {
    // The boot-mode pauses wake on time instead of up to 50 µs late.
    const PreciseTimers precise;
    const UpdateOutcome outcome = protocol.run(m_Flow);
    m_Pad.Hid.EndExchange();
    // However it ended, the button follows the pad again.
    RefreshUpdateButton();
    PublishRunOutcome(outcome);
    // However the run ended, none runs now: a close asks nothing, the next
    // click starts afresh.
    m_Pad.UpdateIdle = UpdateRun::Idle;
    {
        std::lock_guard lock(m_WorkerMutex);
        m_WorkerRunning = false;
    }
    m_WorkerEnded.notify_all();
    // A front end without an interface thread looks at the pad itself when it
    // needs to.
    if (m_Link.HasInterfaceThread()) m_Link.Post([this] { OnWorkerEnded(); });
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
                m_Link.EnableUpdateButton(!m_HeldElsewhere);
            } else {
                if (m_HeldElsewhere) ClearHeldElsewhere();
                m_Link.EnableUpdateButton(false);
                m_Link.SetTitle(LoadLangString(TXT_TITLE));
            }
            break;
        case DBT_DEVICEARRIVAL:
            if (detect()) {
                m_Link.EnableUpdateButton(true);
                // The worker owns the channel until it ends: no reopen, no query.
                if (m_WorkerRunning) break;
                if (m_BackgroundQueries) {
                    StartQuery(false);
                } else {
                    OnDeviceFound();
                    FollowHold();
                }
            }
            break;
        case DBT_DEVICEREMOVECOMPLETE:
            if (!detect()) {
                // No pad, so no holder of it to wait for.
                if (m_HeldElsewhere) ClearHeldElsewhere();
                m_Link.EnableUpdateButton(false);
                DebugOutput("%s", LoadLangString(TXT_TITLE).c_str());
                m_Link.SetTitle(LoadLangString(TXT_TITLE));
            }
            break;
        default:
            break;
    }
}

void UpdateController::WatchDeviceChanges() {
    if (!m_Pad.Hid.RegisterHidNotification()) return;
    // Without an interface thread nobody would take the events in turn with
    // the rest: the front end takes them itself (TakeDeviceEvents).
    if (m_HotplugWatch || m_HotplugPoll || !m_Link.HasInterfaceThread()) return;
    const int fd = m_Pad.Hid.DeviceNotifications()->Fd();
    if (fd >= 0) {
        m_HotplugWatch = std::make_unique<DescriptorWatch>(fd, [this] { QueueDeviceEvents(); });
    } else {
        m_HotplugPoll = std::make_unique<PeriodicThread>();
        m_HotplugPoll->Start(kHotplugPollPeriod, [this] { QueueDeviceEvents(); });
    }
}

void UpdateController::QueueDeviceEvents() {
    std::vector<std::uint32_t> events = m_Pad.Hid.DeviceNotifications()->TakeEvents();
    if (events.empty()) return;
    {
        std::lock_guard lock(m_EventMutex);
        m_PendingEvents.insert(m_PendingEvents.end(), events.begin(), events.end());
        if (m_EventsPosted) return;
        m_EventsPosted = true;
    }
    m_Link.Post([this] { TakeDeviceEvents(); });
}

void UpdateController::TakeDeviceEvents() {
    // Without a watch the monitor is read here, on the front end's own thread.
    if (!m_HotplugWatch && !m_HotplugPoll) {
        if (HotplugMonitor* monitor = m_Pad.Hid.DeviceNotifications()) {
            const std::vector<std::uint32_t> events = monitor->TakeEvents();
            std::lock_guard lock(m_EventMutex);
            m_PendingEvents.insert(m_PendingEvents.end(), events.begin(), events.end());
        }
    }
    for (;;) {
        std::uint32_t event = 0;
        {
            std::lock_guard lock(m_EventMutex);
            if (m_PendingEvents.empty()) {
                m_EventsPosted = false;
                return;
            }
            event = m_PendingEvents.front();
            m_PendingEvents.pop_front();
        }
        OnDeviceChange(event);
    }
}

void UpdateController::RefreshUpdateButton() {
    m_Pad.InfoFromThisPad = false;
    m_Link.EnableUpdateButton(m_Pad.Hid.FindSupportedDevice() != 0);
}

void UpdateController::OnWorkerEnded() {
    // A new run or a query may have started before this came round; it owns
    // the channel and looks at the pad itself.
    if (m_WorkerRunning || m_QueryRunning) return;
    if (!m_Pad.Hid.FindSupportedDevice()) {
        m_Link.EnableUpdateButton(false);
        return;
    }
    m_Link.EnableUpdateButton(true);
    // A pad that only takes the mode switch gets no version query at start either.
    if (m_Pad.Hid.FramedDevice().modeSwitchOnly) return;
    if (m_BackgroundQueries) {
        StartQuery(false);
    } else {
        OnDeviceFound();
        FollowHold();
    }
}

void UpdateController::Stop() {
    m_Pad.UpdateIdle = UpdateRun::Idle;
}

bool UpdateController::OnCloseRequest() {
    if (m_Pad.UpdateIdle == UpdateRun::Running) {
        const std::string question = "\n   " + LoadLangString(TXT_STOP_QUESTION) + "   \n";
        if (m_Link.ShowMessage(question, LoadLangString(TXT_WARNING), MessageKind::CloseQuestion) !=
            UserAnswer::Ok)
            return false;
        Stop();
        WaitForWorker(1000);
    }
    return true;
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
    if (m_WorkerRunning) Stop();
    if (m_hUpdateThread.joinable()) m_hUpdateThread.join();
}
