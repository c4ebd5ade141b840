// libFuzzer target: application-mode frames in any phase of a run, with any
// image length and failing writes, through the session: no crash, the phase
// moves only forward, one choice per run, nothing counted that was not written.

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
