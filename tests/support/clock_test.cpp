// Protocol pauses: never shorter than asked, counted from the moment given.

#include "support/Clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(PauseUntil, EndsNoSoonerThanItsLengthAfterTheGivenMoment) {
    struct Case {
        const char* name;
        double scale;
        std::uint32_t milliseconds;
        std::chrono::microseconds startedAgo;
    };
    const Case cases[] = {
        {"from now", 1.0, 5, 0us},
        {"part of it spent sending", 1.0, 5, 3000us},
        {"already over", 1.0, 5, 20000us},
        {"scaled, rounded up", 0.01, 5, 0us},
        {"scaled erase pause", 0.01, 1000, 2000us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPauseScale(c.scale);
        const PauseClock::time_point from = PauseClock::now() - c.startedAgo;
        PauseUntil(from, c.milliseconds);
        const std::chrono::duration<double, std::milli> elapsed = PauseClock::now() - from;
        EXPECT_GE(elapsed.count(), c.milliseconds * c.scale);
    }
    SetPauseScale(1.0);
}

// The thread learns to ask for its wake-up early; the rest of the pause is
// waited out on the clock, so a run of pauses, as a boot-mode update makes
// them, still never ends one early.
TEST(PauseUntil, ARunOfPausesNeverEndsOneEarly) {
    const PreciseTimers precise;
    for (int i = 0; i < 60; ++i) {
        const PauseClock::time_point from = PauseClock::now();
        PauseUntil(from, 1);
        const auto elapsed = PauseClock::now() - from;
        ASSERT_GE(elapsed, 1ms) << "pause " << i;
    }
}

TEST(PreciseTimers, LowersTheThreadsSlackAndRestoresIt) {
    const long before = CurrentTimerSlackNs();
    if (before < 0) GTEST_SKIP() << "no timer slack on this platform";
    {
        const PreciseTimers precise;
        EXPECT_EQ(precise.PreviousSlackNs(), before);
        EXPECT_EQ(CurrentTimerSlackNs(), 1);
    }
    EXPECT_EQ(CurrentTimerSlackNs(), before);
}

}  // namespace
