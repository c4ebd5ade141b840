/*
 * Converts text between UTF-8 and the UTF-16 of the Win32 calls, and builds the file dialog's
 * NUL-separated filter on top of that. Both conversions ask the system for the length first, then
 * fill a string of that size. Empty text, or text longer than INT_MAX, gives an empty string.
 */
#include "WindowText.h"

#include <windows.h>

#include <climits>

std::wstring WideFromUtf8(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    // The explicit size lets a view without a terminating NUL be converted, and keeps a terminator
    // out of the counted length.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string Utf8FromWide(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

std::wstring OpenFileFilter(std::string_view filter) {
    // The "||" that ends the list ends it here too; what follows it is not shown.
    if (const auto end = filter.find("||"); end != std::string_view::npos)
        filter = filter.substr(0, end);
    std::wstring result = WideFromUtf8(filter);
    for (wchar_t& character : result)
        if (character == L'|') character = L'\0';
    // One NUL ends the last part, a second the list.
    result.push_back(L'\0');
    result.push_back(L'\0');
    return result;
}
