/*
 * Drives WAMP over WebSocket from threads of its own, either on a plain socket or through the
 * transport peer, to load a router and measure what comes out of it. On the plain socket, the
 * handshake reads into a local string. Bytes that arrive behind the answer to a subscribe are then
 * handed to an incremental frame parser, which keeps its place between reads. The publisher
 * alternates writing a round with reading what has come back, while the subscribers loop on
 * reading. Owners watch progress through atomics and end a thread by setting its stop flag and
 * joining it.
 */
#include "support/wamp_traffic.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "support/ws_frames.h"
#include "transport/ws_peer.h"
#include "wamp/args.h"
#include "wamp/msgpack.h"

namespace vyr {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous waits: the peers also run under the sanitizers on a loaded machine.
constexpr auto kWait = 30s;

}  // namespace

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The upgrade request and HELLO go out in one write, without waiting for the 101. Each early
// return leaves joined_ false, which callers must check, and an open socket is left for the
// destructor to close.
RawSession::RawSession(const std::string& host, int port, const std::string& realm) {
    fd_ = connectTcp(host.c_str(), port);
    if (fd_ < 0) return;
    // Each message goes out as it is written, as WAMP clients do.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string upgrade = wampUpgradeRequest();
    std::vector<uint8_t> join(upgrade.begin(), upgrade.end());
    frame(join, wamp::Message::makeHello(realm, "", {}));
    if (!writeAll(join, never_)) return;
    std::string in;
    if (!receiveUntil(in, "\r\n\r\n") || in.compare(0, 12, "HTTP/1.1 101") != 0) return;
    // Drops the HTTP head, so that `in` starts on a frame boundary as nextType needs.
    in.erase(0, in.find("\r\n\r\n") + 4);
    joined_ = nextType(in) == wamp::WELCOME;
}

RawSession::~RawSession() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns 0 when the request could not be written or no answer came. nextType leaves the answer
// itself in `in`, so behind_ starts on a frame boundary and readMessages counts that answer as its
// first message.
int RawSession::subscribe(const std::string& topic) {
    std::vector<uint8_t> bytes;
    frame(bytes, wamp::Message::makeSubscribe(wamp::Id(1), topic));
    std::string in;
    const int type = writeAll(bytes, never_) ? nextType(in) : 0;
    // The answer, and what came behind it (EVENTs already), for readMessages.
    behind_.assign(in.begin(), in.end());
    return type;
}

void RawSession::frame(std::vector<uint8_t>& out, const wamp::Message& message) {
    const wamp::Buffer bytes = message.serialize();
    appendClientFrame(out, bytes.data, bytes.size);
}

bool RawSession::writeAll(const std::vector<uint8_t>& bytes, const std::atomic<bool>& stop) {
    // Qualified because the member of the same name hides the free function.
    return test::writeAll(fd_, bytes, stop, lost_);
}

void RawSession::discard() {
    uint64_t ignored = 0;
    readMessages(ignored, 0);
}

// The poll limit of 100 ms lets a silent peer be waited for while `stop` is still noticed. What
// arrives here is dropped unparsed, so pings are no longer answered.
bool RawSession::finish(const std::atomic<bool>& stop) {
    if (fd_ < 0 || ::shutdown(fd_, SHUT_WR) != 0) return false;
    while (!stop) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char sink[4096];
        const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return false;
}

bool RawSession::readMessages(uint64_t& messages, int waitMs) {
    // Bytes left by subscribe() go through the parser before anything new is read, or the frames
    // would be taken out of order.
    if (!behind_.empty()) {
        chunk_.swap(behind_);
        behind_.clear();
        takeFrames(chunk_.size(), messages);
    }
    pollfd p{fd_, POLLIN, 0};
    // Checked after the leftover bytes, so that those still count. A pong that failed to go out in
    // takeFrames may also have set it.
    if (lost_) return false;
    // Nothing within the wait is not a loss: the caller gets true and may simply call again.
    if (::poll(&p, 1, waitMs) <= 0) return true;
    chunk_.resize(1 << 20);
    const ssize_t n = ::recv(fd_, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) lost_ = true;
    if (n > 0) takeFrames(static_cast<size_t>(n), messages);
    return !lost_;
}

