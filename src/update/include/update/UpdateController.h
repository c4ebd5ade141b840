#pragma once

// The dialog's logic without its widgets: discovery and device changes, the
// update button and its worker, and the state that the update flows share. The
// window and the command line each drive one UpdateController through their own
// UpdateUi.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device/Hid.h"
#include "package/Package.h"
#include "update/FrontEndLink.h"
#include "update/PadContext.h"
#include "update/UpdateOutcome.h"
#include "update/UpdateState.h"
#include "update/UpdateUi.h"

inline constexpr unsigned kAppTransferTimer = 1;

// The version confirmation's text for a package and a pad version word.
std::string FormatVersionPrompt(std::uint32_t packageVersion, std::uint32_t deviceVersion);
// The confirmation for a checked package: the version prompt, or for a package
// that writes the ATmcu alone, its version and the pad's, which stays.
std::string FormatConfirmation(const PackageCheck& fit, std::uint32_t deviceVersion);
// A package check as a run's result: accepted, or refused with the check's words.
UpdateOutcome PackageCheckOutcome(const PackageCheck& check, const std::string& path);

class UpdateController : public DeviceChangeSink {
public:
    explicit UpdateController(UpdateUi& ui);
    // Through the one hand-over to a front end's interface thread; the link's
    // timer ticks reach OnTimer.
    explicit UpdateController(FrontEndLink& link);
    UpdateController(UpdateUi& ui, std::unique_ptr<HidBackend> backend);
    ~UpdateController() override;
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // The dialog's start, after its widgets exist: clears the transfer state,
    // finds the pad and queries its version. Leaves the title to the caller only
    // when m_VersionShown is false (the window then sets the plain title).
    void OnInitDialog();
    // False when the pad turned out unusable (its device information did not come).
    bool OnDeviceFound();
    void OnUpdateButton();
    void OnDeviceChange(std::uint32_t eventType) override;
    void WatchHotplug(HotplugMonitor& monitor) override;
    void OnTimer(unsigned id);
    void RefreshUpdateButton();
    // UI thread, after a worker has ended: the device-found steps for the pad now
    // present, which the arrivals during the run left out.
    void OnWorkerEnded();
    void StopTransfer();
    // Stops the transfer, ends the application-mode run with `outcome` and
    // shows text 7 with the outcome's reason under it.
    void ReportTransferFailure(UpdateOutcome outcome);
    // The close request: true when the window may end. Asks the user while an
    // update runs; after OK, asks the worker to stop and waits up to 1000 ms.
    bool OnCloseRequest();

    // A stop that the front end holds itself, besides UpdateIdle: a signal that
    // a handler noted, a window that has ended. Once it holds, the click starts
    // no update, and a running one sends no further erase or write. Set before
    // the first click; it may be called from any thread.
    void SetStopSource(std::function<bool()> stopped) { m_StopSource = std::move(stopped); }
    // UpdateIdle says stop, or the front end's stop source does: the look a run
    // takes before each command that erases or writes.
    bool StopRequested() const;

    // The window's way: the version query of the start and of a device arrival
    // runs on a thread of its own, so that a slow or silent pad never holds the
    // interface thread. The button stays disabled until the query has ended, and
    // device changes that come meanwhile are handled after it, on the thread
    // that drives the controller. The command line keeps the query inline.
    void SetBackgroundQueries(bool background) { m_BackgroundQueries = background; }
    // From the start of a query until its end has been handled.
    bool QueryRunning() const { return m_QueryRunning.load(); }
    // Stops a running query after the read under way; nothing is handled after
    // it and no further query starts.
    void CancelQuery();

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

    // What the last update run ended with, and the last information or version
    // query; a failure until one has run. Either thread may ask.
    UpdateOutcome LastRunOutcome() const;
    UpdateOutcome LastQueryOutcome() const;

    // Device information and version display (boot mode): answered, or failed
    // when the pad did not answer; the failure is shown only with showFailure.
    UpdateOutcome ReadBootDeviceInfo(bool showFailure = true);
    // Firmware choice and confirmation: accepted when the user chose a package
    // that fits and confirmed it; cancelled or refused otherwise.
    UpdateOutcome ChooseFirmwarePackage();
    // Whether the package at `path` can be sent to this pad as it is; in boot
    // mode also against the version address of the record read from it.
    PackageCheck CheckPackageForPad(const std::string& path) const;
    // The boot-mode worker's whole body.
    UpdateOutcome RunBootModeUpdate();
    // Application mode.
    UpdateOutcome QueryAppVersion();
    UpdateOutcome Usb_UpdateThread();
    void DispatchAppFrame();
    void HandleFirmwareFrame();
    // One block of the image for the pad's request, in the Confirmed and Sending phases.
    void SendFirmwareBlock();

    UpdateUi& Ui() { return m_Ui; }

    // The pad this controller updates, and all that is known of it.
    PadContext m_Pad;
    FirmwareImageHeader m_FirstHeader;
    std::string m_PackagePath;
    PackageFile m_PackageFile;
    std::atomic<bool> m_VersionShown{false};

private:
    void StartWorker(bool bootMode);
    // The end of the start: the transfer state, and the plain title unless the
    // device information has set one.
    void FinishStart();
    void StartQuery(bool atStart);
    void OnQueryEnded(bool atStart, bool usable);

    bool FrontEndStopped() const { return m_StopSource && m_StopSource(); }
    // Keeps the run's result for the front end and writes it to the log.
    void PublishRunOutcome(const UpdateOutcome& outcome);
    void SetQueryOutcome(const UpdateOutcome& outcome);
    // The application-mode run's result, set by the frame that ends it.
    UpdateOutcome AppTransferOutcome(OutcomeKind kind,
                                     std::optional<ReasonSlot> cause = std::nullopt) const;

    UpdateUi& m_Ui;
    FrontEndLink* m_Link = nullptr;
    std::function<bool()> m_StopSource;
    std::thread m_hUpdateThread;
    std::atomic<bool> m_WorkerRunning{false};
    std::atomic<unsigned> m_RunsStarted{0};
    std::mutex m_WorkerMutex;
    std::condition_variable m_WorkerEnded;

    bool m_BackgroundQueries = false;
    std::thread m_QueryThread;
    std::atomic<bool> m_QueryRunning{false};
    // Cleared by the query thread as its last step (under m_WorkerMutex).
    std::atomic<bool> m_QueryThreadActive{false};
    std::atomic<bool> m_QueryStop{false};
    // Device changes that came during a query; touched on the controller's thread only.
    std::deque<std::uint32_t> m_DeferredChanges;

    mutable std::mutex m_OutcomeMutex;
    UpdateOutcome m_LastRunOutcome;
    UpdateOutcome m_LastQueryOutcome;
    // How the application-mode run under way ends, once a frame has decided
    // it; only the thread that reads the frames touches it.
    std::optional<UpdateOutcome> m_AppRunOutcome;
};
