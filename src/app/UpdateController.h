#pragma once

// The dialog's logic without its widgets: discovery and device changes, the
// update button and its worker, and the state that the update flows share. The
// window and the command line each drive one UpdateController through their own
// UpdateUi.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "app/UpdateState.h"
#include "app/UpdateUi.h"
#include "device/Hid.h"
#include "package/Package.h"

// 1 while no update runs or a stop was asked for; 0 from the click that starts one.
extern std::atomic<std::uint32_t> g_UpdateIdle;
// The pad's version word; kVersionUnknown until an answer has come.
extern std::atomic<std::uint32_t> cur_devVersion;
// Application-mode transfer: 0 before start, 1 confirmed, 2 sending, 3 none under way.
extern std::atomic<std::int32_t> g_AppTransferState;

inline constexpr std::uint32_t kVersionUnknown = 0x5A5A5A5A;
inline constexpr unsigned kAppTransferTimer = 1;

// The version confirmation's text for a package and a pad version word.
std::string FormatVersionPrompt(std::uint32_t packageVersion, std::uint32_t deviceVersion);

// Resets the process-wide values to their load-time zeros (for tests that build
// several controllers in one process).
void ResetProcessState();

class UpdateController : public DeviceChangeSink {
public:
    explicit UpdateController(UpdateUi& ui);
    UpdateController(UpdateUi& ui, std::unique_ptr<HidBackend> backend);
    ~UpdateController() override;
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // The dialog's start, after its widgets exist: clears the transfer state,
    // finds the pad and queries its version. Leaves the title to the caller only
    // when m_VersionShown is false (the window then sets the plain title).
    void OnInitDialog();
    void OnDeviceFound();
    void OnUpdateButton();
    void OnDeviceChange(std::uint32_t eventType) override;
    void WatchHotplug(HotplugMonitor& monitor) override;
    void OnTimer(unsigned id);
    void RefreshUpdateButton();
    // UI thread, after a worker has ended: the device-found steps for the pad now
    // present, which the arrivals during the run left out.
    void OnWorkerEnded();
    void StopTransfer();
    void ReportTransferFailure();
    // The close request: true when the window may end. Asks the user while an
    // update runs; after OK, asks the worker to stop and waits up to 1000 ms.
    bool OnCloseRequest();

    // Worker lifetime.
    bool WorkerRunning() const { return m_WorkerRunning.load(); }
    // Waits for the worker to end; false when it is still running after timeoutMs.
    bool WaitForWorker(unsigned timeoutMs);
    // Asks a running worker to stop and waits until it has ended.
    void ShutdownWorker();

    // Device information and version display (boot mode).
    void ReadBootDeviceInfo();
    // Firmware choice and confirmation: 1 when the user chose and confirmed.
    int ChooseFirmwarePackage();
    // The boot-mode worker's whole body.
    void RunBootModeUpdate();
    // Application mode.
    void QueryAppVersion();
    void Usb_UpdateThread();
    void DispatchAppFrame();
    void HandleFirmwareFrame();

    UpdateUi& Ui() { return m_Ui; }

    CHid m_Hid;
    UpdateStateRecord UpdateState;
    FirmwareImageHeader m_FirstHeader;
    std::string m_PackagePath;
    PackageFile m_PackageFile;
    std::atomic<bool> m_VersionShown{false};

private:
    void StartWorker(bool bootMode);

    UpdateUi& m_Ui;
    std::thread m_hUpdateThread;
    std::atomic<bool> m_WorkerRunning{false};
    std::mutex m_WorkerMutex;
    std::condition_variable m_WorkerEnded;
};
