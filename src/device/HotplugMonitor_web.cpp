// Device changes in the page: the host object notes WebHID's connect and
// disconnect events and the chooser's grants; the page has the controller take
// them after each (docs/web.md).

#include <emscripten.h>

#include <cstdlib>
#include <string_view>

#include "device/HotplugMonitor.h"

// clang-format off
EM_JS(char*, korvex_host_take_events, (), {
    var text = globalThis.korvexHost.hidTakeEvents(); var size = lengthBytesUTF8(text) + 1; var copy = _malloc(size); stringToUTF8(text, copy, size); return copy;
});
// clang-format on

namespace {

class PageMonitor final : public HotplugMonitor {
public:
    int Fd() const override { return -1; }

    std::vector<std::uint32_t> TakeEvents() override {
        char* text = korvex_host_take_events();
        const std::string_view list = text != nullptr ? text : "";
        std::vector<std::uint32_t> events;
        for (std::size_t at = 0; (at = list.find('"', at)) != std::string_view::npos;) {
            const std::size_t end = list.find('"', at + 1);
            if (end == std::string_view::npos) break;
            const std::string_view word = list.substr(at + 1, end - at - 1);
            if (word == "arrival")
                events.push_back(DBT_DEVICEARRIVAL);
            else if (word == "removal")
                events.push_back(DBT_DEVICEREMOVECOMPLETE);
            at = end + 1;
        }
        std::free(text);
        return events;
    }
};

}  // namespace

std::unique_ptr<HotplugMonitor> HotplugMonitor::Create(const std::string& emulatorDirectory) {
    static_cast<void>(emulatorDirectory);
    return std::make_unique<PageMonitor>();
}
