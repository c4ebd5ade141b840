/*
 * Scales requested waits by one process-wide atomic factor: a pause reads it when called, a
 * deadline only when constructed, so Restart() keeps the old length.
 */
#include "app/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

double ScaleFromEnvironment() {
    const char* value = std::getenv("KORVEX_PAUSE_SCALE");
    if (value == nullptr) return 1.0;
    char* end = nullptr;
    const double scale = std::strtod(value, &end);
    // Empty text, NaN or a value outside 0 to 1 gives 1.0; trailing text is ignored, so "0.5x"
    // gives 0.5.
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
    // 5 ms at 0.01 is 50 microseconds, which a cast to whole milliseconds would lose.
    const auto scaled = std::chrono::duration<double, std::milli>(milliseconds * Scale().load());
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(scaled));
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
