#include <cstdlib>

#include "device/HidBackend.h"

std::unique_ptr<HidBackend> CreateHidBackend() {
#if defined(__linux__)
    // Pad emulators serve Unix sequenced-packet sockets, which only Linux has.
    const char* directory = std::getenv("KORVEX_HID_EMULATOR_DIR");
    if (directory != nullptr && *directory != '\0') return CreateEmulatorBackend(directory);
#endif
    return CreateHidapiBackend();
}
