// Real pads through hidapi's hidraw backend.

#include <hidapi/hidapi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "device/HidBackend.h"

namespace {

std::string Narrow(const wchar_t* text) {
    std::string result;
    for (; text != nullptr && *text != L'\0'; ++text)
        result.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return result;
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
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            errno = 0;
            const int got = hid_read_timeout(m_Device, target, room,
                                             static_cast<int>(std::max<long>(0, left.count())));
            if (got > 0) return ReadOutcome::Report;
            if (got == 0) {
                if (Clock::now() < deadline) continue;
                return ReadOutcome::Timeout;
            }
            // A poll interrupted by a signal is retried, not taken as an unplug.
            if (errno == EINTR && Clock::now() < deadline) continue;
            struct stat info {};
            return ::stat(m_Path.c_str(), &info) == 0 ? ReadOutcome::Error
                                                      : ReadOutcome::Disconnected;
        }
    }

private:
    hid_device* m_Device;
    std::string m_Path;
};

class HidapiBackend final : public HidBackend {
public:
    HidapiBackend() {
        static std::once_flag once;
        std::call_once(once, [] { hid_init(); });
    }

    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> found;
        std::set<std::string> seen;
        hid_device_info* list = hid_enumerate(0, 0);
        // hidapi lists an interface once per usage pair: each path counts once.
        for (hid_device_info* it = list; it != nullptr; it = it->next) {
            if (it->path == nullptr || !seen.insert(it->path).second) continue;
            found.push_back({it->path, it->vendor_id, it->product_id});
        }
        hid_free_enumeration(list);
        return found;
    }

    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) override {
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
