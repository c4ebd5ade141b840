// Real pads through hidapi's hidraw backend.

#include <hidapi/hidapi.h>
#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "device/HidBackend.h"
#include "device/TimedRead.h"

namespace {

// hidapi's enumeration, open and init share process-wide state (its udev
// context, its last error) without a lock of their own, and detection runs on
// the UI thread while a worker detects at its end. Calls on an open handle touch
// only that handle and stay outside.
std::mutex& HidapiGlobalMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string Narrow(const wchar_t* text) {
    std::string result;
    for (; text != nullptr && *text != L'\0'; ++text)
        result.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return result;
}

// The USB port path ("1-2.3") of the USB device a hidraw node belongs to: the
// udev name of its parent USB device, which the pad keeps when it re-enumerates
// after a reset. Empty when udev does not know the node.
std::string UsbPortPath(const std::string& hidrawPath) {
    const std::size_t slash = hidrawPath.rfind('/');
    const std::string node = slash == std::string::npos ? hidrawPath : hidrawPath.substr(slash + 1);
    udev* context = udev_new();
    if (context == nullptr) return {};
    std::string port;
    if (udev_device* device =
            udev_device_new_from_subsystem_sysname(context, "hidraw", node.c_str())) {
        // The parent belongs to the child: no unref of its own.
        udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
        if (usb != nullptr && udev_device_get_sysname(usb) != nullptr)
            port = udev_device_get_sysname(usb);
        udev_device_unref(device);
    }
    udev_unref(context);
    return port;
}

class HidapiConnection final : public HidConnection {
public:
    HidapiConnection(hid_device* device, std::string path)
        : m_Device(device), m_Path(std::move(path)) {}
    ~HidapiConnection() override { hid_close(m_Device); }

    bool Write(std::span<const std::uint8_t> report) override {
        // Byte 0 is the report ID; hidapi sends it for numbered reports and drops
        // the 0x00 of devices without them, as the framing expects.
        const int written = hid_write(m_Device, report.data(), report.size());
        return written == static_cast<int>(report.size());
    }

    ReadOutcome Read(std::span<std::uint8_t> report, int timeoutMs, bool numberedReports) override {
        std::fill(report.begin(), report.end(), 0);
        // hidapi strips the report-ID byte of devices without numbered reports;
        // the framing expects it, so it goes back in front as 0x00.
        std::uint8_t* target = numberedReports ? report.data() : report.data() + 1;
        const std::size_t room = numberedReports ? report.size() : report.size() - 1;
        return ReadWithTimeout(timeoutMs, [&](std::chrono::microseconds wait) {
            errno = 0;
            const int got = hid_read_timeout(m_Device, target, room, WaitMilliseconds(wait));
            if (got > 0) return ReadStep::Report;
            if (got == 0) return ReadStep::Waited;
            // A signal is not an unplug; a failure with the node gone is one.
            if (errno == EINTR) return ReadStep::Again;
            struct stat info {};
            return ::stat(m_Path.c_str(), &info) == 0 ? ReadStep::Error : ReadStep::Disconnected;
        });
    }

private:
    hid_device* m_Device;
    std::string m_Path;
};

class HidapiBackend final : public HidBackend {
public:
    HidapiBackend() {
        static std::once_flag once;
        std::call_once(once, [] {
            std::lock_guard lock(HidapiGlobalMutex());
            hid_init();
        });
    }

    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> found;
        std::set<std::string> seen;
        std::lock_guard lock(HidapiGlobalMutex());
        hid_device_info* list = hid_enumerate(0, 0);
        // hidapi lists an interface once per usage pair: each path counts once.
        for (hid_device_info* it = list; it != nullptr; it = it->next) {
            if (it->path == nullptr || !seen.insert(it->path).second) continue;
            found.push_back({it->path, it->vendor_id, it->product_id});
        }
        hid_free_enumeration(list);
        return found;
    }

    std::string Attachment(const std::string& path) override { return UsbPortPath(path); }

    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) override {
        std::lock_guard lock(HidapiGlobalMutex());
        errno = 0;
        hid_device* device = hid_open_path(path.c_str());
        if (device == nullptr) {
            if (error != nullptr) {
                const int code = errno;
                *error = code != 0 ? std::strerror(code) : Narrow(hid_error(nullptr));
                if (code == EACCES || code == EPERM)
                    *error += " (install the udev rules: see README, Device permissions)";
            }
            return nullptr;
        }
        return std::make_unique<HidapiConnection>(device, path);
    }
};

}  // namespace

std::unique_ptr<HidBackend> CreateHidapiBackend() {
    return std::make_unique<HidapiBackend>();
}
