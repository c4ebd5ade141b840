// The timed read that every backend runs its primitive in: which look ends it,
// and how long each look may wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "device/TimedRead.h"

namespace {

using namespace std::chrono_literals;

// Every look is scripted; the time-outs are either long enough never to pass
// during the test or already over, so no case depends on how fast it runs.
TEST(ReadWithTimeout, EndsOnWhatTheLooksFind) {
    struct Case {
        const char* name;
        int timeoutMs;
        std::vector<ReadStep> steps;
        ReadOutcome outcome;
    };
    constexpr int kLong = 60'000;
    const Case cases[] = {
        {"a report at once", kLong, {ReadStep::Report}, ReadOutcome::Report},
        {"a wait that ended early is waited again",
         kLong,
         {ReadStep::Waited, ReadStep::Report},
         ReadOutcome::Report},
        {"nothing by the deadline", 0, {ReadStep::Waited}, ReadOutcome::Timeout},
        {"a signal at the deadline gets one more look",
         0,
         {ReadStep::Again, ReadStep::Report},
         ReadOutcome::Report},
        {"a signal and then nothing", 0, {ReadStep::Again, ReadStep::Waited}, ReadOutcome::Timeout},
        {"part of a report, then the rest",
         kLong,
         {ReadStep::Again, ReadStep::Again, ReadStep::Report},
         ReadOutcome::Report},
        {"an error ends it", kLong, {ReadStep::Waited, ReadStep::Error}, ReadOutcome::Error},
        {"a pad gone is told apart",
         kLong,
         {ReadStep::Again, ReadStep::Disconnected},
         ReadOutcome::Disconnected},
        {"a time-out below zero only looks", -5, {ReadStep::Waited}, ReadOutcome::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::chrono::microseconds> waits;
        const ReadOutcome outcome =
            ReadWithTimeout(c.timeoutMs, [&](std::chrono::microseconds wait) {
                waits.push_back(wait);
                // A look past the script would loop for ever; fail it instead.
                return waits.size() <= c.steps.size() ? c.steps[waits.size() - 1] : ReadStep::Error;
            });
        EXPECT_EQ(outcome, c.outcome);
        ASSERT_EQ(waits.size(), c.steps.size());
        // The first look may wait the whole time-out; later ones what is left
        // of it, and nothing once it has passed.
        const std::chrono::microseconds whole = std::chrono::milliseconds(std::max(c.timeoutMs, 0));
        EXPECT_EQ(waits.front(), whole);
        for (std::size_t i = 1; i < waits.size(); ++i) {
            EXPECT_LE(waits[i], whole);
            if (c.timeoutMs > 0)
                EXPECT_GT(waits[i], whole - 10s);
            else
                EXPECT_EQ(waits[i], 0us);
        }
    }
}

}  // namespace
