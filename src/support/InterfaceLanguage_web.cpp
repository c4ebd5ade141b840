// The interface language in the page, from the browser's language.

#include <emscripten.h>

#include <cstdlib>
#include <string_view>

#include "support/LangStrings.h"

// clang-format off
EM_JS(char*, korvex_host_language, (), {
    var text = globalThis.korvexHost.language(); var size = lengthBytesUTF8(text) + 1; var copy = _malloc(size); stringToUTF8(text, copy, size); return copy;
});
// clang-format on

namespace {

// A BCP 47 tag names Simplified Chinese when its language is zh and neither its
// script (Hant) nor its region (Taiwan, Hong Kong, Macao) says traditional:
// "zh", "zh-CN", "zh-SG", "zh-Hans-CN" do.
bool IsSimplifiedChinese(std::string_view tag) {
    if (tag.size() < 2 || (tag[0] != 'z' && tag[0] != 'Z') || (tag[1] != 'h' && tag[1] != 'H'))
        return false;
    if (tag.size() > 2 && tag[2] != '-' && tag[2] != '_') return false;
    for (const std::string_view traditional : {"Hant", "hant", "TW", "tw", "HK", "hk", "MO", "mo"})
        if (tag.find(traditional) != std::string_view::npos) return false;
    return true;
}

}  // namespace

unsigned GetUserInterfaceLanguage() {
    char* tag = korvex_host_language();
    const bool chinese = tag != nullptr && IsSimplifiedChinese(tag);
    std::free(tag);
    return chinese ? kLangChinesePrc : kLangEnglishUs;
}
