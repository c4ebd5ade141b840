#pragma once

// The dialog's logic without its widgets: discovery and device changes, the
// update button and its worker, and the pad's context that the flows are
// handed. A front end drives one UpdateController through a FrontEndLink: it
// starts it, presses its button, asks to close, and renders what it publishes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/Hid.h"
#include "package/Package.h"
#include "update/CoreThreads.h"
#include "update/Flows.h"
#include "update/FrontEndLink.h"
#include "update/PadContext.h"
#include "update/PadProtocolOps.h"
#include "update/UpdateOutcome.h"

class UpdateController {
public:
    explicit UpdateController(FrontEndLink& link);
    UpdateController(FrontEndLink& link, std::unique_ptr<HidBackend> backend);
    ~UpdateController();
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // The front end's start, after it can render: clears the transfer state,
    // finds the pad, queries its version and publishes the title. A front end
    // with an interface thread has device changes watched from here on.
    void OnInitDialog();
    // The button press: starts an update of the pad now present.
    void OnUpdateButton();
    // Asks a running update to stop; it ends at its next look.
    void Stop();
    // The close request: true when the front end may end. Asks the user while an
    // update runs; after OK, stops the worker and waits up to 1000 ms for it.
    bool OnCloseRequest();

    // A device change, on the thread that drives the controller.
    void OnDeviceChange(std::uint32_t eventType);
    // Handles the device changes the hot-plug monitor has seen. A front end
    // with an interface thread never calls it: they are posted to it there. One
    // without calls it when it wants to know.
    void TakeDeviceEvents();

    // Only interfaces at this path are found (empty: any).
    void SetPathFilter(std::string path) { m_Pad.Hid.SetPathFilter(std::move(path)); }
    // Every present interface of a supported pad, as `list` shows them.
    std::vector<SupportedInterface> ListSupportedInterfaces() {
        return m_Pad.Hid.ListSupportedInterfaces();
    }
    // The detection again, for a front end that looks at the pad itself: true
    // when a supported pad is there, which QueryPad() may then ask.
    bool DetectPad() { return m_Pad.Hid.FindSupportedDevice() != 0; }
    // A stop that the front end holds itself, besides Stop(): a signal that a
    // handler noted, a window that has ended. Once it holds, the press starts
    // no update, and a running one sends no further erase or write. Set before
    // the start; it may be called from any thread.
    void SetStopSource(std::function<bool()> stopped) {
        m_Flow.frontEndStopped = std::move(stopped);
    }
    // The pad found first stays held by this controller until it ends,
    // across every exchange: for a front end whose one job spans several
    // (the command line's query, update and check of the pad that comes back).
    // Otherwise each exchange holds the pad only while it lasts. Before the start.
    void KeepPadHeld() { m_Pad.Hid.KeepHolds(true); }
    // Another program held the pad when this controller last asked: the
    // button stays disabled with its words until a look finds the pad free.
    bool PadHeldElsewhere() const { return m_HeldElsewhere.load(); }
    // A stop was asked (Stop(), a close, or the front end's stop source).
    bool StopRequested() const { return m_Flow.StopRequested(); }

    // The window's way: the version query of the start and of a device arrival
    // runs on a thread of its own, so that a slow or silent pad never holds the
    // interface thread. The button stays disabled until the query has ended, and
    // device changes that come meanwhile are handled after it, on the thread
    // that drives the controller. The command line keeps the query inline.
    void SetBackgroundQueries(bool background) { m_BackgroundQueries = background; }
    // The page's way: a run is carried out by the press itself, on the calling
    // thread, and the press returns when it has ended. Only for a front end
    // whose one thread may wait in the core without holding its user (the
    // page, whose waits yield to the browser). Set before the first press.
    void SetInlineRuns(bool inlineRuns) { m_InlineRuns = inlineRuns; }
    // From the start of a query until its end has been handled.
    bool QueryRunning() const { return m_QueryRunning.load(); }
    // Stops a running query after the read under way; nothing is handled after
    // it and no further query starts.
    void CancelQuery();
    // The device-found steps again, inline, for the pad now detected: the
    // query's outcome (LastQueryOutcome()).
    UpdateOutcome QueryPad();

    // Worker lifetime.
    bool WorkerRunning() const { return m_WorkerRunning.load(); }
    // Workers started so far: a run that ends at once has still started.
    unsigned RunsStarted() const { return m_RunsStarted.load(); }
    // A worker or a query thread has not ended yet.
    bool ThreadsRunning() const { return m_WorkerRunning.load() || m_QueryThreadActive.load(); }
    // Waits until no worker and no query thread runs; false after timeoutMs.
    bool WaitForThreads(unsigned timeoutMs);
    // Waits for the worker to end; false when it is still running after timeoutMs.
    bool WaitForWorker(unsigned timeoutMs);
    // Asks a running worker to stop and waits until it has ended.
    void ShutdownWorker();

