// The interface language on Windows: the user's default UI language identifier.

#include <windows.h>

#include "support/LangStrings.h"

unsigned GetUserInterfaceLanguage() {
    return GetUserDefaultUILanguage();
}
