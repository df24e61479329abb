#pragma once

// How many bytes of local messages the gateway may deliver now, so that what waits for
// the WAN link (in our send queue and in the kernel's) stays within about half a second
// of what the link carries: a message of a bystander then waits behind a second or so of
// a flood, and the link's pings and pongs, which queue behind the same bytes, arrive long
// before the peer's liveness limit.
//
// The link's rate is measured in windows of 100 ms: while it is busy (bytes waiting
// throughout a window) the budget follows it, else it may grow to what the link carried;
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
    static constexpr std::chrono::milliseconds window{100};
    static constexpr std::chrono::milliseconds drainTime{500};

    // `waiting`: bytes handed to the link and not yet taken by its peer; `taken`: all the
    // bytes that its peer has taken so far. The bytes that may be delivered now, 0 for none.
    uint64_t allowance(Clock::time_point now, uint64_t waiting, uint64_t taken);
    uint64_t budget() const { return current; }

private:
    uint64_t current = initialBudget;
    bool started = false;
    Clock::time_point windowStart;
    uint64_t takenAtStart = 0;
    bool busy = false;  // bytes waited at every look in this window
};

}  // namespace gateway
}  // namespace vyr
