#pragma once

// When the gateway makes again the WAN SUBSCRIBEs or REGISTERs that lost WAN links left
// unanswered. A lost link may have been the WAN router's answer to one of them (a message
// too big for it), or have nothing to do with them (a restart, a network flap). Each is made
// again on its own, so that the one at fault costs the link once more at most; one lost
// again, on its own, waits until the link has stayed up for a pause that grows with each
// further loss, and is then made again: none is given up while local clients hold it.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace vyr {
namespace gateway {

class LostAnnouncements {
public:
    using Clock = std::chrono::steady_clock;

    LostAnnouncements() = default;
    // The queue points into the table: not copied.
    LostAnnouncements(const LostAnnouncements&) = delete;
    LostAnnouncements& operator=(const LostAnnouncements&) = delete;

    // How long the link must have stayed up before an announcement lost `losses` times is
    // made again: at once after one loss, then 1 min, 10 min, 20 min, 40 min, and 1 h from
    // then on.
    static Clock::duration pause(unsigned losses);

    // A lost link left `uri` unanswered; returns how many times in a row that happened.
    unsigned lost(const std::string& uri);
    // Answered, or no longer held by local clients.
    void forget(const std::string& uri);

    bool contains(const std::string& uri) const { return losses_.count(uri) != 0; }
    bool empty() const { return losses_.empty(); }
    unsigned losses(const std::string& uri) const;

    // The announcement to make again on a link that has been up since `up`, at `now`: the
    // one with the fewest losses (by URI among equals) once its pause is over; null while
    // none is due.
    const std::string* due(Clock::time_point up, Clock::time_point now) const;

private:
    struct Order {
        bool operator()(const std::pair<unsigned, const std::string*>& a,
                        const std::pair<unsigned, const std::string*>& b) const {
            return a.first != b.first ? a.first < b.first : *a.second < *b.second;
        }
    };
    // URI -> losses; the queue points at the keys, so that a (possibly large) URI is held once.
    std::map<std::string, unsigned> losses_;
    std::set<std::pair<unsigned, const std::string*>, Order> queue_;
};

}  // namespace gateway
}  // namespace vyr
