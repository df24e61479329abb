// The gateway's budget for local messages against simulated WAN links, with the time
// passed in: what waits for the link stays within a second or two of its rate (a
// bystander's wait, the link's pings), and the link is kept busy.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "uplink.h"

namespace vyr::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = UplinkBudget::Clock;

struct Outcome {
    double longestWait = 0;  // seconds of link time that waited at most, from `measureFrom` on
    double busy = 0;         // share of that time in which the link had work
    uint64_t budget = 0;     // at the end
};

// A flooder whose `message`-byte messages are delivered whenever the budget allows, over a
// link that takes `rate` bytes a second, for `seconds`; after `slowAfter` s the rate is
// `laterRate`. Measured from `measureFrom` s on.
Outcome simulate(UplinkBudget& uplink, double rate, uint64_t message, double seconds, double slowAfter = 1e9,
                 double laterRate = 0, double measureFrom = 1.0) {
    const auto start = Clock::time_point() + 1000h;
    const auto step = 1ms;
    double waiting = 0, taken = 0;
    Outcome run;
    int counted = 0, busySteps = 0;
    for (int n = 0; n < seconds * 1000; ++n) {
        const double now = n / 1000.0;
        const double r = now >= slowAfter ? laterRate : rate;
        const double carried = std::min(waiting, r * 0.001);
        waiting -= carried;
        taken += carried;
        const uint64_t allowance =
            uplink.allowance(start + n * step, static_cast<uint64_t>(waiting), static_cast<uint64_t>(taken));
        for (uint64_t delivered = 0; delivered < allowance; delivered += message) waiting += static_cast<double>(message);
        if (now >= measureFrom && r > 0) {
            ++counted;
            if (waiting > 0) ++busySteps;
            run.longestWait = std::max(run.longestWait, waiting / r);
        }
    }
    run.busy = counted ? static_cast<double>(busySteps) / counted : 0;
    run.budget = uplink.budget();
    return run;
}

TEST(UplinkBudgetTest, WhatWaitsStaysWithinASecondOrTwoOfTheLinkAndKeepsItBusy) {
    struct Case {
        double rate;  // bytes a second
        uint64_t message;
        double longestWait;  // seconds
    } cases[] = {
        {30e3, 10000, 2.0},  {60e3, 10000, 1.5},   {100e3, 10000, 1.0}, {1e6, 10000, 0.7},
        {10e6, 10000, 0.7},  {100e6, 10000, 0.05}, {30e3, 100, 1.5},    {1e6, 300000, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " B/s, messages of " << c.message << " B");
        UplinkBudget uplink;
        const Outcome run = simulate(uplink, c.rate, c.message, 20);
        EXPECT_LE(run.longestWait, c.longestWait);
        EXPECT_GE(run.busy, 0.99);
        EXPECT_GE(run.budget, UplinkBudget::minBudget);
        EXPECT_LE(run.budget, UplinkBudget::maxBudget);
    }
}

TEST(UplinkBudgetTest, FollowsALinkThatSlowsDownAndDoesNotGrowWhileIdle) {
    UplinkBudget uplink;
    // Fast, then 30 KB/s: the budget falls within a few windows; once what the fast link's
    // budget let in has drained, what waits is a second or two of the new rate.
    const Outcome slowed = simulate(uplink, 100e6, 10000, 70, 5, 30e3, 50);
    EXPECT_LE(slowed.longestWait, 2.0);
    EXPECT_GE(slowed.busy, 0.99);
    EXPECT_LE(slowed.budget, 64u * 1024u);

    // A budget that nothing used does not grow: a flood after a quiet while on a slow link
    // does not start with a megabyte.
    const auto t = Clock::time_point() + 2000h;
    for (int n = 0; n < 10000; ++n) uplink.allowance(t + n * 1ms, 0, 0);
    EXPECT_LE(uplink.budget(), 64u * 1024u);

    // A link that stops taking anything: the budget falls to its least.
    UplinkBudget stalled;
    simulate(stalled, 30e3, 10000, 3, 1.5, 0, 3);
    EXPECT_EQ(stalled.budget(), UplinkBudget::minBudget);
}

}  // namespace
}  // namespace vyr::gateway
