#pragma once

// Parses a command's JSON output with a strict reader: one document, nothing
// after it, no comments, no trailing commas, so that output a script's parser
// would reject fails here too.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

inline testing::AssertionResult ParseStrictJson(const std::string& text, Json::Value& value) {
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
