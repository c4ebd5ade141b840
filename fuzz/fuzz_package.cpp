// libFuzzer target: the package walk and the sequential reader never crash,
// hang or read past the input, and a usable package always tiles its file.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PackageFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string why;
    if (!CheckPackageInput(data, size, why)) {
        std::fprintf(stderr, "package reader invariant broken: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
