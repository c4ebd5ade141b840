#pragma once

// Parses a command's JSON output with a strict reader: one document, nothing
// after it, no comments, no trailing commas, so that output a script's parser
// would reject fails here too.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// Whether `text` is well-formed UTF-8: no stray continuation byte, no cut
// sequence, no overlong form, no surrogate, nothing past U+10FFFF.
inline bool IsWellFormedUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80         ? 1
                                   : lead >> 5 == 0x6  ? 2
                                   : lead >> 4 == 0xE  ? 3
                                   : lead >> 3 == 0x1E ? 4
                                                       : 0;
        if (length == 0 || text.size() - at < length) return false;
        std::uint32_t codePoint = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if (next >> 6 != 0x2) return false;
            codePoint = codePoint << 6 | (next & 0x3F);
        }
        const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < shortest[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        at += length;
    }
    return true;
}

inline testing::AssertionResult ParseStrictJson(const std::string& text, Json::Value& value) {
    // A script's parser may refuse a document that is not UTF-8; this one need not.
    if (!IsWellFormedUtf8(text))
        return testing::AssertionFailure() << "not well-formed UTF-8: " << text;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["failIfExtra"] = true;
    builder.settings_["rejectDupKeys"] = true;
    std::string errors;
    std::istringstream stream(text);
    if (!Json::parseFromStream(builder, stream, &value, &errors))
        return testing::AssertionFailure() << errors << "in: " << text;
    return testing::AssertionSuccess();
}

// The member names of an object, sorted, for comparing a document's keys with
// the documented ones.
inline std::vector<std::string> Keys(const Json::Value& object) {
    std::vector<std::string> names = object.getMemberNames();
    std::sort(names.begin(), names.end());
    return names;
}
