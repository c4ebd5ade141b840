#pragma once

// One program per pad. hidraw hands every input report to every open handle
// and Windows shares the pad's handles for reading and writing, so two
// programs that talk to one pad at once both read each other's answers and
// the pad receives both programs' writes. Whoever starts an exchange takes the
// hold of the pad's place first; a program that finds it taken writes nothing.
// The system ends a hold when its program dies, however it dies.

#include <cstdint>
#include <memory>
#include <string>

// A hold of one place: it lasts as long as the object.
class PadHold {
public:
    virtual ~PadHold() = default;
};

// What an attempt to take a hold came to.
struct HoldAttempt {
    // Set when the hold was taken.
    std::unique_ptr<PadHold> hold;
    // Another program holds the place (another holder in this program too).
    bool heldElsewhere = false;
    // Its process ID, 0 when it could not be read.
    std::uint32_t holderPid = 0;
    // Why no hold could be taken at all (no place to keep holds, a file there
    // that is not ours to use); empty otherwise. The caller goes on without a
    // hold rather than refuse every pad on such a machine.
    std::string problem;
};

class PadHolds {
public:
    virtual ~PadHolds() = default;
    // Takes the hold of `place` (any bytes: where a pad is attached, as the
    // device layer words it) without waiting.
    virtual HoldAttempt TryHold(const std::string& place) = 0;
};

// The platform's holds: a file locked with flock(2) under $XDG_RUNTIME_DIR
// (or /run/lock) on Linux, a named mutex on Windows; in the page the page's
// own script holds the pad (docs/web.md), and every hold here is granted.
std::unique_ptr<PadHolds> CreatePadHolds();

// The name of a place's hold, the same in every program and on every platform:
// 16 lower-case hex digits of the place's 64-bit FNV-1a hash.
std::string PadHoldName(const std::string& place);
