/*
 * Counts losses per URI in a table and keeps in step a queue ordered by that count, so due() reads
 * only its head.
 */
#include "lost_announcements.h"

#include <algorithm>

namespace vyr {
namespace gateway {

LostAnnouncements::Clock::duration LostAnnouncements::pause(unsigned losses) {
    using std::chrono::minutes;
    if (losses <= 1) return Clock::duration::zero();
    if (losses == 2) return minutes(1);
    // 10 min doubled with each further loss, up to an hour.
    const unsigned doublings = std::min(losses - 3, 3u);
    // Six losses give 10 * 8 = 80 min, cut to 60; capping the doublings bounds the shift.
    return std::min<Clock::duration>(minutes(10) * (1 << doublings), minutes(60));
}

unsigned LostAnnouncements::lost(const std::string& uri) {
    auto it = losses_.find(uri);
    if (it == losses_.end()) it = losses_.emplace(uri, 0).first;
    // Removed under the old count, which is part of its key; a new URI has no entry yet.
    queue_.erase({it->second, &it->first});
    ++it->second;
    queue_.insert({it->second, &it->first});
    return it->second;
}

void LostAnnouncements::forget(const std::string& uri) {
    auto it = losses_.find(uri);
    if (it == losses_.end()) return;
    // Must precede the table erase: the queue's ordering reads the URI stored there.
    queue_.erase({it->second, &it->first});
    losses_.erase(it);
}

unsigned LostAnnouncements::losses(const std::string& uri) const {
    auto it = losses_.find(uri);
    return it == losses_.end() ? 0 : it->second;
}

const std::string* LostAnnouncements::due(Clock::time_point up, Clock::time_point now) const {
    if (queue_.empty()) return nullptr;
    const auto& first = *queue_.begin();
    // Pauses never shrink as losses grow, so while the head must wait, the rest must too.
    return now - up >= pause(first.first) ? first.second : nullptr;
}

}  // namespace gateway
}  // namespace vyr
