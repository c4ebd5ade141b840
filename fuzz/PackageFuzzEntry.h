#pragma once

// One package input, held in memory, through the payload-total walk, the image
// decoding and the checks before the question, as the fuzzer and the corpus
// replay in the tests both run it.

#include <cstddef>
#include <cstdint>
#include <string>

// False, with the reason, when an invariant of the package reader broke.
bool CheckPackageInput(const std::uint8_t* data, std::size_t size, std::string& why);