// A frame may be split anywhere between reads, so header_, skip_ and the two flags carry over to
// the next call. If a header announces 256 bytes and 96 of them are in this chunk, skip_ is left
// at 160 and the next call resumes there.
void RawSession::takeFrames(size_t n, uint64_t& messages) {
    for (size_t at = 0; at < n;) {
        if (skip_ > 0) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(skip_, n - at));
            if (ping_) pingPayload_.insert(pingPayload_.end(), chunk_.begin() + at, chunk_.begin() + at + take);
            skip_ -= take;
            at += take;
        } else {
            header_.push_back(chunk_[at++]);
            if (header_.size() < 2) continue;
            const uint8_t length = header_[1] & 0x7f;
            // Frames from a server carry no mask key, so the header is 2, 4 or 10 bytes long.
            const size_t size = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
            if (header_.size() < size) continue;
            uint64_t payload = length;
            if (size > 2) {
                payload = 0;
                for (size_t i = 2; i < size; ++i) payload = payload << 8 | header_[i];
            }
            const uint8_t opcode = header_[0] & 0x0f;
            ping_ = opcode == 9;
            // Only the final frame of a message counts, so one sent in three fragments adds one.
            // Control frames have opcodes from 8 up and do not count, even between fragments.
            final_ = (header_[0] & 0x80) != 0 && opcode < 8;
            skip_ = payload;
            header_.clear();
        }
        // Also reached straight after the header of a frame without payload, which ends there.
        if (skip_ == 0 && header_.empty()) {
            if (final_) ++messages;
            if (ping_) {
                std::vector<uint8_t> pong;
                // 0x8a is FIN with the pong opcode. The pong must return the ping's payload, which
                // is why that payload alone is kept.
                appendFrameHeader(pong, 0x8a, pingPayload_.size(), true);
                pong.insert(pong.end(), pingPayload_.begin(), pingPayload_.end());
                writeAll(pong, never_);
            }
            final_ = ping_ = false;
            pingPayload_.clear();
        }
    }
}

