// The pad's hold on Windows: a named mutex that names its holder, taken and
// let go by whichever threads start and end an exchange.

#include <gtest/gtest.h>
#include <windows.h>

#include <future>
#include <memory>

#include "device/PadHold.h"

namespace {

TEST(PadHoldWin, AHeldPlaceNamesItsHolderUntilLetGoFromAnotherThread) {
    const std::unique_ptr<PadHolds> holds = CreatePadHolds();
    HoldAttempt first = holds->TryHold("port:PCIROOT(0)#USB(2)");
    ASSERT_TRUE(first.hold) << first.problem;

    // Another thread, as a window's query thread would be.
    const HoldAttempt second = std::async(std::launch::async, [&] {
                                   return holds->TryHold("port:PCIROOT(0)#USB(2)");
                               }).get();
    EXPECT_FALSE(second.hold);
    EXPECT_TRUE(second.heldElsewhere);
    EXPECT_EQ(second.holderPid, static_cast<std::uint32_t>(GetCurrentProcessId()));
    EXPECT_TRUE(holds->TryHold("port:PCIROOT(0)#USB(3)").hold);

    // Let go on a thread that did not take it: the place is free at once.
    std::async(std::launch::async, [&] { first.hold.reset(); }).get();
    EXPECT_TRUE(holds->TryHold("port:PCIROOT(0)#USB(2)").hold);
}

}  // namespace
