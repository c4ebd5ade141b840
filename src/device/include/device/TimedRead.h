#pragma once

// The read-with-time-out loop that every backend shares; a backend brings only
// its own primitive. Like hidapi's hid_read_timeout it ends in a report, a
// time-out or an error, and tells a pad that has gone apart from other errors.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "device/HidBackend.h"
#include "support/Clock.h"

// What one look of a backend's primitive found.
enum class ReadStep {
    Report,        // a whole report is in the caller's buffer
    Waited,        // the primitive waited as long as it was told and nothing came
    Again,         // a signal, or part of a report: look again, even at the deadline
    Error,         // the connection failed, the pad may still be there
    Disconnected,  // the pad has gone
};

// Calls `look(wait)` until it brings a report or fails, or the time-out has
// passed. `wait` is how long that look may wait, zero once the deadline has
// passed (then the primitive only takes what is there); the first look gets
// the whole time-out, so that a backend that keeps its wait in the connection
// sets it once.
template <typename Look>
ReadOutcome ReadWithTimeout(int timeoutMs, Look look) {
    using Clock = std::chrono::steady_clock;
    const auto timeout = std::chrono::milliseconds(std::max(timeoutMs, 0));
    const auto deadline = Clock::now() + timeout;
    std::chrono::microseconds wait = timeout;
    for (;;) {
        switch (look(wait)) {
            case ReadStep::Report:
                return ReadOutcome::Report;
            case ReadStep::Error:
                return ReadOutcome::Error;
            case ReadStep::Disconnected:
                return ReadOutcome::Disconnected;
            case ReadStep::Waited:
                // A wait may end a clock tick before its time; the read may not.
                if (Clock::now() >= deadline) return ReadOutcome::Timeout;
                break;
            case ReadStep::Again:
                // A signal is not an unplug, and a report begun is worth one more
                // look without waiting when the time is up.
                break;
        }
        wait = std::max(std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()),
                        std::chrono::microseconds(0));
    }
}

// A look's wait in the whole milliseconds that poll() and its kind take,
// rounded up so that the wait never ends before the deadline.
inline int WaitMilliseconds(std::chrono::microseconds wait) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

// How long opening a connection to a pad emulator may wait. A pad whose
// listener never accepts (hung, or stopped once its backlog is full) would
// otherwise hold detection, `list` and the window's enumeration for good.
// Scaled like the pauses, so that tests meet it sooner, but never shorter than
// a loaded machine may take for a loopback handshake.
inline std::chrono::milliseconds ConnectBound() {
    constexpr std::uint32_t kConnectBoundMs = 1000;
    constexpr std::chrono::milliseconds kShortest{50};
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(ScaledLength(kConnectBoundMs)),
                    kShortest);
}
