#include "support/LangStrings.h"

#include <array>
#include <string_view>

namespace {

struct TextPair {
    std::string_view chinese;
    std::string_view english;
};

// Slot order; Chinese under id slot + 129, English under id slot + 238.
constexpr std::array<TextPair, kTextSlotCount> kTexts = {{
    {"搜索", "Search"},
    {"更新", "Update"},
    {"正在更新固件,是否立即停止？", "The new firmware is updating,and it is turned off"},
    {"文件类型中显示的内容", "File type"},
    {"升级成功。", "Firmware upgraded!"},
    {"固件版本", "Fw"},
    {"Korvex Update v2.00", "Korvex Update v2.00"},
    {"固件更新失败", "Firmware update failure"},
    {"正在搜索蓝牙设备", "Searching for Bluetooth devices"},
    {"警告", "warning"},
    {"打开蓝牙设备错误", "Open bluetooth error"},
    {"固件更新失败,请将手柄工作在 BOOT 模式",
     "Firmware update failure, please handle work in BOOT mode"},
    {"USB 升级", "USB Update"},
    {"请升级到最新版本",
     "1. Hold down pair button and connect to PC via USB cable.\r\n\r\n2. Click \"USB Update\" "
     "button and select firmware file."},
    {"1. 按住配对键并插入PC。\r\n\r\n2. 点击 USB 升级按钮，选择升级文件升级。",
     "1. Hold down pair button and connect to PC via USB cable.\r\n\r\n2. Click \"USB Update\" "
     "button and select firmware file."},
    {"当前版本为", "and current is"},
    {"* If anything wrong. Hold START 8 seconds can reset controller. You can try to update "
     "firmware again",
     "* If anything wrong. Hold START 8 seconds can reset controller. You can try to update "
     "firmware again"},
    {"只写入 ATmcu，手柄自身的版本保持为",
     "Only the ATmcu is written; the pad's own version stays at"},
}};

constexpr unsigned kChineseBaseId = 129;
constexpr unsigned kEnglishBaseId = 238;

}  // namespace

std::string LoadStringById(unsigned id) {
    if (id >= kChineseBaseId && id < kChineseBaseId + kTextSlotCount)
        return std::string(kTexts[id - kChineseBaseId].chinese);
    if (id >= kEnglishBaseId && id < kEnglishBaseId + kTextSlotCount)
        return std::string(kTexts[id - kEnglishBaseId].english);
    return {};
}

std::string LoadLangString(int slot) {
    const unsigned base =
        GetUserInterfaceLanguage() == kLangChinesePrc ? kChineseBaseId : kEnglishBaseId;
    return LoadStringById(base + static_cast<unsigned>(slot));
}
