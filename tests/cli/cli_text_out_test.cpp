// A name as the command line writes it in a line and in JSON: byte by byte,
// for the characters it escapes, every kind of sequence that is not UTF-8,
// and the well-formed ones at the edges of each length.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Commands.h"

namespace {

using korvex::cli::JsonString;
using korvex::cli::LineText;

const std::string kReplacement = "\\ufffd";

std::string Replacements(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += kReplacement;
    return text;
}

struct Case {
    const char* name;
    std::string text;
    std::string inJson;  // between the quotes
    std::string inLine;
};

TEST(TextOutTest, EachByteThatIsNotUtf8IsReplacedAndEachCharacterKeptOrEscaped) {
    const std::vector<Case> cases = {
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\"b\\c"},
        // C0, DEL and C1 at their edges, between the characters around them.
        {"controls", "\t\x1f ~\x7f\xc2\x80\xc2\x9f\xc2\xa0",
         "\\u0009\\u001f ~\\u007f\\u0080\\u009f\xc2\xa0",
         "\\x09\\x1f ~\\x7f\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
        // Format characters show nothing, and the bidirectional controls
        // reorder what follows them: escaped as the controls are, with JSON's
        // escape, which reads back as the character (beyond U+FFFF its
        // surrogate pair).
        {"bidirectional controls",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa7"
         "\xe2\x81\xa8\xe2\x81\xa9",
         "\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae"
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        // U+00AD, U+061C, U+200B, U+200F, U+2060, U+2064, U+FEFF, U+E0001.
        {"other format characters",
         "\xc2\xad\xd8\x9c\xe2\x80\x8b\xe2\x80\x8f\xe2\x81\xa0\xe2\x81\xa4\xef\xbb\xbf"
         "\xf3\xa0\x80\x81",
         "\\u00ad\\u061c\\u200b\\u200f\\u2060\\u2064\\ufeff\\udb40\\udc01",
         "\\xc2\\xad\\xd8\\x9c\\xe2\\x80\\x8b\\xe2\\x80\\x8f\\xe2\\x81\\xa0\\xe2\\x81\\xa4"
         "\\xef\\xbb\\xbf\\xf3\\xa0\\x80\\x81"},
        // Their neighbours are kept: U+00AC, U+200A, U+2010, U+205F, U+FE0F (the
        // emoji's variation selector), U+E0100.
        {"characters beside them",
         "\xc2\xac\xe2\x80\x8a\xe2\x80\x90\xe2\x81\x9f\xef\xb8\x8f\xf3\xa0\x84\x80",
         "\xc2\xac\xe2\x80\x8a\xe2\x80\x90\xe2\x81\x9f\xef\xb8\x8f\xf3\xa0\x84\x80",
         "\xc2\xac\xe2\x80\x8a\xe2\x80\x90\xe2\x81\x9f\xef\xb8\x8f\xf3\xa0\x84\x80"},

        // Not UTF-8: one replacement per byte in JSON, \xHH per byte in a line.
        {"overlong 2-byte '/'", "\xc0\xaf", Replacements(2), "\\xc0\\xaf"},
        {"overlong 2-byte U+007F", "\xc1\xbf", Replacements(2), "\\xc1\\xbf"},
        {"overlong 3-byte '/'", "\xe0\x80\xaf", Replacements(3), "\\xe0\\x80\\xaf"},
        {"overlong 3-byte U+07FF", "\xe0\x9f\xbf", Replacements(3), "\\xe0\\x9f\\xbf"},
        {"overlong 4-byte '/'", "\xf0\x80\x80\xaf", Replacements(4), "\\xf0\\x80\\x80\\xaf"},
        {"overlong 4-byte U+FFFF", "\xf0\x8f\xbf\xbf", Replacements(4), "\\xf0\\x8f\\xbf\\xbf"},
        {"first surrogate", "\xed\xa0\x80", Replacements(3), "\\xed\\xa0\\x80"},
        {"last surrogate", "\xed\xbf\xbf", Replacements(3), "\\xed\\xbf\\xbf"},
        {"U+110000", "\xf4\x90\x80\x80", Replacements(4), "\\xf4\\x90\\x80\\x80"},
        {"lead byte F5", "\xf5\x80\x80\x80", Replacements(4), "\\xf5\\x80\\x80\\x80"},
        {"byte FF", "\xff", Replacements(1), "\\xff"},
        {"2-byte cut at the end", "a\xc3", "a" + Replacements(1), "a\\xc3"},
        {"3-byte cut before a letter", "\xe2\x82z", Replacements(2) + "z", "\\xe2\\x82z"},
        {"4-byte cut at the end", "\xf0\x9f\x98", Replacements(3), "\\xf0\\x9f\\x98"},
        {"stray continuations", "\x80z\xbf", kReplacement + "z" + kReplacement, "\\x80z\\xbf"},

        // Well-formed at the edges of each length: kept as they are.
        {"U+00A0, the first 2-byte one after C1", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
        {"U+07FF", "\xdf\xbf", "\xdf\xbf", "\xdf\xbf"},
        {"U+0800", "\xe0\xa0\x80", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        {"U+D7FF, below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"U+E000, above them", "\xee\x80\x80", "\xee\x80\x80", "\xee\x80\x80"},
        {"U+FFFF", "\xef\xbf\xbf", "\xef\xbf\xbf", "\xef\xbf\xbf"},
        {"U+10000", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonString(c.text), "\"" + c.inJson + "\"");
        EXPECT_EQ(LineText(c.text), c.inLine);
    }
}

}  // namespace
