// korvex-update on Windows: the window.

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "UpdateDialog.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvex-update %s\n", KORVEX_VERSION);
        return 0;
    }
    // The C runtime buffers the standard error of a program without a console
    // when it goes to a file or a pipe: trace lines would only come out at the
    // end, not as they happen.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    UpdateDialog window(GetModuleHandleW(nullptr));
    window.Run();
    return 0;
}
