#pragma once

#include <string>

// Text slots: every user-visible text is one of these, in Chinese (id slot + 129)
// and English (id slot + 238).
enum TextSlot : int {
    TXT_SEARCH = 0,
    TXT_UPDATE = 1,
    TXT_STOP_QUESTION = 2,
    TXT_FILE_TYPE = 3,
    TXT_UPGRADED = 4,
    TXT_FW = 5,
    TXT_TITLE = 6,
    TXT_UPDATE_FAILED = 7,
    TXT_SEARCHING = 8,
    TXT_WARNING = 9,
    TXT_OPEN_ERROR = 10,
    TXT_NEED_BOOT_MODE = 11,
    TXT_USB_UPDATE = 12,
    TXT_SLOT13 = 13,
    TXT_INSTRUCTIONS = 14,
    TXT_CURRENT_IS = 15,
    TXT_RESET_HINT = 16,
    // Our own: the confirmation of a package that writes the ATmcu alone.
    TXT_ATMCU_ONLY = 17,
};

constexpr int kTextSlotCount = 18;
constexpr unsigned kLangChinesePrc = 2052;
constexpr unsigned kLangEnglishUs = 1033;

// The user's interface language as a Windows language identifier: 2052 for
// Simplified Chinese (PRC), 1033 otherwise. Asked afresh on every call.
unsigned GetUserInterfaceLanguage();

// The string-table entry with this id, or an empty text for an id without one.
std::string LoadStringById(unsigned id);

// The text of a slot in the user's current interface language (UTF-8).
std::string LoadLangString(int slot);
