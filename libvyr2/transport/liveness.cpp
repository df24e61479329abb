#include "transport/liveness.h"

namespace vyr {
namespace transport {

namespace {
using namespace std::chrono_literals;

// Confirmed no more often than libwebsockets pings, so that between two confirmations a ping
// goes out, which a peer that reads answers.
constexpr auto spacing = Liveness::pingAfter + 1s;
}  // namespace

Liveness::Answer Liveness::received(Clock::time_point now) {
    // Once a second at most: each confirmation walks libwebsockets' list of timers.
    if (writtenSincePong || now - confirmed < 1s) return none;
    confirmed = now;
    return confirm;
}

void Liveness::pong(Clock::time_point now) {
    writtenSincePong = false;
    confirmed = now;
}

void Liveness::wrote(uint64_t bytes) {
    writtenSincePong = true;
    written += bytes;
}

Liveness::Answer Liveness::check(Clock::time_point now, const Socket& socket) {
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

    const bool wasBehind = behind;
    behind = socket.held || socket.unread > 0;
    if (socket.held && tcp.known && !tcp.established) return gone;
    if (stall) return stalled;
    if (now - confirmed < spacing) return none;
    bool alive;
    if (socket.held) {
        // All that we sent was acknowledged, or an acknowledgement came since the last time.
        alive = tcp.known && (tcp.unackedSegments == 0 ||
                              std::chrono::milliseconds(tcp.msSinceLastAck) < now - confirmed);
    } else {
        // Bytes left unread at this check and at the last, each after all that could be read
        // was read: we are behind it, and its pong may wait among them. Those of a message
        // that was arriving as we looked are read by the next check.
        alive = wasBehind && behind;
    }
    if (!alive) return none;
    confirmed = now;
    return confirm;
}

}  // namespace transport
}  // namespace vyr
