// libFuzzer target: whatever a pad puts in a boot-mode answer, the answer rule,
// the header and record decoders and the information query's title never crash
// and keep to their rules.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "AnswerFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string why;
    if (!CheckBootResponseInput(data, size, why)) {
        std::fprintf(stderr, "boot answer handling broken: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
