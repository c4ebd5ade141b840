#pragma once

// The page's own texts, beside the core's: what only a page says (its
// connect button, the chooser's note after a reset). Ids from 100 up, so that
// the page asks for every text by one number (docs/web.md).

#include <string>

enum PageText : int {
    PAGE_CONNECT = 100,
    PAGE_INSTRUCTIONS = 101,
    PAGE_RECONNECT = 102,
    PAGE_PACKAGE = 103,
    PAGE_NO_WEBHID = 104,
    PAGE_OK = 105,
    PAGE_CANCEL = 106,
};

// A text in `language` (kLangChinesePrc, or English for any other): the core's
// text slots below 100, the page's from 100; empty for an id of neither.
std::string PageTextIn(int id, unsigned language);
