// The gateway's budget for local messages against simulated WAN links, with the time
// passed in: what the link has not sent yet stays within a second or so of its rate (a
// bystander's wait, the link's pings), and the link carries what it can whatever its round
// trip, also when local input pauses, thins out or the acknowledgements come in bursts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "uplink.h"

namespace vyr::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = UplinkBudget::Clock;

// A stretch of time on the link: its rate, and what local clients offer meanwhile.
struct Phase {
    double seconds;
    double rate;           // bytes a second the link sends
    double offered = -1;   // bytes a second that local clients send; -1: a flood, 0: nothing
    bool measured = true;  // counted in the outcome
    double ackStall = 0;   // seconds from the phase's start in which no acknowledgement arrives
};

struct Outcome {
    double carried = 0;      // share of what the link could send that it sent, in measured flood phases
    double longestWait = 0;  // seconds of link time that unsent bytes waited at most, in measured phases
    uint64_t budget = 0;     // at the end
};

// Local messages of `message` bytes are delivered whenever some wait and the budget allows,
// asked every `pass` ms (the gateway's pass; longer on a busy machine). The link sends in
// steps of a millisecond and acknowledges once per round trip what it sent a round trip
// before, as a window of TCP does on a long path. No local input, no look at the budget:
// the gateway asks it only when local messages wait.
Outcome simulate(UplinkBudget& uplink, std::chrono::milliseconds rtt, uint64_t message,
                 const std::vector<Phase>& phases, int pass = 1) {
    const auto start = Clock::time_point() + 1000h;
    const int rttSteps = static_cast<int>(rtt.count());
    double notSent = 0, taken = 0, waiting = 0;
    std::deque<std::pair<int, double>> inFlight;  // (step sent, bytes)
    double capacity = 0, sentMeasured = 0;
    Outcome run;
    int n = 0;
    for (const Phase& phase : phases) {
        const int phaseStart = n;
        for (; n < phaseStart + phase.seconds * 1000; ++n) {
            const double sent = std::min(notSent, phase.rate * 0.001);
            notSent -= sent;
            if (sent > 0) inFlight.emplace_back(n, sent);
            const bool stalled = n - phaseStart < phase.ackStall * 1000;
            if (!stalled && (rttSteps == 0 || n % rttSteps == 0)) {
                for (; !inFlight.empty() && inFlight.front().first <= n - rttSteps; inFlight.pop_front())
                    taken += inFlight.front().second;
            }
            if (phase.offered < 0)
                waiting = static_cast<double>(message);
            else
                waiting += phase.offered * 0.001;
            if (n % pass == 0 && waiting >= static_cast<double>(message)) {
                const uint64_t allowance = uplink.allowance(start + n * 1ms, static_cast<uint64_t>(notSent),
                                                            static_cast<uint64_t>(taken), rtt);
                for (uint64_t delivered = 0; delivered < allowance && waiting >= static_cast<double>(message);
                     delivered += message) {
                    notSent += static_cast<double>(message);
                    if (phase.offered >= 0) waiting -= static_cast<double>(message);
                }
            }
            if (phase.measured) {
                if (phase.offered < 0) {
                    capacity += phase.rate * 0.001;
                    sentMeasured += sent;
                }
                if (phase.rate > 0) run.longestWait = std::max(run.longestWait, notSent / phase.rate);
            }
        }
    }
    run.carried = capacity > 0 ? sentMeasured / capacity : 0;
    run.budget = uplink.budget();
    return run;
}

// A flood that starts the budget afresh and is not measured, so that what follows starts
// from what the link has shown.
Phase warmUp(double rate, double seconds = 5) { return {seconds, rate, -1, false}; }

// The gateway's passes: a look each millisecond, and each 5 ms as on a busy machine.
constexpr int passes[] = {1, 5};

