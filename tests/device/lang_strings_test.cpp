/*
 * Checks how the interface language is chosen from the locale variables and which text each string
 * ID then yields. A scoped guard replaces the process's locale variables, the lookups run while it
 * lives, and its destructor puts the old values back. Since the environment belongs to the whole
 * process, two guards must not overlap on different threads. The ID test needs no guard, because
 * its numeric IDs name a table entry directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "app/LangStrings.h"

namespace {

// Sets the four locale variables for one case and restores them afterwards.
class LocaleEnvironment {
public:
    explicit LocaleEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : kNames) {
            // The value is copied into a string before unsetenv, which may invalidate the pointer
            // from getenv. A variable that was unset gets no entry, while an empty one is kept as
            // empty.
            if (const char* old = ::getenv(name)) m_Saved[name] = old;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~LocaleEnvironment() {
        // Clearing comes first so that a variable the case added, but the process never had, does
        // not outlive the guard.
        for (const char* name : kNames) ::unsetenv(name);
        for (const auto& [name, value] : m_Saved) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::string> m_Saved;
};

struct LanguageCase {
    // Variables left out here are unset during the case, so the machine's own locale cannot decide
    // the result.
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
        // An empty LANGUAGE is no choice at all: the next variable decides.
        {{{"LANGUAGE", ""}, {"LANG", "zh_CN.UTF-8"}}, kLangChinesePrc},
    };
    for (const LanguageCase& c : cases) {
        // Lives for one iteration, so each case starts from the restored environment.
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
        // The English table holds the same text in both slots, unlike the Chinese one, where slot
        // 13 has its own.
        EXPECT_EQ(LoadLangString(TXT_SLOT13), LoadLangString(TXT_INSTRUCTIONS));
        EXPECT_EQ(LoadLangString(TXT_INSTRUCTIONS),
                  "1. Hold down pair button and connect to PC via USB cable.\r\n\r\n2. Click "
                  "\"USB Update\" button and select firmware file.");
    }
}

TEST(LangStrings, IdsOutsideTheTwoRangesHoldNoText) {
    EXPECT_EQ(LoadStringById(129), "搜索");
    // The last IDs of the two ranges: 129 to 145 and 238 to 254, both 17 long.
    EXPECT_EQ(LoadStringById(145), LoadStringById(254));
    EXPECT_EQ(LoadStringById(238), "Search");
    // Covers zero, the neighbours just outside both ranges, and one ID in the gap between them.
    for (unsigned id : {0u, 128u, 146u, 200u, 237u, 255u}) EXPECT_EQ(LoadStringById(id), "") << id;
}

}  // namespace
