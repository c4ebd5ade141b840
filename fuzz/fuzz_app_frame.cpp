// libFuzzer target: application-mode frames in any transfer state, with any
// image length and count, through the dispatcher: no crash, the state moves only
// forward, the progress stays within 0..100.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "AnswerFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string why;
    if (!CheckAppFrameInput(data, size, why)) {
        std::fprintf(stderr, "application frame handling broken: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