    // What the front end shows.
    ViewState State() const { return m_Link.State(); }
    // Running from the press that starts an update until it ends or is stopped.
    UpdateRun RunState() const { return m_Pad.UpdateIdle.load(); }
    // What the last update run ended with, and the last information or version
    // query; a failure until one has run. Either thread may ask.
    UpdateOutcome LastRunOutcome() const;
    UpdateOutcome LastQueryOutcome() const;
    // Whether the package can be sent to this pad as it is.
    PackageCheck CheckPackageForPad(const Package& package) const {
        return ::CheckPackageForPad(m_Pad, package);
    }
    // A package the front end has read itself: the runs take it in place of
    // the file dialog. Set before the press, not during a run.
    void ChoosePackage(PackagePtr package) { m_Flow.chosenPackage = std::move(package); }

    // Looking inside, for those who report on the pad and for tests.
    const PadContext& Pad() const { return m_Pad; }
    // The title shows the boot-mode pad's device information.
    bool VersionShown() const { return m_Flow.versionShown.load(); }
    bool ModeSwitchTimerRunning() const { return m_Flow.modeSwitchTimer.Running(); }

private:
    // The device-found steps for the pad now detected: false when it turned
    // out unusable (its channel did not open, its information did not come).
    bool OnDeviceFound();
    // The worker runs the protocol of the pad found when the button was pressed.
    void StartWorker(const PadProtocolOps& protocol);
    // The run itself, on the worker or, for inline runs, the caller's thread.
    void RunWorker(const PadProtocolOps& protocol);
    // The end of the start: the transfer state, and the plain title unless the
    // device information has set one.
    void FinishStart();
    void StartQuery(bool atStart);
    void OnQueryEnded(bool atStart, bool usable);
    // After a worker has ended: the device-found steps for the pad now
    // present, which the arrivals during the run left out.
    void OnWorkerEnded();
    void RefreshUpdateButton();
    // After a query, on the controller's thread: another program holding the
    // pad is shown (ShowHeldElsewhere), a query that got through clears it.
    void FollowHold();
    // The pad's holder's words in the window, the button disabled and, for a
    // front end with an interface thread, a look every kHoldPollPeriod until
    // the pad is free, which then queries it again.
    void ShowHeldElsewhere(const UpdateOutcome& refused);
    void ClearHeldElsewhere();
    // The hot-plug monitor, watched on a thread of the core that posts what it
    // sees to the interface thread.
    void WatchDeviceChanges();
    void QueueDeviceEvents();

    // Keeps the run's result for the front end and writes it to the log.
    void PublishRunOutcome(const UpdateOutcome& outcome);
    void SetQueryOutcome(const UpdateOutcome& outcome);

    FrontEndLink& m_Link;
    // The pad this controller updates, and all that is known of it.
    PadContext m_Pad;
    FlowContext m_Flow{m_Pad, m_Link};

    std::thread m_hUpdateThread;
    std::atomic<bool> m_WorkerRunning{false};
    std::atomic<unsigned> m_RunsStarted{0};
    std::mutex m_WorkerMutex;
    std::condition_variable m_WorkerEnded;

    bool m_BackgroundQueries = false;
    bool m_InlineRuns = false;
    std::thread m_QueryThread;
    std::atomic<bool> m_QueryRunning{false};
    // Cleared by the query thread as its last step (under m_WorkerMutex).
    std::atomic<bool> m_QueryThreadActive{false};
    // Device changes that came during a query; touched on the controller's thread only.
    std::deque<std::uint32_t> m_DeferredChanges;

    // Device changes seen by the watch, not yet taken by the controller's thread.
    std::mutex m_EventMutex;
    std::deque<std::uint32_t> m_PendingEvents;
    // A taking of the events is on its way to the controller's thread.
    bool m_EventsPosted = false;
    std::unique_ptr<DescriptorWatch> m_HotplugWatch;
    std::unique_ptr<PeriodicThread> m_HotplugPoll;

    // Set and cleared on the controller's thread.
    std::atomic<bool> m_HeldElsewhere{false};
    PeriodicThread m_HoldWatch;

    mutable std::mutex m_OutcomeMutex;
    UpdateOutcome m_LastRunOutcome;
    UpdateOutcome m_LastQueryOutcome;
};
