// The page holds its pads with the browser's Web Locks (docs/web.md): a
// lock of the page's origin per place, so that two tabs of the page never
// talk to one pad at once. The browser lets go of a tab's locks when the tab
// goes. The page, not the core, waits for a lock another tab holds, and tells
// the core when it is free.

#include <emscripten.h>

#include "device/PadHold.h"

// clang-format off
EM_ASYNC_JS(int, korvex_host_pad_hold, (const char* place), {
    return await globalThis.korvexHost.padHold(UTF8ToString(place));
});
EM_JS(void, korvex_host_pad_release, (int hold), {
    globalThis.korvexHost.padRelease(hold);
});
// clang-format on

namespace {

class PageHold final : public PadHold {
public:
    explicit PageHold(int number) : m_Number(number) {}
    ~PageHold() override { korvex_host_pad_release(m_Number); }
    PageHold(const PageHold&) = delete;
    PageHold& operator=(const PageHold&) = delete;

private:
    int m_Number;
};

class PageHolds final : public PadHolds {
public:
    HoldAttempt TryHold(const std::string& place) override {
        HoldAttempt attempt;
        const int number = korvex_host_pad_hold(place.c_str());
        if (number > 0)
            attempt.hold = std::make_unique<PageHold>(number);
        else if (number == 0)
            attempt.heldElsewhere = true;  // a tab has no process ID to show
        else
            attempt.problem = "the browser has no Web Locks";
        return attempt;
    }
};

}  // namespace

std::unique_ptr<PadHolds> CreatePadHolds() {
    return std::make_unique<PageHolds>();
}