TEST(UplinkBudgetTest, FloodCarriesTheLinkAndWhatWaitsStaysWithinASecondAtAnyRoundTrip) {
    struct Case {
        double rate;  // bytes a second
        uint64_t message;
        double longestWait;  // seconds
    } cases[] = {
        {30e3, 10000, 1.5}, {60e3, 10000, 1.0},  {100e3, 10000, 1.0}, {1e6, 10000, 0.7},   {10e6, 7000, 0.7},
        {10e6, 10000, 0.7}, {100e6, 10000, 0.05}, {30e3, 100, 1.5},   {1e6, 300000, 1.0},
    };
    for (const int pass : passes) {
        for (const auto rtt : {0ms, 50ms, 150ms, 300ms, 600ms}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << c.rate << " B/s, round trip " << rtt.count() << " ms, messages of "
                                                << c.message << " B, a look every " << pass << " ms");
                UplinkBudget uplink;
                // The budget starts small: a few round trips to grow.
                const Outcome run = simulate(uplink, rtt, c.message, {{3, c.rate, -1, false}, {20, c.rate}}, pass);
                EXPECT_GE(run.carried, 0.98);
                EXPECT_LE(run.longestWait, c.longestWait);
                EXPECT_GE(run.budget, UplinkBudget::minBudget);
                EXPECT_LE(run.budget, UplinkBudget::maxBudget);
            }
        }
    }
}

// How the budget follows what it has seen: a flood after a quiet while, or after a thin
// stream, carries the link from its first second; a slower link is followed down; a burst
// of late acknowledgements is no reason to let seconds of a slow link wait.
TEST(UplinkBudgetTest, FollowsTheLinkThroughPausesAndChanges) {
    struct Case {
        const char* name;
        std::vector<Phase> phases;
        double leastCarried;  // of the measured floods
        double longestWait;   // seconds
    };
    const double fast = 100e6, slow = 30e3;
    const Case cases[] = {
        {"a flood after a minute without local input", {warmUp(fast), {60, fast, 0, false}, {1, fast}}, 0.95, 0.05},
        {"a flood after 10 s of a thin stream", {warmUp(fast), {10, fast, 20e3, false}, {1, fast}}, 0.95, 0.05},
        // Once what the fast link's budget let in has drained, a second or so of the new rate waits.
        {"a link that slows down", {warmUp(fast), {45, slow, -1, false}, {20, slow}}, 0.98, 1.5},
        // No acknowledgement in the first 2 s of each 20 s, then all of them at once.
        {"a slow link whose acknowledgements stall and then come at once",
         {warmUp(slow, 10), {20, slow, -1, true, 2}, {20, slow, -1, true, 2}},
         0.98,
         2.0},
    };
    for (const int pass : passes) {
        for (const auto rtt : {0ms, 150ms, 300ms, 600ms}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << c.name << ", round trip " << rtt.count() << " ms, a look every "
                                                << pass << " ms");
                UplinkBudget uplink;
                const Outcome run = simulate(uplink, rtt, 10000, c.phases, pass);
                EXPECT_GE(run.carried, c.leastCarried);
                EXPECT_LE(run.longestWait, c.longestWait);
            }
        }
    }
}

TEST(UplinkBudgetTest, StaysWithinItsBoundsWhenTheLinkStopsOrNothingIsSent) {
    for (const auto rtt : {0ms, 300ms}) {
        SCOPED_TRACE(testing::Message() << "round trip " << rtt.count() << " ms");
        // A link that stops taking anything: the budget falls to its least.
        UplinkBudget stalled;
        simulate(stalled, rtt, 10000, {warmUp(30e3, 1.5), {2.5, 0, -1}});
        EXPECT_EQ(stalled.budget(), UplinkBudget::minBudget);

        // A budget that nothing used does not grow: a flood after a quiet while on a slow link
        // does not start with a megabyte.
        UplinkBudget idle;
        const auto t = Clock::time_point() + 2000h;
        for (int n = 0; n < 10000; ++n) idle.allowance(t + n * 1ms, 0, 0, rtt);
        EXPECT_LE(idle.budget(), 64u * 1024u);
    }
}

}  // namespace
}  // namespace vyr::gateway
