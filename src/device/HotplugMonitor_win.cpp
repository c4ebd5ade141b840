// Device-change notifications on Windows: a message-only window registered for
// HID interface arrival and removal, or, for pad emulators, told by a watcher
// thread when the emulator folder's file names change. The window belongs to
// the thread that starts the monitor, whose message loop (the dialog's) pumps
// it, so the sink hears every change on that thread and needs no descriptor.

// First: it declares the device-change event types as constants of the same
// names that <dbt.h> defines as macros, with the same values.
#include "device/HotplugMonitor.h"
// clang-format off
#include <windows.h>
#include <dbt.h>
// mingw-w64's <hidsdi.h> declares its functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
// clang-format on

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "device/EmulatorNames.h"

namespace {

constexpr wchar_t kWindowClass[] = L"KorvexUpdateHotplug";
// Posted by the watcher thread: the emulator folder's names have changed.
constexpr UINT kFolderChanged = WM_APP + 1;

class WindowsMonitor final : public HotplugMonitor {
public:
    WindowsMonitor(DeviceChangeSink& sink, std::string emulatorDirectory)
        : m_Sink(sink), m_EmulatorDirectory(std::move(emulatorDirectory)) {}
    ~WindowsMonitor() override {
        if (m_Watcher.joinable()) {
            SetEvent(m_StopWatching);
            m_Watcher.join();
        }
        if (m_StopWatching != nullptr) CloseHandle(m_StopWatching);
        if (m_FolderChange != INVALID_HANDLE_VALUE) FindCloseChangeNotification(m_FolderChange);
        if (m_Notify != nullptr) UnregisterDeviceNotification(m_Notify);
        if (m_Window != nullptr) DestroyWindow(m_Window);
    }

    bool Start() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &WindowsMonitor::WindowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kWindowClass;
        RegisterClassExW(&windowClass);  // fails harmlessly when already registered
        m_Window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   windowClass.hInstance, nullptr);
        if (m_Window == nullptr) return false;
        SetWindowLongPtrW(m_Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        if (!m_EmulatorDirectory.empty()) return WatchEmulatorDirectory();
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        HidD_GetHidGuid(&filter.dbcc_classguid);
        m_Notify = RegisterDeviceNotificationW(m_Window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        return m_Notify != nullptr;
    }

    int Fd() const override { return -1; }
    void Dispatch() override {}

private:
    // Emulated pads come and go as files in a folder, which no device
    // notification covers: a thread waits for the folder's names to change and
    // hands each change to the window's thread, which tells arrivals from
    // removals by comparing the pads listed before and after.
    bool WatchEmulatorDirectory() {
        const std::wstring folder = std::filesystem::path(m_EmulatorDirectory).wstring();
        m_FolderChange =
            FindFirstChangeNotificationW(folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
        if (m_FolderChange == INVALID_HANDLE_VALUE) return false;
        m_StopWatching = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (m_StopWatching == nullptr) return false;
        m_Pads = ListPads();
        m_Watcher = std::thread([this] {
            const HANDLE waitFor[] = {m_StopWatching, m_FolderChange};
            while (WaitForMultipleObjects(2, waitFor, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                // Watching again before the window's thread looks: a change
                // after its look signals anew, and one before it is in what it
                // sees. The other order loses a file that comes in between, as
                // an emulator's, renamed into place just after it made the
                // hidden file it renames.
                if (!FindNextChangeNotification(m_FolderChange)) return;
                PostMessageW(m_Window, kFolderChanged, 0, 0);
            }
        });
        return true;
    }

    std::vector<std::string> ListPads() const {
        std::vector<std::string> paths;
        for (const HidInterfaceInfo& pad : ScanEmulatorDirectory(
                 m_EmulatorDirectory, ".tcp", std::filesystem::file_type::regular))
            paths.push_back(pad.path);
        return paths;
    }

    void OnFolderChanged() {
        std::vector<std::string> now = ListPads();
        std::vector<std::string> gone;
        std::vector<std::string> came;
        // Both lists are sorted by path (ScanEmulatorDirectory).
        std::set_difference(m_Pads.begin(), m_Pads.end(), now.begin(), now.end(),
                            std::back_inserter(gone));
        std::set_difference(now.begin(), now.end(), m_Pads.begin(), m_Pads.end(),
                            std::back_inserter(came));
        m_Pads = std::move(now);
        for (std::size_t i = 0; i < gone.size(); ++i)
            m_Sink.OnDeviceChange(DBT_DEVICEREMOVECOMPLETE);
        for (std::size_t i = 0; i < came.size(); ++i) m_Sink.OnDeviceChange(DBT_DEVICEARRIVAL);
    }

    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
        auto* monitor = reinterpret_cast<WindowsMonitor*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_DEVICECHANGE) {
            if (monitor != nullptr) monitor->m_Sink.OnDeviceChange(LOWORD(wParam));
            return TRUE;
        }
        if (message == kFolderChanged) {
            if (monitor != nullptr) monitor->OnFolderChanged();
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    DeviceChangeSink& m_Sink;
    const std::string m_EmulatorDirectory;
    HWND m_Window = nullptr;
    HDEVNOTIFY m_Notify = nullptr;
    HANDLE m_FolderChange = INVALID_HANDLE_VALUE;
    HANDLE m_StopWatching = nullptr;
    // The emulated pads as the window's thread last listed them.
    std::vector<std::string> m_Pads;
    std::thread m_Watcher;
};

}  // namespace

std::unique_ptr<HotplugMonitor> HotplugMonitor::Create(DeviceChangeSink& sink,
                                                       const std::string& emulatorDirectory) {
    auto monitor = std::make_unique<WindowsMonitor>(sink, emulatorDirectory);
    if (!monitor->Start()) return nullptr;
    return monitor;
}
