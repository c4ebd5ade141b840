// The page's entry points: what page.js calls into the module (docs/web.md).
// The page calls them one at a time, never while one is suspended in a wait.

#include <emscripten.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PageFrontEnd.h"
#include "PageTexts.h"
#include "device/SupportedDevices.h"
#include "package/Package.h"
#include "support/LangStrings.h"
#include "update/Flows.h"
#include "update/FrontEndLink.h"
#include "update/UpdateController.h"
#include "update/UpdateOutcome.h"

namespace {

// The one pad the page updates, with its front end and link, made at the
// start and kept for the page's life.
struct Page {
    Page() : link(frontEnd), controller(link) { controller.SetInlineRuns(true); }

    PageFrontEnd frontEnd;
    FrontEndLink link;
    UpdateController controller;
};

std::unique_ptr<Page>& ThePage() {
    static std::unique_ptr<Page> page;
    return page;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void korvex_start() {
    std::unique_ptr<Page>& page = ThePage();
    if (page) return;
    page = std::make_unique<Page>();
    page->controller.OnInitDialog();
}

EMSCRIPTEN_KEEPALIVE void korvex_device_changed() {
    if (Page* page = ThePage().get()) page->controller.TakeDeviceEvents();
}

// 0 when the package is taken for the next press; 1 when it was refused, and
// the user has been told why as a run's refusal is told.
EMSCRIPTEN_KEEPALIVE int korvex_choose_package(const char* name, const std::uint8_t* bytes,
                                               int length) {
    Page* page = ThePage().get();
    if (page == nullptr || name == nullptr || length < 0 || (bytes == nullptr && length > 0))
        return 1;
    std::vector<std::uint8_t> copy(bytes, bytes + length);
    PackageRead read = PackageFromBytes(name, std::move(copy));
    if (!read.package) {
        const std::string reason = OutcomeReason(PackageCheckOutcome(read.refusal, name));
        page->link.ShowMessage(LoadLangString(TXT_UPDATE_FAILED) + "\n" + reason + "\n",
                               LoadLangString(TXT_TITLE), MessageKind::Notice);
        return 1;
    }
    page->controller.ChoosePackage(std::move(read.package));
    return 0;
}

EMSCRIPTEN_KEEPALIVE void korvex_press() {
    if (Page* page = ThePage().get()) page->controller.OnUpdateButton();
}

// The chooser's filters, every row of the device table: the page offers only
// these pads, and a pad that restarts in another mode comes back under another
// row's IDs. Valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* korvex_device_filters() {
    static std::string filters;
    filters = "[";
    for (const SupportedDevice& device : SUPPORTED_DEVICES) {
        if (filters.size() > 1) filters += ',';
        filters += "{\"vendorId\":" + std::to_string(device.vendorId) +
                   ",\"productId\":" + std::to_string(device.productId) + "}";
    }
    return (filters += "]").c_str();
}

// The text stays valid until the next call, which the page reads at once.
EMSCRIPTEN_KEEPALIVE const char* korvex_text(int id) {
    static std::string text;
    text = PageTextIn(id, GetUserInterfaceLanguage());
    return text.c_str();
}

}  // extern "C"

int main() {
    // The page starts the core once its host object is ready (korvex_start).
    return 0;
}
