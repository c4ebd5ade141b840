/*
 * Looks up a text by number, first among the core's slots and then in a table of the page's own
 * Chinese and English pairs.
 */
#include "PageTexts.h"

#include <array>
#include <string_view>

#include "support/LangStrings.h"

namespace {

struct TextPair {
    std::string_view chinese;
    std::string_view english;
};

// The order must follow PageText, since a row is found by its distance from PAGE_CONNECT:
// PAGE_PACKAGE, 103, is row 3. A missing row would compile and leave an empty pair at the end.
constexpr std::array<TextPair, 7> kPageTexts = {{
    {"连接手柄", "Connect pad"},
    {"1. 按住配对键，用 USB 线把手柄插入电脑，再点击“连接手柄”，在浏览器的列表中选择它。\n\n"
     "2. 点击“USB 升级”按钮，选择升级文件升级。",
     "1. Hold down the pair button, connect the pad to the computer with a USB cable, then click "
     "\"Connect pad\" and pick it in the browser's list.\n\n2. Click \"USB Update\" and select "
     "the firmware file."},
    {"手柄已重新启动，浏览器把它当作新设备：请再点击“连接手柄”选择它，以读取它的版本。",
     "The pad has restarted, and the browser sees it as a new device: click \"Connect pad\" and "
     "pick it again to read its version."},
    {"固件文件", "Firmware package"},
    {"这个浏览器无法访问 USB 手柄（没有 WebHID）。请在电脑上使用 Chrome 或 Edge。",
     "This browser cannot reach USB pads (it has no WebHID). Use Chrome or Edge on a computer."},
    {"确定", "OK"},
    {"取消", "Cancel"},
}};

}  // namespace

std::string PageTextIn(int id, unsigned language) {
    if (id >= 0 && id < kTextSlotCount) return LoadLangStringIn(id, language);
    const bool chinese = language == kLangChinesePrc;
    // An id between the two ranges gives a negative row, and 107 gives row 7, one past the end;
    // both return an empty text.
    const int page = id - PAGE_CONNECT;
    if (page < 0 || page >= static_cast<int>(kPageTexts.size())) return {};
    const TextPair& pair = kPageTexts[static_cast<std::size_t>(page)];
    return std::string(chinese ? pair.chinese : pair.english);
}
