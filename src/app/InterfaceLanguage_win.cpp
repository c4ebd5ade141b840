// The interface language on Windows: the user's default UI language identifier.

#include <windows.h>

#include "app/LangStrings.h"

unsigned GetUserInterfaceLanguage() {
    return GetUserDefaultUILanguage();
}
