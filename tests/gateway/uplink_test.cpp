// The gateway's budget for local messages against simulated WAN links, with the time
// passed in: what the link has not sent yet stays within a second or so of its rate (a
// bystander's wait, the link's pings), and the link is kept busy whatever its round trip.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "uplink.h"

namespace vyr::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = UplinkBudget::Clock;

struct Link {
    double rate;                   // bytes a second, from `slowAfter` s on `laterRate`
    std::chrono::milliseconds rtt;  // what is sent is acknowledged a round trip later
    double slowAfter = 1e9;
    double laterRate = 0;
};

struct Outcome {
    double longestWait = 0;  // seconds of link time that unsent bytes waited at most, from `measureFrom` on
    double busy = 0;         // share of that time in which the link had bytes to send
    uint64_t budget = 0;     // at the end
};

// A flooder whose `message`-byte messages are delivered whenever the budget allows, over
// `link`, for `seconds`, in steps of a millisecond. Measured from `measureFrom` s on.
Outcome simulate(UplinkBudget& uplink, const Link& link, uint64_t message, double seconds, double measureFrom = 1.0) {
    const auto start = Clock::time_point() + 1000h;
    double notSent = 0, taken = 0;
    std::deque<std::pair<int, double>> inFlight;  // (step of its acknowledgement, bytes)
    const int rttSteps = static_cast<int>(link.rtt.count());
    Outcome run;
    int counted = 0, busySteps = 0;
    for (int n = 0; n < seconds * 1000; ++n) {
        const double now = n / 1000.0;
        const double r = now >= link.slowAfter ? link.laterRate : link.rate;
        const double sent = std::min(notSent, r * 0.001);
        notSent -= sent;
        if (sent > 0) inFlight.emplace_back(n + rttSteps, sent);
        while (!inFlight.empty() && inFlight.front().first <= n) {
            taken += inFlight.front().second;
            inFlight.pop_front();
        }
        const uint64_t allowance = uplink.allowance(start + n * 1ms, static_cast<uint64_t>(notSent),
                                                    static_cast<uint64_t>(taken), link.rtt);
        for (uint64_t delivered = 0; delivered < allowance; delivered += message) notSent += static_cast<double>(message);
        if (now >= measureFrom && r > 0) {
            ++counted;
            if (notSent > 0) ++busySteps;
            run.longestWait = std::max(run.longestWait, notSent / r);
        }
    }
    run.busy = counted ? static_cast<double>(busySteps) / counted : 0;
    run.budget = uplink.budget();
    return run;
}

TEST(UplinkBudgetTest, WhatWaitsStaysWithinASecondOfTheLinkAndKeepsItBusyAtAnyRoundTrip) {
    struct Case {
        double rate;  // bytes a second
        uint64_t message;
        double longestWait;  // seconds
    } cases[] = {
        {30e3, 10000, 1.5}, {60e3, 10000, 1.0},  {100e3, 10000, 1.0}, {1e6, 10000, 0.7},   {10e6, 7000, 0.7},
        {10e6, 10000, 0.7}, {100e6, 10000, 0.05}, {30e3, 100, 1.5},   {1e6, 300000, 1.0},
    };
    for (const auto rtt : {0ms, 50ms, 150ms, 300ms, 600ms}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.rate << " B/s, round trip " << rtt.count() << " ms, messages of "
                                            << c.message << " B");
            UplinkBudget uplink;
            const Outcome run = simulate(uplink, {c.rate, rtt}, c.message, 20);
            EXPECT_LE(run.longestWait, c.longestWait);
            EXPECT_GE(run.busy, 0.99);
            EXPECT_GE(run.budget, UplinkBudget::minBudget);
            EXPECT_LE(run.budget, UplinkBudget::maxBudget);
        }
    }
}

TEST(UplinkBudgetTest, FollowsALinkThatSlowsDownAndDoesNotGrowWhileIdle) {
    for (const auto rtt : {0ms, 300ms}) {
        SCOPED_TRACE(testing::Message() << "round trip " << rtt.count() << " ms");
        UplinkBudget uplink;
        // Fast, then 30 KB/s: the budget falls within a few windows; once what the fast link's
        // budget let in has drained, what waits is a second or so of the new rate.
        const Outcome slowed = simulate(uplink, {100e6, rtt, 5, 30e3}, 10000, 70, 50);
        EXPECT_LE(slowed.longestWait, 1.5);
        EXPECT_GE(slowed.busy, 0.99);
        EXPECT_LE(slowed.budget, 64u * 1024u);

        // A budget that nothing used does not grow: a flood after a quiet while on a slow link
        // does not start with a megabyte.
        const auto t = Clock::time_point() + 2000h;
        for (int n = 0; n < 10000; ++n) uplink.allowance(t + n * 1ms, 0, 0, rtt);
        EXPECT_LE(uplink.budget(), 64u * 1024u);

        // A link that stops taking anything: the budget falls to its least.
        UplinkBudget stalled;
        simulate(stalled, {30e3, rtt, 1.5, 0}, 10000, 4, 4);
        EXPECT_EQ(stalled.budget(), UplinkBudget::minBudget);
    }
}

}  // namespace
}  // namespace vyr::gateway
