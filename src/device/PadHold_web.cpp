// The page holds its pad itself, with the browser's Web Locks (docs/web.md):
// the locks live in the page's script, around the whole exchange, so the hold
// asked for here is always granted.

#include "device/PadHold.h"

namespace {

class GrantedHold final : public PadHold {};

class PageHolds final : public PadHolds {
public:
    HoldAttempt TryHold(const std::string&) override {
        HoldAttempt attempt;
        attempt.hold = std::make_unique<GrantedHold>();
        return attempt;
    }
};

}  // namespace

std::unique_ptr<PadHolds> CreatePadHolds() {
    return std::make_unique<PageHolds>();
}
