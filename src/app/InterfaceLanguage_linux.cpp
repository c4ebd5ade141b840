// The interface language on Linux, from the locale environment.

#include <cstdlib>
#include <string_view>

#include "app/LangStrings.h"

namespace {

// A POSIX locale name names Simplified Chinese when its language and territory
// are zh_CN, whatever encoding (".UTF-8") or modifier ("@...") follows.
bool IsChinesePrcLocale(std::string_view name) {
    if (name.substr(0, 5) != "zh_CN") return false;
    return name.size() == 5 || name[5] == '.' || name[5] == '@';
}

std::string_view Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

unsigned GetUserInterfaceLanguage() {
    // POSIX order: LANGUAGE (its first entry) wins, then LC_ALL, LC_MESSAGES, LANG.
    std::string_view language = Variable("LANGUAGE");
    language = language.substr(0, language.find(':'));
    if (!language.empty()) return IsChinesePrcLocale(language) ? kLangChinesePrc : kLangEnglishUs;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string_view value = Variable(name);
        if (!value.empty()) return IsChinesePrcLocale(value) ? kLangChinesePrc : kLangEnglishUs;
    }
    return kLangEnglishUs;
}
