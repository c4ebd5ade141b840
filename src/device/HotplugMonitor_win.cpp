// Device-change notifications on Windows: a message-only window registered for
// HID interface arrival and removal. The event loop of the thread that made it
// pumps its messages, so WM_DEVICECHANGE reaches the window procedure without
// a descriptor to watch; the events wait here until their owner takes them.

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

#include <mutex>

namespace {

constexpr wchar_t kWindowClass[] = L"KorvexUpdateHotplug";

class WindowsMonitor final : public HotplugMonitor {
public:
    WindowsMonitor() = default;
    ~WindowsMonitor() override {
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
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        HidD_GetHidGuid(&filter.dbcc_classguid);
        m_Notify = RegisterDeviceNotificationW(m_Window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        return m_Notify != nullptr;
    }

    int Fd() const override { return -1; }
    std::vector<std::uint32_t> TakeEvents() override {
        std::lock_guard lock(m_Mutex);
        std::vector<std::uint32_t> events;
        events.swap(m_Events);
        return events;
    }

private:
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
        if (message == WM_DEVICECHANGE) {
            auto* monitor =
                reinterpret_cast<WindowsMonitor*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (monitor != nullptr) {
                std::lock_guard lock(monitor->m_Mutex);
                monitor->m_Events.push_back(LOWORD(wParam));
            }
            return TRUE;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    std::mutex m_Mutex;
    std::vector<std::uint32_t> m_Events;
    HWND m_Window = nullptr;
    HDEVNOTIFY m_Notify = nullptr;
};

}  // namespace

std::unique_ptr<HotplugMonitor> HotplugMonitor::Create(const std::string&) {
    auto monitor = std::make_unique<WindowsMonitor>();
    if (!monitor->Start()) return nullptr;
    return monitor;
}
