#pragma once

// How many bytes of local messages the gateway may deliver now, so that what the WAN link
// has not sent yet (in our send queue, in what libwebsockets kept of a write, and in the
// kernel's) stays within about half a second of what the link carries: a message of a
// bystander then waits behind half a second or so of a flood, and the link's pings and
// pongs, which queue behind the same bytes, arrive long before the peer's liveness limit.
// What is in flight is not counted: the network holds it whatever we do, and counting it
// would bound the rate by the budget over the round trip.
//
// The link's rate is measured in windows of 100 ms, or of a round trip when that is longer:
// while it is busy (unsent bytes waiting throughout a window and the one before, whose bytes
// it may see acknowledged) the budget follows it, else it may grow to what the link carried;
// at most twofold a window.

#include <chrono>
#include <cstdint>

namespace vyr {
namespace gateway {

class UplinkBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint64_t minBudget = 16u * 1024u;
    static constexpr uint64_t initialBudget = 32u * 1024u;
    static constexpr uint64_t maxBudget = 1024u * 1024u;
    static constexpr std::chrono::milliseconds minWindow{100};
    static constexpr std::chrono::milliseconds drainTime{500};

    // `notSent`: bytes handed to the link that it has not sent yet; `taken`: all the bytes
    // that its peer has acknowledged so far; `roundTrip`: the link's, zero when unknown. The
    // bytes that may be delivered now, 0 for none.
    uint64_t allowance(Clock::time_point now, uint64_t notSent, uint64_t taken, Clock::duration roundTrip);
    uint64_t budget() const { return current; }

private:
    uint64_t current = initialBudget;
    bool started = false;
    Clock::time_point windowStart;
    uint64_t takenAtStart = 0;
    bool busy = false;        // bytes waited at every look in this window
    bool busyBefore = false;  // and in the window before
};

}  // namespace gateway
}  // namespace vyr
