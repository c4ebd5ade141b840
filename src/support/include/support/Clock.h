#pragma once

#include <chrono>
#include <cstdint>

// Protocol pauses (1000 ms erase, 300 ms resend, 5 ms poll) all go through here
// so that tests can run them on a faster clock while the code path stays the
// same. Read time-outs are not scaled.
using PauseClock = std::chrono::steady_clock;

// A plain sleep of the calling thread.
void PauseMs(std::uint32_t milliseconds);

// Sleeps until `milliseconds` after `from` on the steady clock, so that what
// the thread did since `from` (sending a request, reading) counts inside the
// pause; returns at once when that moment has passed. Never wakes earlier.
void PauseUntil(PauseClock::time_point from, std::uint32_t milliseconds);

// Factor applied to every pause; 1.0 on a real pad. KORVEX_PAUSE_SCALE in the
// environment sets it at start.
void SetPauseScale(double scale);
double GetPauseScale();

// While it lives, the calling thread's timer slack is as small as the platform
// allows (Linux: PR_SET_TIMERSLACK), so that a 5 ms pause paid a thousand
// times in a boot-mode update ends within microseconds of its deadline rather
// than the default 50 µs later; restored afterwards.
class PreciseTimers {
public:
    PreciseTimers();
    ~PreciseTimers();
    PreciseTimers(const PreciseTimers&) = delete;
    PreciseTimers& operator=(const PreciseTimers&) = delete;

    // The slack in nanoseconds the thread had before; -1 where unknown.
    long PreviousSlackNs() const { return m_PreviousSlackNs; }

private:
    long m_PreviousSlackNs = -1;
};

// The calling thread's timer slack in nanoseconds; -1 where the platform has none.
long CurrentTimerSlackNs();

// How long `milliseconds` lasts on the pauses' scale: the length of a bound
// that tests meet sooner when they run the pauses faster.
std::chrono::steady_clock::duration ScaledLength(std::uint32_t milliseconds);

// A bound on a wait, in the same scaled milliseconds as the pauses, so that a
// test that runs the pauses faster meets the bound just as much sooner. Starts
// when it is made; Restart() starts it again.
class PauseDeadline {
public:
    explicit PauseDeadline(std::uint32_t milliseconds);
    void Restart();
    bool Passed() const;

private:
    std::chrono::steady_clock::duration m_Length;
    std::chrono::steady_clock::time_point m_End;
};
