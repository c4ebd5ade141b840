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
// The text of a slot in `language` (kLangChinesePrc, or English for any other).
std::string LoadLangStringIn(int slot, unsigned language);

// Our own texts beside the string table, under no id of it: why a run ended,
// one text a cause, shown under text 7, in the log and on the command line.
// Each is a format; the update layer fills in its numbers.
enum ReasonSlot : int {
    REASON_NO_INFO = 0,
    REASON_VERSION_ADDRESS = 1,
    REASON_NO_VERSION = 2,
    REASON_NEED_BOOT_MODE = 3,
    REASON_PACKAGE_REFUSED = 4,
    REASON_NOT_OPENED = 5,
    REASON_ERASE = 6,
    REASON_WRITE = 7,
    REASON_VERSION_WORD = 8,
    REASON_PACKAGE_SHORT = 9,
    REASON_PACKAGE_SHRANK = 10,
    REASON_PACKAGE_UNREADABLE = 11,
    REASON_PAD_FAILED = 12,
    REASON_PAD_SILENT = 13,
    REASON_EARLY_DATA = 14,
    REASON_NOT_WRITTEN = 15,
    REASON_PAD_GONE = 16,
    REASON_STOPPED = 17,
    REASON_CANCELLED = 18,
    REASON_FRAME_NOT_WRITTEN = 19,
    REASON_READ_FAILED = 20,
    REASON_NO_PROGRESS = 21,
    REASON_PACKAGE_NO_VERSION = 22,
    REASON_STOPPED_BEFORE_START = 23,
    REASON_PAD_IN_USE = 24,
    REASON_PAD_HELD = 25,
};

constexpr int kReasonSlotCount = 26;
std::string LoadReasonString(int reason, unsigned language);
