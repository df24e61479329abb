// Liveness with the time passed in: simulated peers against a model of libwebsockets'
// validity timer (a ping 2 s after the last confirmation, a hang-up 22 s after it, a pong
// confirms), and the stall watch.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "transport/liveness.h"

namespace vyr::transport {
namespace {

using namespace std::chrono_literals;
using Clock = Liveness::Clock;
using std::chrono::milliseconds;

enum class Reading {
    upToDate,  // all it sent is read at each check
    late,      // one check in ten finds a message that is just arriving, read by the next
    arriving,  // every check finds a message that is just arriving, read by the next
    behind,    // what had arrived by a check is not read by the next
    held,      // not read at all
};

struct Peer {
    const char* name;
    bool answers;                // reads, and answers each ping after `pongDelay`
    milliseconds pongDelay;      // what its pong waits behind on its way
    milliseconds sendsEvery;     // between its messages; 0: it sends nothing
    bool weWrite;                // we write to it every second
    bool toldOfPongs;            // a client is, a server is not
    Reading reading;
    bool acks = true;            // its kernel acknowledges what we send
    bool open = true;            // it has not closed its end
    std::optional<double> lost = std::nullopt;  // about when it is taken as lost (s), none: kept for 120 s
    milliseconds quietAfter = 1000s;            // from then on it answers no ping, and we write nothing
    bool countsReceived = true;                 // the kernel counts the bytes received
    bool finished = false;                      // closed: it only ended its side (FIN)
    milliseconds sendsFrom = 0ms;               // it sends nothing before
    bool writesAsLastPongComes = false;         // once quiet, we write once while its last pong is on its way
};

// When the connection is taken as lost in the simulation, in seconds; none if it lasted.
std::optional<double> simulate(const Peer& p) {
    Liveness liveness;
    const auto start = Clock::time_point() + 1000h;
    auto lastValid = start;  // libwebsockets' last confirmation
    bool pingSent = false, pongComing = false;
    Clock::time_point pongDue;
    auto nextMessage = start + p.sendsFrom + p.sendsEvery;
    bool lateWrite = p.writesAsLastPongComes;
    auto nextWrite = start + 1s;
    auto nextCheck = start + 1s;
    uint64_t acked = 0, received = 0;
    const uint64_t messageBytes = 5000;
    int checks = 0;
    liveness.pong(start);  // established: confirmed
    for (auto now = start; now < start + 120s; now += 10ms) {
        const double t = std::chrono::duration<double>(now - start).count();
        auto confirm = [&] {
            lastValid = now;
            pingSent = false;
        };
        if (!pingSent && now >= lastValid + Liveness::pingAfter) {
            pingSent = true;
            // A pong that came while we were behind or held waits unread.
            if (p.answers && now < start + p.quietAfter && p.reading != Reading::behind && p.reading != Reading::held)
                pongComing = true, pongDue = now + p.pongDelay;
        }
        if (lateWrite && pongComing && now >= start + p.quietAfter) {
            lateWrite = false;
            liveness.wrote(now, 100);
            if (p.acks) acked += 100;
        }
        if (pongComing && now >= pongDue) {
            pongComing = false;
            confirm();
            if (p.toldOfPongs) liveness.pong(now);
        }
        if (p.sendsEvery > 0ms && now >= nextMessage) {
            nextMessage += p.sendsEvery;
            received += messageBytes;
            if (p.reading != Reading::held && liveness.received(now) == Liveness::confirm) confirm();
        }
        if (p.weWrite && now >= nextWrite && now < start + p.quietAfter) {
            nextWrite += 1s;
            liveness.wrote(now, 100);
            if (p.acks) acked += 100;
        }
        if (now >= nextCheck) {
            nextCheck += 1s;
            ++checks;
            Liveness::Socket socket;
            socket.tcp.known = true;
            socket.tcp.established = p.open;
            socket.tcp.peerFinished = !p.open && p.finished;
            socket.tcp.ackedKnown = true;
            socket.tcp.acked = acked;
            socket.tcp.unackedSegments = p.acks ? 0 : 1;
            socket.tcp.msSinceLastAck = p.acks ? 0 : static_cast<uint32_t>(t * 1000);
            socket.tcp.receivedKnown = p.countsReceived;
            socket.tcp.received = received;
            socket.held = p.reading == Reading::held;
            if (p.reading == Reading::behind) socket.unread = 1000000;
            if (p.reading == Reading::arriving || (p.reading == Reading::late && checks % 10 == 0))
                socket.unread = std::min(messageBytes, received);
            switch (liveness.check(now, socket)) {
                case Liveness::confirm:
                    confirm();
                    break;
                case Liveness::stalled:
                case Liveness::gone:
                    return t;
                case Liveness::none:
                    break;
            }
        }
        if (now >= lastValid + Liveness::hangupAfter) return t;
    }
    if (lateWrite) ADD_FAILURE() << "no pong was on its way once it was quiet";
    return std::nullopt;
}

TEST(LivenessTest, PeersThatReadAreKeptAndDeafOnesLost) {
    const auto upToDate = Reading::upToDate;
    const Peer peers[] = {
        {"answers, quiet", true, 100ms, 0ms, true, true, upToDate},
        {"answers, at the server", true, 100ms, 0ms, true, false, upToDate},
        {"answers after 15 s behind its own flood", true, 15s, 300ms, true, true, upToDate},
        {"answers while we are behind it", true, 100ms, 300ms, true, false, Reading::behind},
        {"answers nothing, sends, we write nothing", false, 0ms, 100ms, false, true, upToDate},
        {"answers nothing, sends, we write nothing, at the server", false, 0ms, 100ms, false, false, upToDate},
        {"answers while we write, then sends and answers nothing", true, 100ms, 100ms, true, true, upToDate, true, true,
         std::nullopt, 6s},
        // Its pong may wait behind what we have not read.
        {"answers nothing, sends, we write, we are behind it", false, 0ms, 300ms, true, true, Reading::behind},
        {"answers nothing, sends, we write, we are behind it, its kernel counts nothing", false, 0ms, 300ms, true,
         true, Reading::behind, true, true, std::nullopt, 1000s, false},
        {"held, its kernel acknowledges", false, 0ms, 300ms, true, false, Reading::held},
        {"held, nothing written, its kernel there", false, 0ms, 300ms, false, false, Reading::held},

        {"deaf, sends, we write", false, 0ms, 300ms, true, true, upToDate, true, true, 22},
        {"deaf, sends, we write, at the server", false, 0ms, 300ms, true, false, upToDate, true, true, 22},
        {"deaf, sends, we write, a message arriving as we look now and then", false, 0ms, 300ms, true, true,
         Reading::late, true, true, 22},
        {"deaf, sends, we write, a message arriving as we look each time", false, 0ms, 300ms, true, true,
         Reading::arriving, true, true, 22},
        {"deaf, sends, we write, a message arriving as we look now and then, its kernel counts nothing", false,
         0ms, 300ms, true, true, Reading::late, true, true, 22, 1000s, false},
        {"deaf, sends fast, we write", false, 0ms, 10ms, true, true, upToDate, true, true, 22},
        {"dead", false, 0ms, 0ms, true, true, upToDate, false, true, 22},
        {"dead, held", false, 0ms, 300ms, true, true, Reading::held, false, true, 22},
        {"held, closed by its peer", false, 0ms, 300ms, false, false, Reading::held, true, false, 1},
        // What it sent before its FIN waits to be read once it is no longer held.
        {"held, its peer ended its side", false, 0ms, 300ms, false, false, Reading::held, true, false, std::nullopt,
         1000s, true, true},
        {"pong later than the limit", true, 25s, 300ms, true, true, upToDate, true, true, 22},
        // Pinged at 5 s; we write at 5.5 s, its pong of the ping comes at 6 s, and from then
        // on it sends and reads nothing: the pong shows nothing of the write.
        {"answers, goes deaf and sends as we write behind a ping", true, 1s, 300ms, false, true, upToDate, true, true,
         28, 5500ms, true, false, 5500ms, true},
    };
    for (const Peer& p : peers) {
        SCOPED_TRACE(p.name);
        const std::optional<double> lost = simulate(p);
        if (!p.lost) {
            EXPECT_FALSE(lost) << "lost after " << *lost << " s";
        } else {
            ASSERT_TRUE(lost) << "kept";
            EXPECT_GE(*lost, *p.lost - 0.5);
            EXPECT_LE(*lost, *p.lost + 1.5);
        }
    }
}

struct Stall {
    const char* name;
    bool ackedKnown;
    // At second n (from 1): bytes queued, written to the peer so far, acknowledged so far,
    // and not acknowledged.
    bool (*queued)(int n);
    uint64_t (*written)(int n);
    uint64_t (*acked)(int n);
    uint64_t (*unacked)(int n);
    std::optional<int> stalledAt;  // the first second at which it is closed
};

TEST(LivenessTest, PeerThatTakesNothingIsClosedAfterTheStallLimit) {
    auto yes = [](int) { return true; };
    auto no = [](int) { return false; };
    auto fixed = [](int) -> uint64_t { return 100000; };
    auto zero = [](int) -> uint64_t { return 0; };
    auto more = [](int) -> uint64_t { return 200000; };
    const Stall cases[] = {
        {"takes nothing", true, yes, fixed, fixed, fixed, 20},
        {"takes nothing, nothing queued but in the socket", true, no, fixed, fixed, fixed, 20},
        {"takes a little every 10 s", true, yes, fixed, [](int n) -> uint64_t { return 1000 + n / 10; }, fixed,
         std::nullopt},
        {"nothing waits", true, no, fixed, fixed, zero, std::nullopt},
        {"takes nothing, its kernel counts nothing", false, yes, fixed, zero, fixed, 20},
        // A ping or a frame header goes out and waits too: the estimate falls.
        {"takes nothing, pings go out, its kernel counts nothing", false, yes, more, zero,
         [](int n) -> uint64_t { return 100000 + 2 * n; }, 20},
        {"takes a little every 10 s, its kernel counts nothing", false, yes, fixed, zero,
         [](int n) -> uint64_t { return 100000 - n / 10; }, std::nullopt},
        // What libwebsockets kept goes into the socket as the peer takes some.
        {"takes what was written after, its kernel counts nothing", false, yes,
         [](int n) -> uint64_t { return 100000 + 1000 * (n / 10); }, zero, fixed, std::nullopt},
    };
    for (const Stall& c : cases) {
        SCOPED_TRACE(c.name);
        Liveness liveness;
        const auto start = Clock::time_point() + 1000h;
        uint64_t written = 0;
        std::optional<int> stalledAt;
        int closings = 0;
        for (int n = 1; n <= 50; ++n) {
            liveness.wrote(start + n * 1s, c.written(n) - written);
            written = c.written(n);
            Liveness::Socket socket;
            socket.tcp.known = true;
            socket.tcp.established = true;
            socket.tcp.ackedKnown = c.ackedKnown;
            socket.tcp.acked = c.acked(n);
            socket.tcp.unacked = c.unacked(n);
            socket.queued = c.queued(n);
            if (liveness.check(start + n * 1s, socket) == Liveness::stalled) {
                if (!stalledAt) stalledAt = n - 1;  // seconds since the first look
                ++closings;
            }
        }
        EXPECT_EQ(stalledAt, c.stalledAt);
        if (c.stalledAt) {
            EXPECT_EQ(closings, 2) << "told once each stall limit";
        }
    }
}

}  // namespace
}  // namespace vyr::transport
