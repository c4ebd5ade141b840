#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <string>

#include "support/LangStrings.h"
#include "support/VersionText.h"
#include "update/UpdateController.h"

namespace {

// Sets the four locale variables for one case and restores them afterwards.
class LocaleEnvironment {
public:
    explicit LocaleEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : kNames) {
            if (const char* old = ::getenv(name)) m_Saved[name] = old;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~LocaleEnvironment() {
        for (const char* name : kNames) ::unsetenv(name);
        for (const auto& [name, value] : m_Saved) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::string> m_Saved;
};

struct LanguageCase {
    std::map<std::string, std::string> environment;
    unsigned expected;
};

TEST(LangStrings, InterfaceLanguageFollowsPosixOrder) {
    const LanguageCase cases[] = {
        {{}, kLangEnglishUs},
        {{{"LANG", "C"}}, kLangEnglishUs},
        {{{"LANG", "zh_CN"}}, kLangChinesePrc},
        {{{"LANG", "zh_CN.UTF-8"}}, kLangChinesePrc},
        {{{"LANG", "zh_CN.GB18030@stroke"}}, kLangChinesePrc},
        {{{"LANG", "zh_CN@pinyin"}}, kLangChinesePrc},
        {{{"LANG", "zh_TW.UTF-8"}}, kLangEnglishUs},
        {{{"LANG", "zh_HK.UTF-8"}}, kLangEnglishUs},
        {{{"LANG", "zh_SG.UTF-8"}}, kLangEnglishUs},
        {{{"LANG", "zh_CNX"}}, kLangEnglishUs},
        {{{"LANG", "zh"}}, kLangEnglishUs},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, kLangChinesePrc},
        {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, kLangChinesePrc},
        {{{"LC_ALL", "zh_CN.UTF-8"}, {"LANGUAGE", "en_GB:zh_CN"}}, kLangEnglishUs},
        {{{"LC_ALL", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN:en"}}, kLangChinesePrc},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN"}}, kLangChinesePrc},
        // An empty LANGUAGE is no choice at all: the next variable decides.
        {{{"LANGUAGE", ""}, {"LANG", "zh_CN.UTF-8"}}, kLangChinesePrc},
        // As gettext: under the C locale, however named or left unset, LANGUAGE counts for nothing.
        {{{"LANGUAGE", "zh_CN"}}, kLangEnglishUs},
        {{{"LANGUAGE", "zh_CN"}, {"LANG", "C"}}, kLangEnglishUs},
        {{{"LANGUAGE", "zh_CN"}, {"LC_ALL", "POSIX"}, {"LANG", "zh_CN.UTF-8"}}, kLangEnglishUs},
        {{{"LANGUAGE", "zh_CN"}, {"LC_MESSAGES", "C"}, {"LANG", "zh_CN.UTF-8"}}, kLangEnglishUs},
    };
    for (const LanguageCase& c : cases) {
        LocaleEnvironment environment(c.environment);
        std::string described;
        for (const auto& [name, value] : c.environment) described += name + "=" + value + " ";
        EXPECT_EQ(GetUserInterfaceLanguage(), c.expected) << described;
    }
}

TEST(LangStrings, SlotsComeFromTheTableOfTheCurrentLanguage) {
    {
        LocaleEnvironment chinese(std::map<std::string, std::string>{{"LANG", "zh_CN.UTF-8"}});
        EXPECT_EQ(LoadLangString(TXT_TITLE), "Korvex Update v2.00");
        EXPECT_EQ(LoadLangString(TXT_USB_UPDATE), "USB 升级");
        EXPECT_EQ(LoadLangString(TXT_SLOT13), "请升级到最新版本");
        EXPECT_EQ(LoadLangString(TXT_RESET_HINT).substr(0, 20), "* If anything wrong.");
    }
    {
        // Read afresh on every call: the same process now gets English.
        LocaleEnvironment english(std::map<std::string, std::string>{{"LANG", "en_US.UTF-8"}});
        EXPECT_EQ(LoadLangString(TXT_USB_UPDATE), "USB Update");
        EXPECT_EQ(LoadLangString(TXT_SLOT13), LoadLangString(TXT_INSTRUCTIONS));
        EXPECT_EQ(LoadLangString(TXT_INSTRUCTIONS),
                  "1. Hold down pair button and connect to PC via USB cable.\r\n\r\n2. Click "
                  "\"USB Update\" button and select firmware file.");
    }
}

TEST(LangStrings, IdsOutsideTheTwoRangesHoldNoText) {
    EXPECT_EQ(LoadStringById(129), "搜索");
    EXPECT_EQ(LoadStringById(145), LoadStringById(254));
    EXPECT_EQ(LoadStringById(238), "Search");
    for (unsigned id : {0u, 128u, 147u, 200u, 237u, 256u}) EXPECT_EQ(LoadStringById(id), "") << id;
}

// Every slot in both languages, as written in the string table the texts come from.
TEST(LangStrings, AllSlotsInBothLanguages) {
    const std::string instructionsEn =
        "1. Hold down pair button and connect to PC via USB cable.\r\n\r\n2. Click \"USB "
        "Update\" button and select firmware file.";
    const std::string resetHint =
        "* If anything wrong. Hold START 8 seconds can reset controller. You can try to update "
        "firmware again";
    struct Slot {
        int slot;
        std::string chinese;
        std::string english;
    };
    const Slot slots[] = {
        {TXT_SEARCH, "搜索", "Search"},
        {TXT_UPDATE, "更新", "Update"},
        {TXT_STOP_QUESTION, "正在更新固件,是否立即停止？",
         "The new firmware is updating,and it is turned off"},
        {TXT_FILE_TYPE, "文件类型中显示的内容", "File type"},
        {TXT_UPGRADED, "升级成功。", "Firmware upgraded!"},
        {TXT_FW, "固件版本", "Fw"},
        {TXT_TITLE, "Korvex Update v2.00", "Korvex Update v2.00"},
        {TXT_UPDATE_FAILED, "固件更新失败", "Firmware update failure"},
        {TXT_SEARCHING, "正在搜索蓝牙设备", "Searching for Bluetooth devices"},
        {TXT_WARNING, "警告", "warning"},
        {TXT_OPEN_ERROR, "打开蓝牙设备错误", "Open bluetooth error"},
        {TXT_NEED_BOOT_MODE, "固件更新失败,请将手柄工作在 BOOT 模式",
         "Firmware update failure, please handle work in BOOT mode"},
        {TXT_USB_UPDATE, "USB 升级", "USB Update"},
        {TXT_SLOT13, "请升级到最新版本", instructionsEn},
        {TXT_INSTRUCTIONS,
         "1. 按住配对键并插入PC。\r\n\r\n2. 点击 USB 升级按钮，选择升级文件升级。", instructionsEn},
        {TXT_CURRENT_IS, "当前版本为", "and current is"},
        {TXT_RESET_HINT, resetHint, resetHint},
        {TXT_ATMCU_ONLY, "只写入 ATmcu，手柄自身的版本保持为",
         "Only the ATmcu is written; the pad's own version stays at"},
    };
    static_assert(std::size(slots) == static_cast<std::size_t>(kTextSlotCount));
    for (const Slot& expected : slots) {
        SCOPED_TRACE(expected.slot);
        {
            LocaleEnvironment chinese(std::map<std::string, std::string>{{"LANG", "zh_CN.UTF-8"}});
            EXPECT_EQ(LoadLangString(expected.slot), expected.chinese);
        }
        LocaleEnvironment english(std::map<std::string, std::string>{{"LANG", "en_US.UTF-8"}});
        EXPECT_EQ(LoadLangString(expected.slot), expected.english);
    }
}

// The four forms of the version confirmation: a beta marker only where the beta
// number is not 0, the device's part after "and current is".
TEST(LangStrings, VersionConfirmationInItsFourForms) {
    LocaleEnvironment english(std::map<std::string, std::string>{{"LANG", "en_US.UTF-8"}});
    struct Case {
        std::uint32_t package;
        std::uint32_t device;
        const char* prompt;
    };
    const Case cases[] = {
        {0x000100C8, 0x00020096, "Fw 2.00 beta1 and current is 1.50 beta2\n"},
        {0x000300C8, 150, "Fw 2.00 beta3 and current is 1.50\n"},
        {200, 0x00020096, "Fw 2.00 and current is 1.50 beta2\n"},
        {200, 150, "Fw 2.00 and current is 1.50\n"},
        {7, 105, "Fw 0.07 and current is 1.05\n"},
        // No version answer yet: the marker word, shown as it is.
        {200, kVersionUnknown, "Fw 2.00 and current is 231.30 beta23130\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatVersionPrompt(c.package, c.device), c.prompt);
    LocaleEnvironment chinese(std::map<std::string, std::string>{{"LANG", "zh_CN.UTF-8"}});
    EXPECT_EQ(FormatVersionPrompt(0x000300C8, 150), "固件版本 2.00 beta3 当前版本为 1.50\n");
    // A package that writes the ATmcu alone: its version, and the pad's that stays.
    PackageCheck atMcuOnly;
    atMcuOnly.version = 105;
    atMcuOnly.writesMainVersion = false;
    EXPECT_EQ(FormatConfirmation(atMcuOnly, 0x00020096),
              "ATmcu 固件版本 1.05\n只写入 ATmcu，手柄自身的版本保持为 1.50 beta2\n");
}

// The forms every title, prompt, log line and command line output take from
// the one formatter.
TEST(VersionText, EachFormOfAVersionWord) {
    struct Case {
        std::uint32_t word;
        VersionFormat format;
        const char* text;
    };
    const Case cases[] = {
        {200, {}, "2.00"},
        {0x000300C8, {}, "2.00 beta3"},
        {0xFFFFFFFF, {}, "655.35 beta65535"},
        {0x00030069, {2, BetaShown::Never}, "1.05"},
        // The log line's single-precision quotient: 105 has always logged as 1.0.
        {105, {1, BetaShown::AlwaysLowByte}, "1.0 beta0"},
        {0x01230096, {1, BetaShown::AlwaysLowByte}, "1.5 beta35"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatVersionWord(c.word, c.format), c.text) << c.word;
    // With two decimals the single-precision quotient never moves a digit, so
    // the command line's exact hundredths are the same text.
    for (std::uint32_t number = 0; number <= 0xFFFF; ++number) {
        char exact[16];
        std::snprintf(exact, sizeof exact, "%u.%02u", number / 100, number % 100);
        ASSERT_EQ(FormatVersionWord(number), exact);
    }
}

}  // namespace

// A reason is a format filled in with the same numbers in either language, so
// both texts must take the same conversions in the same order; a Chinese text
// that took a %s where the English takes a %u would read past its arguments.
TEST(LangStrings, EveryReasonHasBothLanguagesTakingTheSameNumbers) {
    const auto conversions = [](const std::string& format) {
        std::string kinds;
        for (std::size_t at = format.find('%'); at != std::string::npos;
             at = format.find('%', at + 1)) {
            std::size_t end = at + 1;
            while (end < format.size() &&
                   std::string_view("0123456789l").find(format[end]) != std::string_view::npos)
                ++end;
            if (end < format.size()) kinds += format[end];
            at = end;
        }
        return kinds;
    };
    for (int reason = 0; reason < kReasonSlotCount; ++reason) {
        SCOPED_TRACE(reason);
        const std::string chinese = LoadReasonString(reason, kLangChinesePrc);
        const std::string english = LoadReasonString(reason, kLangEnglishUs);
        ASSERT_FALSE(chinese.empty());
        ASSERT_FALSE(english.empty());
        EXPECT_NE(chinese, english);
        EXPECT_EQ(conversions(chinese), conversions(english)) << chinese << "\n" << english;
    }
    EXPECT_EQ(LoadReasonString(kReasonSlotCount, kLangEnglishUs), "");
    EXPECT_EQ(LoadReasonString(-1, kLangChinesePrc), "");
}