// Reads until `in` holds `text`, within kWait.
bool RawSession::receiveUntil(std::string& in, const std::string& text) {
    const auto end = Clock::now() + kWait;
    // Searches the whole text each time, so a terminator split between two reads is found.
    while (in.find(text) == std::string::npos) {
        pollfd p{fd_, POLLIN, 0};
        if (Clock::now() > end) return false;
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        in.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// The type of the message in the next frame (a short one, unmasked), 0 when none comes.
// Control frames before it (pings) are skipped.
int RawSession::nextType(std::string& in) {
    auto extra = [&] {
        const uint8_t length = static_cast<uint8_t>(in[1]) & 0x7f;
        return length == 126 ? size_t(2) : length == 127 ? size_t(8) : size_t(0);
    };
    const auto end = Clock::now() + kWait;
    for (;;) {
        const bool control = in.size() >= 2 && (in[0] & 0x08) != 0;
        // A control frame is awaited whole so that it can be erased, and its length always fits
        // the 7 bits. Of a data frame only the header and two payload bytes are needed: 4 bytes
        // for a short one, 6 with a 16-bit length.
        const size_t needed = in.size() < 2 ? 2 : control ? 2 + (in[1] & 0x7f) : 2 + extra() + 2;
        if (in.size() >= needed) {
            if (!control) break;
            in.erase(0, needed);
            continue;
        }
        if (Clock::now() > end) return 0;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return 0;
        in.append(buffer, static_cast<size_t>(n));
    }
    // The payload is an array: its marker, then the type.
    return static_cast<uint8_t>(in[2 + extra() + 1]);
}

Flooder::Flooder(const std::string& host, int port, const std::string& realm, const Options& options)
    : session_(host, port, realm), options_(options), payload_(options.payload, 'x') {
    if (!session_.joined()) return;
    // Without numbers or a count every round is identical, so it is framed once, before the thread
    // that reads it starts.
    if (!options_.numbered && !options_.count) perChunk_ = fill(chunk_, 0);
    thread_ = std::thread([this] { run(); });
}

void Flooder::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Frames at least one message and returns how many. Unpaced, with the default 7000-byte payload,
// nine frames fall short of 65536 bytes and the tenth ends the round. A count cuts the last round
// short: with 12 wanted and `first` at 10, it frames two.
uint64_t Flooder::fill(std::vector<uint8_t>& out, uint64_t first) const {
    out.clear();
    uint64_t n = 0;
    do {
        wamp::Message publish = wamp::Message::makePublish(wamp::Id(1), options_.topic);
        if (options_.numbered) {
            publish.addArgument(static_cast<int64_t>(first + n));
            // Stamped when framed, so the latency a subscriber computes includes the time the
            // round waits to be written.
            publish.addArgument(static_cast<int64_t>(steadyNs()));
        }
        wamp::PackBuffer text;
        wamp::packString(text, payload_);
        publish.addEncodedArgument(text.data(), text.size());
        RawSession::frame(out, publish);
        ++n;
        // Unpaced, whole rounds of about 64 KiB are written at once.
    } while (options_.rate <= 0 && out.size() < 65536 && (!options_.count || first + n < options_.count));
    return n;
}

void Flooder::run() {
    while (options_.held && !released_ && !stop_) std::this_thread::sleep_for(1ms);
    // Taken after the release, so that time spent held earns no allowance under a rate.
    const auto start = Clock::now();
    std::vector<uint8_t> numbered;
    const bool each = options_.numbered || options_.count;  // framed afresh each round
    while (!stop_ && (!options_.count || sent_ < options_.count)) {
        // At 200 a second, 10 messages are due after 50 ms, so the eleventh waits until just past
        // that. A writer that fell behind sends without pause until it has caught up.
        if (options_.rate > 0 &&
            static_cast<double>(sent_) >= options_.rate * std::chrono::duration<double>(Clock::now() - start).count()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        const uint64_t count = each ? fill(numbered, sent_) : perChunk_;
        if (!session_.writeAll(each ? numbered : chunk_, stop_)) break;
        sent_ += count;
        // Reading between rounds answers the router's pings and keeps its data from piling up on
        // this socket.
        session_.discard();
    }
    if (options_.count && sent_ == options_.count) {
        // Stored before ended_, so that whoever sees ended() true reads the final result.
        endedCleanly_ = session_.finish(stop_);
        ended_ = true;
    }
}

RawSubscriber::RawSubscriber(const std::string& host, int port, const std::string& realm, const std::string& topic)
    : session_(host, port, realm) {
    ready_ = session_.joined() && session_.subscribe(topic) == wamp::SUBSCRIBED;
    if (!ready_) return;
    thread_ = std::thread([this] {
        uint64_t messages = 0;
        // The first message is the answer to SUBSCRIBE.
        while (!stop_ && session_.readMessages(messages)) events_ = messages > 0 ? messages - 1 : 0;
    });
}

RawSubscriber::~RawSubscriber() {
    stop_ = true;
    // The thread uses session_, so it must be over before the members are destroyed.
    if (thread_.joinable()) thread_.join();
}

CountingSubscriber::CountingSubscriber(const std::string& host, int port, const std::string& realm,
                                       const std::string& topic, bool numbered, const std::string& watched)
    : numbered_(numbered) {
    const std::string url = "ws://" + host + ":" + std::to_string(port) + "/ws";
    // The strings are captured by value because the thread outlives the constructor's arguments.
    thread_ = std::thread([this, url, realm, topic, watched] { run(url, realm, topic, watched); });
    const auto end = Clock::now() + kWait;
    while (!ready_ && !lost_ && Clock::now() < end) std::this_thread::sleep_for(10ms);
}

CountingSubscriber::~CountingSubscriber() {
    stop_ = true;
    thread_.join();
}

std::vector<double> CountingSubscriber::latencies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_;
}

std::vector<uint64_t> CountingSubscriber::watchedAfter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watchedAfter_;
}

void CountingSubscriber::count(const uint8_t* data, size_t length) {
    ++events_;
    bytes_ += length;
    if (!numbered_) return;
    // [EVENT, subscription, publication, details, [number, sent, payload]]
    std::tuple<int64_t, int64_t, std::string> args;
    try {
        wamp::IncomingMessage::fillArgsNS(wamp::Message::parse(data, length), args);
    } catch (const std::exception&) {
        // An event that does not parse as numbered adds no latency and leaves next_ as it was.
        ++outOfTurn_;
        return;
    }
    const double latency = static_cast<double>(steadyNs() - std::get<1>(args)) / 1e9;
    // A gap counts once, whatever its size: for 0, 1, 3, 4 the 3 is out of turn, next_ becomes 4,
    // and the 4 is in turn again.
    if (std::get<0>(args) != next_) ++outOfTurn_;
    next_ = std::get<0>(args) + 1;
    std::lock_guard<std::mutex> lock(mutex_);
    latencies_.push_back(latency);
}

void CountingSubscriber::run(const std::string& url, const std::string& realm, const std::string& topic,
                             const std::string& watched) {
    transport::WsPeer peer;
    int lastType = 0;
    wamp::Id subscribed, watchedSubscription;
    auto subscriptionOf = [](const uint8_t* data, size_t length) {
        try {
            return wamp::Message::parse(data, length).subscription;
        } catch (const std::exception&) {
            return wamp::Id();
        }
    };
    peer.onRecv = [&](void*, const uint8_t* data, size_t length) {
        // Takes only a short msgpack array (marker 0x90 to 0x9f), whose second byte is then the
        // message type.
        if (length < 2 || (data[0] & 0xf0) != 0x90) return;
        if (data[1] != wamp::EVENT) {
            lastType = data[1];
            if (lastType == wamp::SUBSCRIBED) subscribed = subscriptionOf(data, length);
        } else if (watched.empty() || subscriptionOf(data, length) != watchedSubscription) {
            count(data, length);
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            // Records the position among the other events: 5 means five of `topic` had been
            // counted before this one.
            watchedAfter_.push_back(events_);
        }
    };
    // One deadline shared by all the setup steps, not one for each.
    const auto end = Clock::now() + kWait;
    auto pumpUntil = [&](auto done) {
        while (!done() && !stop_ && Clock::now() < end && peer.getState() <= transport::connected) {
            peer.service();
            peer.dispatchReceived();
            std::this_thread::sleep_for(100us);
        }
        return done();
    };
    peer.connect(url);
    auto request = [&](const wamp::Message& m, int reply) {
        const wamp::Buffer bytes = m.serialize();
        peer.send(bytes.data, bytes.size);
        return pumpUntil([&] { return lastType == reply; });
    };
    auto watch = [&] {
        if (watched.empty()) return true;
        // lastType still holds SUBSCRIBED from the first subscription; without the reset the wait
        // would end before the second answer came.
        lastType = 0;
        if (!request(wamp::Message::makeSubscribe(wamp::Id(2), watched), wamp::SUBSCRIBED)) return false;
        watchedSubscription = subscribed;
        return true;
    };
    if (pumpUntil([&] { return peer.getState() == transport::connected; }) &&
        request(wamp::Message::makeHello(realm, "", {}), wamp::WELCOME) &&
        request(wamp::Message::makeSubscribe(wamp::Id(1), topic), wamp::SUBSCRIBED) && watch()) {
        ready_ = true;
        // No sleep here, unlike during setup, so that the reader keeps up with a flood.
        while (!stop_ && peer.getState() == transport::connected) {
            peer.service();
            peer.dispatchReceived();
        }
    }
    lost_ = peer.getState() != transport::connected;
}

}  // namespace test
}  // namespace vyr
