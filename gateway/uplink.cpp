#include "uplink.h"

#include <algorithm>

namespace vyr {
namespace gateway {

uint64_t UplinkBudget::allowance(Clock::time_point now, uint64_t waiting, uint64_t taken) {
    const auto elapsed = now - windowStart;
    if (!started || elapsed > 4 * window || taken < takenAtStart) {
        // First look, or the first after a quiet while: the window starts afresh.
        started = true;
        windowStart = now;
        takenAtStart = taken;
        busy = waiting > 0;
        limited = false;
    } else if (elapsed >= window) {
        if (busy) {
            const double seconds = std::chrono::duration<double>(elapsed).count();
            const double rate = static_cast<double>(taken - takenAtStart) / seconds;
            const double drain = rate * std::chrono::duration<double>(drainTime).count();
            const uint64_t measured = drain >= static_cast<double>(maxBudget) ? maxBudget : static_cast<uint64_t>(drain);
            current = std::min(measured, 2 * current);
        } else if (limited) {
            current = 2 * current;
        }
        current = std::clamp(current, minBudget, maxBudget);
        windowStart = now;
        takenAtStart = taken;
        busy = waiting > 0;
        limited = false;
    }
    if (waiting == 0) busy = false;
    if (waiting >= current) {
        limited = true;
        return 0;
    }
    return current - waiting;
}

}  // namespace gateway
}  // namespace vyr
