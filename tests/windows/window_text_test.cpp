// The window's edge between UTF-8 and UTF-16, and the file dialog's filter.

#include <gtest/gtest.h>

#include <string>

#include "WindowText.h"

namespace {

using namespace std::string_literals;

TEST(WindowText, TextCrossesTheEdgeBothWaysUnchanged) {
    // ASCII, Chinese (three bytes each in UTF-8) and a character outside the
    // basic plane, which UTF-16 carries as a surrogate pair.
    const struct {
        std::string utf8;
        std::wstring utf16;
    } cases[] = {
        {"", L""},
        {"USB Update", L"USB Update"},
        {"\xe5\x9b\xba\xe4\xbb\xb6\xe7\x89\x88\xe6\x9c\xac", L"\u56fa\u4ef6\u7248\u672c"},
        {"pad \xf0\x9f\x8e\xae", L"pad \xd83c\xdfae"},
    };
    for (const auto& [utf8, utf16] : cases) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(WideFromUtf8(utf8), utf16);
        EXPECT_EQ(Utf8FromWide(utf16), utf8);
    }
}

// GetOpenFileNameW reads pairs of NUL-ended strings until an empty one: a
// missing second NUL at the end runs it past the buffer.
TEST(WindowText, FileFilterEndsEachPartAndTheListWithNul) {
    const struct {
        const char* filter;
        std::wstring expected;
    } cases[] = {
        {"File type(*.dat)|*.dat||", L"File type(*.dat)\0*.dat\0\0"s},
        {"Packages|*.dat;*.bin|All|*.*||", L"Packages\0*.dat;*.bin\0All\0*.*\0\0"s},
        // Without the end mark, and with text after it that is not shown.
        {"Packages|*.dat", L"Packages\0*.dat\0\0"s},
        {"Packages|*.dat||ignored|*.x", L"Packages\0*.dat\0\0"s},
        {"\xe6\x96\x87\xe4\xbb\xb6|*.dat||", L"\u6587\u4ef6\0*.dat\0\0"s},
    };
    for (const auto& [filter, expected] : cases) {
        SCOPED_TRACE(filter);
        EXPECT_EQ(OpenFileFilter(filter), expected);
    }
}

}  // namespace
