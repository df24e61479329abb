#include "uplink.h"

#include <algorithm>

namespace vyr {
namespace gateway {

uint64_t UplinkBudget::allowance(Clock::time_point now, uint64_t notSent, uint64_t taken,
                                 Clock::duration roundTrip) {
    // A window without an acknowledgement in it would show a busy link carrying nothing.
    const Clock::duration window = std::max<Clock::duration>(minWindow, roundTrip);
    const auto elapsed = now - windowStart;
    if (!started || elapsed > 4 * window || taken < takenAtStart) {
        // First look, or the first after a quiet while: the window starts afresh.
        started = true;
        windowStart = now;
        takenAtStart = taken;
        busy = notSent > 0;
        busyBefore = false;
    } else if (elapsed >= window) {
        // What the link carried in the window, as half a second of it: its rate if it was
        // busy throughout; otherwise no more than it can carry, which may be more. What is
        // acknowledged in a window was sent up to a round trip or two before, so a window
        // shows the rate only if the one before it was busy too.
        const double seconds = std::chrono::duration<double>(elapsed).count();
        const double drain = static_cast<double>(taken - takenAtStart) / seconds *
                             std::chrono::duration<double>(drainTime).count();
        const uint64_t carried = drain >= static_cast<double>(maxBudget) ? maxBudget : static_cast<uint64_t>(drain);
        const bool followed = busy && busyBefore;
        current =
            std::clamp(std::min(2 * current, followed ? carried : std::max(current, carried)), minBudget, maxBudget);
        windowStart = now;
        takenAtStart = taken;
        busyBefore = busy;
        busy = notSent > 0;
    }
    if (notSent == 0) busy = false;
    return notSent < current ? current - notSent : 0;
}

}  // namespace gateway
}  // namespace vyr
