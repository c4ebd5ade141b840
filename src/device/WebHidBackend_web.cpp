// Pads in the page: what the user granted through WebHID, as the page's host
// object keeps it (docs/web.md). Reads wait by yielding to the browser, so the
// page's input-report events can arrive while the core waits for one.

#include <emscripten.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/HidBackend.h"
#include "device/TimedRead.h"

// The host object's side; each returns what docs/web.md says.
// clang-format off
EM_JS(char*, korvex_host_list, (), {
    var text = globalThis.korvexHost.hidList(); var size = lengthBytesUTF8(text) + 1; var copy = _malloc(size); stringToUTF8(text, copy, size); return copy;
});
EM_ASYNC_JS(int, korvex_host_open, (const char* path), {
    return await globalThis.korvexHost.hidOpen(UTF8ToString(path));
});
EM_JS(char*, korvex_host_last_error, (), {
    var text = globalThis.korvexHost.hidLastError(); var size = lengthBytesUTF8(text) + 1; var copy = _malloc(size); stringToUTF8(text, copy, size); return copy;
});
EM_ASYNC_JS(int, korvex_host_write, (int handle, int reportId, const std::uint8_t* bytes, int length), {
    return await globalThis.korvexHost.hidWrite(handle, reportId, bytes, length);
});
EM_JS(int, korvex_host_read, (int handle, std::uint8_t* bytes, int capacity), {
    return globalThis.korvexHost.hidRead(handle, bytes, capacity);
});
EM_JS(void, korvex_host_close, (int handle), {
    globalThis.korvexHost.hidClose(handle);
});
EM_JS(char*, korvex_host_place, (const char* path), {
    var text = globalThis.korvexHost.hidPlace(UTF8ToString(path)); var size = lengthBytesUTF8(text) + 1; var copy = _malloc(size); stringToUTF8(text, copy, size); return copy;
});
// clang-format on

namespace {

// How long a read yields to the browser between looks at its queue: input
// reports are queued by the page's event handlers, which run only while the
// core is suspended.
constexpr std::chrono::milliseconds kLookPeriod{1};

std::string TakeHostString(char* text) {
    std::string result = text != nullptr ? text : "";
    std::free(text);
    return result;
}

class WebHidConnection final : public HidConnection {
public:
    explicit WebHidConnection(int handle) : m_Handle(handle) {}
    ~WebHidConnection() override { korvex_host_close(m_Handle); }

    bool Write(std::span<const std::uint8_t> report) override {
        if (report.empty()) return false;
        const std::span<const std::uint8_t> data = report.subspan(1);
        return korvex_host_write(m_Handle, report[0], data.data(), static_cast<int>(data.size())) ==
               1;
    }

    ReadOutcome Read(std::span<std::uint8_t> report, int timeoutMs, bool numberedReports) override {
        // The page hands every report with its ID in front, 0 for a device
        // without numbered reports: the framing's own form either way.
        static_cast<void>(numberedReports);
        return ReadWithTimeout(timeoutMs, [&](std::chrono::microseconds wait) {
            std::fill(report.begin(), report.end(), 0);
            const int got =
                korvex_host_read(m_Handle, report.data(), static_cast<int>(report.size()));
            if (got > 0) return ReadStep::Report;
            if (got < 0) return ReadStep::Disconnected;
            if (wait.count() == 0) return ReadStep::Waited;
            const auto look = std::min<std::chrono::microseconds>(wait, kLookPeriod);
            emscripten_sleep(static_cast<unsigned>(WaitMilliseconds(look)));
            return ReadStep::Waited;
        });
    }

private:
    int m_Handle;
};

// One entry of the host's list: {"path":"webhid:N","vendorId":V,"productId":P}.
// The host writes it; a field that is missing or out of range drops the entry.
bool NumberAfter(std::string_view entry, std::string_view key, unsigned long* value) {
    const std::size_t at = entry.find(key);
    if (at == std::string_view::npos) return false;
    const std::string digits(entry.substr(at + key.size(), 8));
    char* end = nullptr;
    *value = std::strtoul(digits.c_str(), &end, 10);
    return end != digits.c_str() && *value <= 0xffff;
}

std::vector<HidInterfaceInfo> ParseList(std::string_view list) {
    std::vector<HidInterfaceInfo> found;
    std::size_t begin = 0;
    while ((begin = list.find('{', begin)) != std::string_view::npos) {
        const std::size_t end = list.find('}', begin);
        if (end == std::string_view::npos) break;
        const std::string_view entry = list.substr(begin, end - begin);
        begin = end;
        constexpr std::string_view kPath = "\"path\":\"";
        const std::size_t pathAt = entry.find(kPath);
        if (pathAt == std::string_view::npos) continue;
        const std::size_t pathEnd = entry.find('"', pathAt + kPath.size());
        unsigned long vendor = 0;
        unsigned long product = 0;
        if (pathEnd == std::string_view::npos || !NumberAfter(entry, "\"vendorId\":", &vendor) ||
            !NumberAfter(entry, "\"productId\":", &product))
            continue;
        HidInterfaceInfo info;
        info.path =
            std::string(entry.substr(pathAt + kPath.size(), pathEnd - pathAt - kPath.size()));
        info.vendorId = static_cast<std::uint16_t>(vendor);
        info.productId = static_cast<std::uint16_t>(product);
        found.push_back(std::move(info));
    }
    return found;
}

class WebHidBackend final : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> found = ParseList(TakeHostString(korvex_host_list()));
        std::sort(
            found.begin(), found.end(),
            [](const HidInterfaceInfo& a, const HidInterfaceInfo& b) { return a.path < b.path; });
        found.erase(std::unique(found.begin(), found.end(),
                                [](const HidInterfaceInfo& a, const HidInterfaceInfo& b) {
                                    return a.path == b.path;
                                }),
                    found.end());
        return found;
    }

    // WebHID tells no USB port: the pad as the page sees it (its IDs and
    // product name), the same in every tab of the page.
    std::string Attachment(const std::string& path) override {
        return TakeHostString(korvex_host_place(path.c_str()));
    }

    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) override {
        const int handle = korvex_host_open(path.c_str());
        if (handle > 0) return std::make_unique<WebHidConnection>(handle);
        if (error != nullptr) *error = TakeHostString(korvex_host_last_error());
        return nullptr;
    }
};

}  // namespace

std::unique_ptr<HidBackend> CreateWebHidBackend() {
    return std::make_unique<WebHidBackend>();
}
