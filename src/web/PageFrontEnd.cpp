/*
 * Turns the core's view state into JSON for the page's host object and puts the core's questions
 * to it. Rendering is a plain call that returns at once, while a message suspends the module until
 * the host's promise settles. A file request never reaches the page.
 */
#include "PageFrontEnd.h"

#include <emscripten.h>

#include <cstdio>

#include "support/LangStrings.h"

// clang-format off
EM_JS(void, korvex_host_render, (const char* json), {
    globalThis.korvexHost.render(UTF8ToString(json));
});
// Both strings are copied out of the module's memory before the wait begins, and the number the
// promise resolves to becomes the return value.
EM_ASYNC_JS(int, korvex_host_ask, (int kind, const char* text, const char* caption), {
    return await globalThis.korvexHost.ask(kind, UTF8ToString(text), UTF8ToString(caption));
});
// clang-format on

namespace {

// A JSON string: every control character and every character JSON reserves
// escaped, the rest as the core's UTF-8 has it.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass the test below
        // for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// These numbers are what the host's ask receives as its kind, so both sides must change together.
int KindNumber(MessageKind kind) {
    switch (kind) {
        case MessageKind::Notice:
            return 0;
        case MessageKind::VersionQuestion:
            return 1;
        case MessageKind::CloseQuestion:
            return 2;
    }
    return 0;
}

}  // namespace

// An absent titleVersion is written as null, which keeps it distinct from version 0.
std::string ViewStateJson(const ViewState& state) {
    return "{\"title\":" + JsonString(state.title) + ",\"titleVersion\":" +
           (state.titleVersion ? std::to_string(*state.titleVersion) : std::string("null")) +
           ",\"buttonEnabled\":" + (state.buttonEnabled ? "true" : "false") +
           ",\"progress\":" + std::to_string(state.progress) +
           ",\"doneShown\":" + (state.doneShown ? "true" : "false") +
           ",\"notice\":" + JsonString(state.notice) + "}";
}

void PageFrontEnd::Render(const ViewState& state) {
    // The temporary string lives until the call returns, and the page has copied it by then.
    korvex_host_render(ViewStateJson(state).c_str());
}

UserAnswer PageFrontEnd::Answer(const MessageRequest& request) {
    const std::string caption =
        request.caption.empty() ? LoadLangString(TXT_TITLE) : request.caption;
    const int answer =
        korvex_host_ask(KindNumber(request.kind), request.text.c_str(), caption.c_str());
    // A notice has only its Ok; anything but a plain Ok to a question is no.
    if (request.kind == MessageKind::Notice) return UserAnswer::Ok;
    return answer == 1 ? UserAnswer::Ok : UserAnswer::Cancel;
}

std::optional<std::string> PageFrontEnd::Answer(const FileRequest& request) {
    static_cast<void>(request);
    return std::nullopt;
}
