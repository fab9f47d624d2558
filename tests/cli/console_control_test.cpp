// Windows only: the console's control events reach the run as Ctrl-C does
// (FlashSignal in signal_test.cpp runs them through a whole write), and a
// closing console holds Windows off until the run is over, since Windows
// ends the process as soon as the handler returns.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>

#include "cli/stop_signals.h"
#include "cli/wakeup.h"

namespace kvxflash::testing {
namespace {

TEST(ConsoleControl, CtrlCAndCtrlBreakInterruptAndReturnAtOnce) {
    auto wakeup = std::make_shared<Wakeup>();
    StopSignals relay(wakeup);
    relay.Deliver(CTRL_C_EVENT);
    EXPECT_EQ(wakeup->Now().interrupts, 1);
    relay.Deliver(CTRL_BREAK_EVENT);
    EXPECT_EQ(wakeup->Now().interrupts, 2);
}

TEST(ConsoleControl, ClosingTheConsoleInterruptsAndWaitsUntilTheRunIsOver) {
    for (const int event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE(event);
        auto wakeup = std::make_shared<Wakeup>();
        auto relay = std::make_unique<StopSignals>(wakeup);
        // As the thread Windows makes for the handler.
        auto handler = std::async(std::launch::async, [&relay, event] { relay->Deliver(event); });
        const Wakeup::Count count = wakeup->Wait({}, std::chrono::minutes(1), false);
        EXPECT_EQ(count.interrupts, 1);
        // The run is still ending: Windows must not end the process yet.
        EXPECT_EQ(handler.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        relay.reset();
        EXPECT_EQ(handler.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    }
}

}  // namespace
}  // namespace kvxflash::testing
