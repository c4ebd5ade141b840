#pragma once

// One package input through the payload-total walk and the sequential reader, as
// the fuzzer and the corpus replay in the tests both run it.

#include <cstddef>
#include <cstdint>
#include <string>

// False, with the reason, when an invariant of the package reader broke.
bool CheckPackageInput(const std::uint8_t* data, std::size_t size, std::string& why);
