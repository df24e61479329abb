#pragma once

// Fast WAMP peers for floods and streams in tests and benchmarks, each on a thread of its
// own: a session by hand on a blocking socket (RawSession), a publisher that writes as
// fast as it is read or at a rate (Flooder), and a subscriber that counts what it gets
// (CountingSubscriber). They connect to "ws://host:port/ws" (IPv4) from the namespace of
// the thread that makes them (see EmulatedWan).
//
// Numbered publications carry [sequence number, steady-clock time sent in ns, payload],
// so that a subscriber in the same process sees gaps, order and latency.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wamp/message.h"

namespace vyr {
namespace test {

// The steady clock in ns, the time that numbered publications carry.
int64_t steadyNs();

// A WAMP session by hand on a blocking socket: it joins `realm`, then writes messages and
// reads what comes only when asked to.
class RawSession {
public:
    RawSession(const std::string& host, int port, const std::string& realm);
    ~RawSession();
    RawSession(const RawSession&) = delete;
    RawSession& operator=(const RawSession&) = delete;

    bool joined() const { return joined_; }
    // Sends SUBSCRIBE and waits for the answer's type.
    int subscribe(const std::string& topic);

    static void frame(std::vector<uint8_t>& out, const wamp::Message& message);
    // False once `stop` is set or the connection is gone (then `lost`).
    bool writeAll(const std::vector<uint8_t>& bytes, const std::atomic<bool>& stop);
    // Reads what has arrived (one chunk) without waiting, answers pings, drops the rest.
    void discard();
    // Ends our side of the connection (FIN, no GOODBYE) and reads what comes until the peer
    // closes its side too: true then, false when the connection was reset or `stop` was set.
    bool finish(const std::atomic<bool>& stop);
    // Reads what arrives within `waitMs`, in large chunks, answers pings, and adds the data
    // frames that ended in it (the whole messages) to `messages`, from the answer to the last
    // subscribe() on; false once the connection is gone.
    bool readMessages(uint64_t& messages, int waitMs = 100);
    bool lost() const { return lost_; }

private:
    bool receiveUntil(std::string& in, const std::string& text);
    int nextType(std::string& in);
    // Counts the whole data frames among the first `n` bytes of chunk_, and answers pings.
    void takeFrames(size_t n, uint64_t& messages);

    // readMessages' place in the frames: the header read so far, the payload bytes still to
    // skip of the current frame, and a ping's payload.
    std::vector<uint8_t> header_;
    uint64_t skip_ = 0;
    bool ping_ = false, final_ = false;
    std::vector<uint8_t> pingPayload_;
    std::vector<uint8_t> chunk_;
    std::vector<uint8_t> behind_;  // the answer to SUBSCRIBE and what came behind it

    int fd_ = -1;
    bool joined_ = false;
    std::atomic<bool> lost_{false};
    const std::atomic<bool> never_{false};
};

// A session by hand that writes PUBLISHes of `payload` bytes on `topic` from a thread of
// its own, at most `rate` a second (0: as fast as they are read). What comes meanwhile
// (pings) is read and dropped. With a `count`, it then ends its connection (RawSession::finish).
class Flooder {
public:
    struct Options {
        size_t payload = 7000;
        double rate = 0;  // a second, 0: as fast as read
        bool numbered = false;
        std::string topic = "flood.topic";
        uint64_t count = 0;  // PUBLISHes to write, 0: until stopped
        bool held = false;   // joined, it writes only once released
    };

    Flooder(const std::string& host, int port, const std::string& realm, const Options& options);
    ~Flooder() { stop(); }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    bool joined() const { return session_.joined(); }
    void release() { released_ = true; }
    void stop();
    // PUBLISHes written so far (numbered ones carry 0 to sent() - 1); whether the connection
    // was closed on it.
    uint64_t sent() const { return sent_; }
    bool lost() const { return session_.lost(); }
    // With a count: whether the connection has ended, and whether the router closed its side
    // after ours rather than resetting it.
    bool ended() const { return ended_; }
    bool endedCleanly() const { return endedCleanly_; }

private:
    void run();
    // Frames PUBLISHes numbered from `first` into `out`: one when paced, about 64 KiB else.
    uint64_t fill(std::vector<uint8_t>& out, uint64_t first) const;

    RawSession session_;
    Options options_;
    std::string payload_;
    std::vector<uint8_t> chunk_;  // the same PUBLISHes each round, when not numbered
    uint64_t perChunk_ = 0;
    std::atomic<bool> stop_{false}, released_{false}, ended_{false}, endedCleanly_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// A subscriber by hand of `topic` that reads on a thread of its own, in large chunks, and
// counts the messages that come after SUBSCRIBED: a reader that keeps up with a router on a
// loaded machine, where one on the transport falls behind a flood.
class RawSubscriber {
public:
    RawSubscriber(const std::string& host, int port, const std::string& realm,
                  const std::string& topic = "flood.topic");
    ~RawSubscriber();
    RawSubscriber(const RawSubscriber&) = delete;
    RawSubscriber& operator=(const RawSubscriber&) = delete;

    bool ready() const { return ready_; }
    bool lost() const { return session_.lost(); }
    uint64_t events() const { return events_; }

private:
    RawSession session_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> events_{0};
    std::thread thread_;
};

// A subscriber of `topic` that reads as fast as it can on a thread of its own and counts
// its EVENTs and their bytes; with `numbered`, also their order and latency. With a
// `watched` topic it subscribes to that one too, and notes where its EVENTs came among the
// others.
class CountingSubscriber {
public:
    CountingSubscriber(const std::string& host, int port, const std::string& realm,
                       const std::string& topic = "flood.topic", bool numbered = false,
                       const std::string& watched = "");
    ~CountingSubscriber();
    CountingSubscriber(const CountingSubscriber&) = delete;
    CountingSubscriber& operator=(const CountingSubscriber&) = delete;

    bool ready() const { return ready_; }
    bool lost() const { return lost_; }
    uint64_t events() const { return events_; }
    uint64_t bytes() const { return bytes_; }
    // Numbered EVENTs: how many came out of turn (not the one after the last, or not
    // numbered), and each one's latency in seconds.
    uint64_t outOfTurn() const { return outOfTurn_; }
    std::vector<double> latencies() const;
    // For each EVENT of the watched topic, how many of `topic` had come before it.
    std::vector<uint64_t> watchedAfter() const;

private:
    void run(const std::string& url, const std::string& realm, const std::string& topic, const std::string& watched);
    void count(const uint8_t* data, size_t length);

    const bool numbered_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, ready_{false}, lost_{false};
    std::atomic<uint64_t> events_{0}, bytes_{0}, outOfTurn_{0};
    int64_t next_ = 0;
    mutable std::mutex mutex_;
    std::vector<double> latencies_;
    std::vector<uint64_t> watchedAfter_;
};

}  // namespace test
}  // namespace vyr
