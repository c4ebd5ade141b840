#pragma once

#include <chrono>
#include <cstdint>

// A plain sleep of the calling thread. Protocol pauses (1000 ms erase, 300 ms
// resend, 5 ms poll) all go through here so that tests can run them on a faster
// clock while the code path stays the same. Read time-outs are not scaled.
void PauseMs(std::uint32_t milliseconds);

// Factor applied to every pause; 1.0 on a real pad. KORVEX_PAUSE_SCALE in the
// environment sets it at start.
void SetPauseScale(double scale);
double GetPauseScale();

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
