/*
 * Turns a slot number or a string id into user-visible text in Chinese or English. Two constant
 * tables hold the pairs: kTexts is reached through an id, kReasons directly by index. A slot
 * lookup takes three steps: LoadLangString asks for the current language, LoadLangStringIn turns
 * slot and language into an id, and LoadStringById finds the row. LoadReasonString skips the ids
 * and takes its language from the caller. An id or reason without a row yields an empty string
 * rather than an error.
 */
#include "support/LangStrings.h"

#include <array>
#include <string_view>

namespace {

// One text in both languages, as views of string literals, which live as long as the program. Rows
// are filled by position, so swapping the fields would swap the languages. A table with fewer rows
// than its count still compiles and leaves empty views at its end. In kReasons both formats of a
// row take the same arguments in the same order, so one argument list fits either language.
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

// Why a run ended, in ReasonSlot order.
constexpr std::array<TextPair, kReasonSlotCount> kReasons = {{
    {"手柄没有回答读取设备信息的请求",
     "the pad did not answer the request for its information record"},
    {"手柄报告的版本字地址 0x%08x 不能使用",
     "the pad reports 0x%08x as the address of its version word"},
    {"手柄没有报告它的版本", "the pad did not report its version"},
    {"这个手柄在应用模式下不接受固件：请按住配对键插入手柄，让它以 BOOT 模式启动，再更新一次",
     "this pad takes no firmware in application mode: hold its pairing button while you plug "
     "it in, so that it starts in boot mode, and flash again"},
    {"固件包不适用", "package not accepted"},
    {"无法打开手柄", "the pad could not be opened"},
    {"映像 %u：擦除 0x%08x 起的 0x%x 字节失败", "image %u: erasing at 0x%08x, 0x%x bytes, failed"},
    {"映像 %u：在偏移 0x%x 处写入失败（映像共 0x%x 字节）",
     "image %u: the write at offset 0x%x of its 0x%x bytes failed"},
    {"映像 %u：版本字无法写入 0x%08x", "image %u: the version word could not be written at 0x%08x"},
    {"%s：只读到 %u / %u 字节（位置 0x%x），映像已写入 0x%x / 0x%x 字节",
     "%s: read %u of %u bytes at 0x%x, 0x%x of the image's 0x%x bytes written"},
    {"%s：0x%x 处没有映像头，打开时文件有 0x%x 字节",
     "%s: no image header at 0x%x, the file held 0x%x bytes when opened"},
    {"%s：无法读取固件包（位置 0x%x）", "%s: the package could not be read at 0x%x"},
    {"手柄在收到 0x%x / 0x%x 字节后报告更新失败",
     "the pad reported a failure after 0x%x of 0x%x bytes"},
    {"手柄 %u 毫秒没有发来任何帧，已发送 0x%x / 0x%x 字节",
     "the pad sent no frame for %u ms, 0x%x of 0x%x bytes sent"},
    {"手柄在回答开始请求之前就要求固件数据，说明它还停留在之前中断的传输中；没有向它发送任何数据。"
     "请拔下手柄，重新插入后再试",
     "the pad asked for firmware data before it answered the start request, as a pad still "
     "inside an earlier, interrupted transfer does; nothing was sent to it. Unplug the pad, plug "
     "it in again and retry"},
    {"请求无法写入手柄", "the request could not be written to the pad"},
    {"手柄已断开连接，已写入 0x%x / 0x%x 字节",
     "the pad was disconnected, 0x%x of 0x%x bytes written"},
    {"更新已停止，已写入 0x%x / 0x%x 字节", "the update was stopped, 0x%x of 0x%x bytes written"},
    {"已取消，手柄没有改动", "cancelled; the pad was not changed"},
    {"有一帧无法写入手柄，已发送 0x%x / 0x%x 字节",
     "a frame could not be written to the pad, 0x%x of 0x%x bytes sent"},
    {"从手柄读取失败，已发送 0x%x / 0x%x 字节",
     "reading from the pad failed, 0x%x of 0x%x bytes sent"},
    {"手柄 %u 毫秒内发来的帧都没有要求可发送的数据，已发送 0x%x / 0x%x 字节",
     "the pad's frames asked for nothing the update could send for %u ms, 0x%x of 0x%x bytes "
     "sent"},
    {"固件包不适用：主 MCU 映像的版本字是 0xffffffff，这是手柄没有版本时报告的值",
     "package not accepted: the main-MCU image's version word is 0xffffffff, what a pad reports "
     "when it has none"},
    {"更新开始之前已停止，手柄没有改动",
     "stopped before the update started; the pad was not changed"},
    {"手柄正被另一个程序使用（PID %u）", "the pad is in use by another program (PID %u)"},
    {"手柄正被另一个程序或页面使用", "the pad is in use by another program or page"},
}};

// With 18 slots the ids run 129-146 for Chinese and 238-255 for English. The ranges must stay
// apart, since LoadStringById tries the Chinese one first.
constexpr unsigned kChineseBaseId = 129;
constexpr unsigned kEnglishBaseId = 238;

}  // namespace

std::string LoadStringById(unsigned id) {
    // The lower bound is tested before the subtraction, so the index cannot wrap: id 140 gives row
    // 11.
    if (id >= kChineseBaseId && id < kChineseBaseId + kTextSlotCount)
        return std::string(kTexts[id - kChineseBaseId].chinese);
    if (id >= kEnglishBaseId && id < kEnglishBaseId + kTextSlotCount)
        return std::string(kTexts[id - kEnglishBaseId].english);
    return {};
}

std::string LoadLangString(int slot) {
    return LoadLangStringIn(slot, GetUserInterfaceLanguage());
}

std::string LoadLangStringIn(int slot, unsigned language) {
    // Only 2052 selects Chinese; another Chinese identifier, such as 1028 for Taiwan, gets
    // English.
    const unsigned base = language == kLangChinesePrc ? kChineseBaseId : kEnglishBaseId;
    // The sum is unsigned: slot -1 wraps to id 128 or 237, just below its range, and so ends as an
    // empty text.
    return LoadStringById(base + static_cast<unsigned>(slot));
}

// Returns the format as stored, with its placeholders still unfilled.
std::string LoadReasonString(int reason, unsigned language) {
    // Checked while still signed: the cast below would turn -1 into a huge index, and operator[]
    // need not check its range.
    if (reason < 0 || reason >= kReasonSlotCount) return {};
    const TextPair& pair = kReasons[static_cast<std::size_t>(reason)];
    return std::string(language == kLangChinesePrc ? pair.chinese : pair.english);
}
