#include "support/Clock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#include <time.h>
#endif

namespace {

double ScaleFromEnvironment() {
    const char* value = std::getenv("KORVEX_PAUSE_SCALE");
    if (value == nullptr) return 1.0;
    char* end = nullptr;
    const double scale = std::strtod(value, &end);
    return (end != value && scale >= 0.0 && scale <= 1.0) ? scale : 1.0;
}

std::atomic<double>& Scale() {
    static std::atomic<double> scale{ScaleFromEnvironment()};
    return scale;
}

}  // namespace

void SetPauseScale(double scale) {
    Scale().store(scale);
}
double GetPauseScale() {
    return Scale().load();
}

void PauseMs(std::uint32_t milliseconds) {
    PauseUntil(PauseClock::now(), milliseconds);
}

void PauseUntil(PauseClock::time_point from, std::uint32_t milliseconds) {
    // Rounded up: a scaled pause is never shorter than its share of the original.
    const auto length = std::chrono::ceil<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(milliseconds * Scale().load()));
    const PauseClock::time_point deadline = from + length;
#if defined(__linux__)
    // libstdc++'s steady clock is CLOCK_MONOTONIC: an absolute sleep on it
    // neither drifts across a signal nor pays for the time taken to compute it.
    static_assert(PauseClock::is_steady);
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    timespec until{};
    until.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1'000'000'000);
    until.tv_nsec = static_cast<long>(sinceEpoch.count() % 1'000'000'000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
#else
    std::this_thread::sleep_until(deadline);
#endif
}

long CurrentTimerSlackNs() {
#if defined(__linux__)
    const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    return slack < 0 ? -1 : static_cast<long>(slack);
#else
    return -1;
#endif
}

PreciseTimers::PreciseTimers() : m_PreviousSlackNs(CurrentTimerSlackNs()) {
#if defined(__linux__)
    // 1 ns: 0 would mean "back to the default" for this call.
    if (m_PreviousSlackNs >= 0) ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
#endif
}

PreciseTimers::~PreciseTimers() {
#if defined(__linux__)
    if (m_PreviousSlackNs > 0)
        ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(m_PreviousSlackNs), 0, 0, 0);
#endif
}

PauseDeadline::PauseDeadline(std::uint32_t milliseconds)
    : m_Length(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::milli>(milliseconds * Scale().load()))),
      m_End(std::chrono::steady_clock::now() + m_Length) {}

void PauseDeadline::Restart() {
    m_End = std::chrono::steady_clock::now() + m_Length;
}

bool PauseDeadline::Passed() const {
    return std::chrono::steady_clock::now() >= m_End;
}
