#include "support/Clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#include <time.h>
#endif
#if defined(__EMSCRIPTEN__)
#include <emscripten.h>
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

#if defined(__linux__)
constexpr std::chrono::nanoseconds kWakeLeadStep{2'000};
constexpr std::chrono::nanoseconds kMaxWakeLead{500'000};

// Per thread: wake-up delays differ between a worker with a small timer slack
// and any other thread.
std::chrono::nanoseconds& WakeLead() {
    thread_local std::chrono::nanoseconds lead{0};
    return lead;
}

void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
#endif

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
    // The kernel wakes a sleeper some tens of microseconds after its time (more
    // on a virtual machine), and a boot-mode update pays that once per 5 ms
    // write. So the thread asks to be woken that much early, learnt from its
    // own recent wake-ups, and waits out what is left on the clock: the pause
    // still never ends before its deadline.
    std::chrono::nanoseconds& lead = WakeLead();
    const PauseClock::time_point wakeAt = deadline - lead;
    if (wakeAt > PauseClock::now()) {
        const auto sinceEpoch =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt.time_since_epoch());
        timespec until{};
        until.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1'000'000'000);
        until.tv_nsec = static_cast<long>(sinceEpoch.count() % 1'000'000'000);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        // A step towards the median wake-up delay: one late wake-up (another
        // process took the core) moves it by one step only.
        const auto late = PauseClock::now() - wakeAt;
        if (late > lead && lead < kMaxWakeLead)
            lead += kWakeLeadStep;
        else if (late < lead && lead >= kWakeLeadStep)
            lead -= kWakeLeadStep;
    }
    while (PauseClock::now() < deadline) {
        SpinPause();
    }
#elif defined(__EMSCRIPTEN__)
    // The page's one thread may not block: the pause yields to the browser,
    // whose timers wake it no sooner than asked, and whose input events (the
    // pad's reports) come in meanwhile.
    while (PauseClock::now() < deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - PauseClock::now());
        emscripten_sleep(
            static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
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

std::chrono::steady_clock::duration ScaledLength(std::uint32_t milliseconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(milliseconds * Scale().load()));
}

PauseDeadline::PauseDeadline(std::uint32_t milliseconds)
    : m_Length(ScaledLength(milliseconds)), m_End(std::chrono::steady_clock::now() + m_Length) {}

void PauseDeadline::Restart() {
    m_End = std::chrono::steady_clock::now() + m_Length;
}

bool PauseDeadline::Passed() const {
    return std::chrono::steady_clock::now() >= m_End;
}
