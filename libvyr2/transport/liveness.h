#pragma once

// Whether a WebSocket connection's peer is still there, for one connection, with the time
// passed in. libwebsockets pings a connection `pingAfter` its last confirmation of liveness
// and hangs it up `hangupAfter` it; a pong confirms (libwebsockets does that itself, and
// tells a server only of pongs with a payload, which ours lack). This tells when to confirm
// for the peer otherwise, and when to close the connection at once.
//
// What the peer sends does not show that it reads: a peer that sends but takes nothing of
// what we write must be pinged, and lost without a pong. Its data confirms only while a pong
// showed that it read all we wrote (its pongs may wait behind what it sends, and it has
// nothing of ours to read). A pong shows only what went before its ping, which left no
// sooner than the ping was due (`pingAfter` after a confirmation): what was written by then.
// What is written while a pong is on its way is not covered by it. A pong may also wait
// where we have not read:
//   - a connection that we do not read (held) is confirmed while its socket shows the peer
//     there (open, and acknowledging what we sent);
//   - one that we read but have not read up to what had arrived by the last check (we are
//     behind it) is confirmed as if its pong waited there.
// Read up to date, a connection has no pong waiting on our side: its peer answers within the
// limit or is lost.
//
// A peer that has taken none of the bytes waiting for it for `stallLimit` is lost however
// it is confirmed. What it took is the kernel's count of acknowledged bytes or, where the
// kernel has none, the bytes written less those not acknowledged.

#include <chrono>
#include <cstdint>
#include <deque>

#include "transport/tcp_state.h"

namespace vyr {
namespace transport {

class Liveness {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds pingAfter{2};
    static constexpr std::chrono::seconds hangupAfter{22};
    static constexpr std::chrono::seconds stallLimit{20};

    enum Answer {
        none,
        confirm,  // tell libwebsockets that the peer lives
        stalled,  // close: it took none of the bytes waiting for it for stallLimit
        gone,     // close: a held connection whose peer has closed (not only ended its side)
    };

    // What the connection's socket shows, at a check.
    struct Socket {
        TcpState tcp;
        uint64_t unread = 0;  // received bytes that we have not read, looked at before tcp
        bool held = false;    // we do not read from it
        bool queued = false;  // bytes wait for it before the socket (our queue, libwebsockets')
    };

    // Data from the peer arrived.
    Answer received(Clock::time_point now);
    // A pong that libwebsockets told of (and confirmed).
    void pong(Clock::time_point now);
    // `bytes` were written to the peer.
    void wrote(Clock::time_point now, uint64_t bytes);
    // About once a second, after what could be read was read.
    Answer check(Clock::time_point now, const Socket& socket);

private:
    void confirmAt(Clock::time_point now);
    // Once the ping after the last confirmation is due, notes what was written by then.
    void noteDue(Clock::time_point now);

    // Confirmed by us or by a pong that we were told of. Not when a hold begins: a
    // connection whose backlog fills and empties again and again is held anew each time,
    // and would never be confirmed.
    Clock::time_point confirmed;
    // For each ping due and not yet answered, what was written when it fell due: what its
    // pong will show read. Pongs answer pings in order; the oldest first. Beyond the bound
    // none is added, so that a pong shows what an older ping's did (less, never more).
    static constexpr size_t maxPings = 16;
    std::deque<uint64_t> pings;
    bool due = false;
    uint64_t written = 0;
    uint64_t shownRead = 0;  // what the pongs showed read
    // What had arrived from the peer by the last check (where the kernel counts it), and
    // whether it was held or had bytes unread then.
    bool arrivedKnown = false;
    uint64_t arrived = 0;
    bool unreadBefore = false;
    // Since when bytes have waited for the peer without one being taken, and what it had
    // taken then.
    bool waiting = false;
    uint64_t taken = 0;
    Clock::time_point since;
};

}  // namespace transport
}  // namespace vyr
