#include "transport/liveness.h"

#include <algorithm>

namespace vyr {
namespace transport {

namespace {
using namespace std::chrono_literals;

// Confirmed no more often than libwebsockets pings, so that between two confirmations a ping
// goes out, which a peer that reads answers.
constexpr auto spacing = Liveness::pingAfter + 1s;
}  // namespace

void Liveness::confirmAt(Clock::time_point now) {
    confirmed = now;
    due = false;
}

void Liveness::noteDue(Clock::time_point now) {
    if (due || now - confirmed < pingAfter) return;
    due = true;
    if (pings.size() < maxPings) pings.push_back(written);
}

Liveness::Answer Liveness::received(Clock::time_point now) {
    noteDue(now);
    // Once a second at most: each confirmation walks libwebsockets' list of timers.
    if (written > shownRead || now - confirmed < 1s) return none;
    confirmAt(now);
    return confirm;
}

void Liveness::pong(Clock::time_point now) {
    noteDue(now);
    if (!pings.empty()) {
        shownRead = std::max(shownRead, pings.front());
        pings.pop_front();
    }
    confirmAt(now);
}

void Liveness::wrote(Clock::time_point now, uint64_t bytes) {
    noteDue(now);
    written += bytes;
}

Liveness::Answer Liveness::check(Clock::time_point now, const Socket& socket) {
    noteDue(now);
    const TcpState& tcp = socket.tcp;

    // The stall watch. The estimate without the kernel's count falls when pings or frame
    // headers go out: only a rise is progress.
    const bool waitingNow = tcp.known && (socket.queued || tcp.unacked > 0);
    const uint64_t takenNow = tcp.ackedKnown ? tcp.acked : (written > tcp.unacked ? written - tcp.unacked : 0);
    bool stall = false;
    if (!waitingNow || !waiting || takenNow > taken) {
        waiting = waitingNow;
        taken = takenNow;
        since = now;
    } else if (now - since >= stallLimit) {
        since = now;  // told once
        stall = true;
    }

    // Behind it, where we read it: what had arrived by the last check is not all read yet,
    // after all that could be read was read. Bytes of a message that was arriving as we
    // looked are read by this check, however often that happens. Without the kernel's count
    // of received bytes: bytes left unread at this check and at the last.
    const bool behindNow = tcp.receivedKnown
                               ? arrivedKnown && tcp.received - std::min(socket.unread, tcp.received) < arrived
                               : unreadBefore && socket.unread > 0;
    arrivedKnown = tcp.known && tcp.receivedKnown;
    arrived = tcp.received;
    unreadBefore = socket.held || socket.unread > 0;

    // A held connection whose peer ended its side is kept: what it sent waits in the socket,
    // to be read once it is no longer held.
    if (socket.held && tcp.known && !tcp.established && !tcp.peerFinished) return gone;
    if (stall) return stalled;
    if (now - confirmed < spacing) return none;
    bool alive;
    if (socket.held) {
        // All that we sent was acknowledged, or an acknowledgement came since the last time.
        alive = tcp.known && (tcp.unackedSegments == 0 ||
                              std::chrono::milliseconds(tcp.msSinceLastAck) < now - confirmed);
    } else {
        // Its pong may wait among what we have not read.
        alive = behindNow;
    }
    if (!alive) return none;
    confirmAt(now);
    return confirm;
}

}  // namespace transport
}  // namespace vyr
