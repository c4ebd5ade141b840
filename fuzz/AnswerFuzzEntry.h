#pragma once

// Incoming reports as the fuzzers and the corpus replay in the tests both run
// them: a boot-mode answer in the pad's receive buffer, and application-mode frames with the
// transfer state they meet.

#include <cstddef>
#include <cstdint>
#include <string>

// False, with the reason, when an invariant of the boot answer handling broke.
bool CheckBootResponseInput(const std::uint8_t* data, std::size_t size, std::string& why);
// False, with the reason, when an invariant of the application frame handling broke.
bool CheckAppFrameInput(const std::uint8_t* data, std::size_t size, std::string& why);
