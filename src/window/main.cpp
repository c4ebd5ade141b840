// korvex-update: the window.

#include <cstdio>
#include <cstring>

#include "UpdateApp.h"

namespace {

const char kUsage[] =
    "Usage: korvex-update [--help | --version]\n"
    "Writes new firmware to a supported USB gamepad. Connect the pad, press\n"
    "\"USB Update\" and choose a firmware package (*.dat).\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before the application object exists: they need no display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvex-update %s\n", KORVEX_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    CUpdateApp app(argc, argv);
    // Qt has taken its own options out of argv; anything left is not ours.
    if (argc > 1) {
        std::fprintf(stderr, "korvex-update: unknown argument '%s'\n%s", argv[1], kUsage);
        return 2;
    }
    app.InitInstance();
    return 0;
}
