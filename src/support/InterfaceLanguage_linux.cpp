// The interface language on Linux, from the locale environment.

#include <cstdlib>
#include <string_view>

#include "support/LangStrings.h"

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

// The C locale (also when nothing is set): gettext then shows the texts as
// written and ignores LANGUAGE.
bool IsCLocale(std::string_view name) {
    return name.empty() || name == "C" || name == "POSIX";
}

}  // namespace

unsigned GetUserInterfaceLanguage() {
    // The messages locale: LC_ALL, LC_MESSAGES, LANG, the first that is set.
    std::string_view locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = Variable(name);
        if (!locale.empty()) break;
    }
    // As gettext: LANGUAGE (its first entry) wins, but only over a locale that
    // is not C.
    if (IsCLocale(locale)) return kLangEnglishUs;
    std::string_view language = Variable("LANGUAGE");
    language = language.substr(0, language.find(':'));
    if (!language.empty()) return IsChinesePrcLocale(language) ? kLangChinesePrc : kLangEnglishUs;
    return IsChinesePrcLocale(locale) ? kLangChinesePrc : kLangEnglishUs;
}
