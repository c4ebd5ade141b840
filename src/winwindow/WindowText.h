#pragma once

// The window's edge between the core's UTF-8 and the UTF-16 of the Win32
// calls: every text crosses it here and nowhere else.

#include <string>
#include <string_view>

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// "label|pattern|label|pattern||" to the filter GetOpenFileNameW takes: the
// same pairs, each part ended by a NUL and the list by a second one.
std::wstring OpenFileFilter(std::string_view filter);
