#include <cstdlib>

#include "device/HidBackend.h"

std::unique_ptr<HidBackend> CreateHidBackend() {
#if defined(__EMSCRIPTEN__)
    // The page reaches pads only through the browser's WebHID.
    return CreateWebHidBackend();
#else
    const char* directory = std::getenv("KORVEX_HID_EMULATOR_DIR");
    const bool emulated = directory != nullptr && *directory != '\0';
#if defined(_WIN32)
    // Windows has neither Unix sockets nor sequenced packets: pad emulators
    // serve loopback TCP there.
    if (emulated) return CreateTcpEmulatorBackend(directory);
    return CreateWin32HidBackend();
#else
    if (emulated) return CreateEmulatorBackend(directory);
    return CreateHidapiBackend();
#endif
#endif
}
