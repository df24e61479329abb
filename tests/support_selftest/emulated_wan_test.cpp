#include "support/emulated_wan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/process.h"

using namespace vyr::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kPort = 7000;

sockaddr_in addressOf(EmulatedWan::Side side, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, EmulatedWan::address(side), &a.sin_addr);
    return a;
}

EmulatedWan::Side other(EmulatedWan::Side side) { return side == EmulatedWan::local ? EmulatedWan::wan : EmulatedWan::local; }

// Sockets give up on an accept, connect, send or receive after 10 s, so that a link that
// carries nothing fails a test rather than hang it.
int withTimeouts(int fd) {
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// A socket of `type` bound to the side's address (called on a thread in that side).
int boundAt(EmulatedWan::Side side, int type) {
    const int fd = withTimeouts(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = addressOf(side, kPort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection to the side (called on a thread in the other one).
int connectTo(EmulatedWan::Side side) {
    const int fd = withTimeouts(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = addressOf(side, kPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A packet where it passed a side's end of the link, as the kernel saw it.
struct Seen {
    int64_t at;  // the kernel's stamp, ns (CLOCK_REALTIME)
    uint32_t size;
    uint64_t digest;
};

uint64_t digestOf(const uint8_t* bytes, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}

int64_t kernelStamp(msghdr& m) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING) continue;
        scm_timestamping t;
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        return static_cast<int64_t>(t.ts[0].tv_sec) * 1000000000 + t.ts[0].tv_nsec;
    }
    return 0;
}

// What passes a side's end of the link, both ways, with the kernel's time of it: what the
// side gives the link (as its device takes it) and what the link delivers to the side (as
// the forwarder writes it). Times taken by the kernel as the packets pass, not by threads
// of the test, so that a busy machine does not move them.
class Tap {
public:
    Tap(const EmulatedWan& link, EmulatedWan::Side side) {
        fd_ = link.run(side, [] { return ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)); });
        if (fd_ < 0) throw std::runtime_error(std::string("packet socket: ") + std::strerror(errno));
        const int stamps = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        const int big = 256 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        capture_ = std::thread([this] { capture(); });
        // The kernel starts stamping a moment after a socket asks for it: datagrams on the
        // side's loopback until the tap sees one stamped.
        const bool stamping = link.run(side, [this] {
            const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (!stamping_ && Clock::now() < deadline) {
                ::sendto(probe, "p", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                std::this_thread::sleep_for(milliseconds(5));
            }
            ::close(probe);
            return stamping_.load();
        });
        if (!stamping) {
            stop();
            throw std::runtime_error("the kernel does not stamp packets");
        }
    }
    ~Tap() { stop(); }

    // Takes what is left to read and stops.
    void stop() {
        stop_ = true;
        if (capture_.joinable()) capture_.join();
        if (fd_ >= 0) {
            tpacket_stats stats{};
            socklen_t size = sizeof stats;
            if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0) missed_ += stats.tp_drops;
            ::close(fd_);
        }
        fd_ = -1;
    }

    // What the side gave the link / the link delivered to it so far (counts), and once
    // stopped, those packets in order.
    uint64_t givenCount() const { return givenCount_; }
    uint64_t deliveredCount() const { return deliveredCount_; }
    const std::vector<Seen>& given() const { return given_; }
    const std::vector<Seen>& delivered() const { return delivered_; }
    // Packets that the tap lost (its queue overflowed) or saw without a time.
    uint64_t missed() const { return missed_; }

private:
    void capture() {
        std::vector<uint8_t> buffer(1 << 16);
        alignas(cmsghdr) char control[512];
        for (bool last = false; !last;) {
            last = stop_;
            pollfd p{fd_, POLLIN, 0};
            if (!last) ::poll(&p, 1, 20);
            for (;;) {
                sockaddr_ll from{};
                iovec iov{buffer.data(), buffer.size()};
                msghdr m{};
                m.msg_name = &from;
                m.msg_namelen = sizeof from;
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT | MSG_TRUNC);
                if (n < 0) break;
                const int64_t at = kernelStamp(m);
                if (from.sll_hatype == ARPHRD_LOOPBACK) {
                    if (at != 0) stamping_ = true;
                    continue;
                }
                if (at == 0) ++missed_;
                const Seen seen{at, static_cast<uint32_t>(n),
                                digestOf(buffer.data(), std::min(static_cast<size_t>(n), buffer.size()))};
                if (from.sll_pkttype == PACKET_OUTGOING) {
                    given_.push_back(seen);
                    ++givenCount_;
                } else {
                    delivered_.push_back(seen);
                    ++deliveredCount_;
                }
            }
        }
    }

    int fd_ = -1;
    std::vector<Seen> given_, delivered_;
    std::atomic<uint64_t> givenCount_{0}, deliveredCount_{0}, missed_{0};
    std::atomic<bool> stamping_{false}, stop_{false};
    std::thread capture_;
};

// How the link carried one way, against a sound link (one-way delay, bottleneck of the
// rate, drop-tail buffer) given the same packets at the same times.
struct Carriage {
    uint64_t given = 0, delivered = 0, deliveredBytes = 0, dropped = 0;
    // Delivered packets that did not go in this way, or that overtook others.
    uint64_t strays = 0;
    // Delivered sooner than the delay and the rate allow.
    uint64_t early = 0;
    // Dropped though the buffer had room for them, whenever the forwarder took them in.
    uint64_t droppedWithRoom = 0;
    // Per packet delivered, how much later it came out than it could have (ms), given when
    // it went in and when the one ahead of it came out: a turn of the forwarder that a busy
    // machine held up shows in the packets of that turn, not in all that queued behind them.
    std::vector<double> lateMs;
    // Per packet that a sound link would have queued behind the one ahead: how long it came
    // out after that one, against how long it takes at the rate.
    std::vector<double> queuedGaps;
    // The most that came out within one second (bytes).
    double bestSecond = 0;

    static double quantile(std::vector<double> values, double q) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())))];
    }
    double late(double q) const { return quantile(lateMs, q); }
    // The share of the rate at which queued packets mostly came out.
    double paced() const { return queuedGaps.empty() ? 1 : 1 / quantile(queuedGaps, 0.5); }
};

// `in`: what went into the link at one end, `out`: what came out at the other. A packet
// comes out no sooner than the sound link's bottleneck would send it, taking the same
// packets in as the device took them, plus the one-way delay: the forwarder cannot take a
// packet before the device has it, so that holds however late a busy machine runs it. A
// dropped packet must have found the buffer full, and what the buffer held then had left
// the bottleneck by the time the packet ahead came out, less the one-way delay: counted from
// when the device took the dropped packet, that is the most the buffer can have held.
Carriage judge(const std::vector<Seen>& in, const std::vector<Seen>& out, const EmulatedWanOptions& options) {
    const double nsPerByte = 1e9 / options.bytesPerSecond;
    const double oneWay = 1e6 * static_cast<double>(options.roundTrip.count()) / 2;
    constexpr double kRounding = 1e4;  // ns: the forwarder rounds each packet's time down to the ns
    Carriage c;
    c.given = in.size();
    std::unordered_map<uint64_t, std::vector<size_t>> byDigest;
    for (size_t i = 0; i < in.size(); ++i) byDigest[in[i].digest].push_back(i);
    std::unordered_map<uint64_t, size_t> used;  // per digest, how many of its packets went past
    size_t next = 0;
    // Times from the first packet in: as ns since the epoch, a double would round them.
    const int64_t base = in.empty() ? 0 : in.front().at;
    auto at = [base](const Seen& p) { return static_cast<double>(p.at - base); };
    double departure = -1e30, lastOut = -1e30;
    auto dropUntil = [&](size_t end) {
        for (; next < end; ++next) {
            ++c.dropped;
            const double held = std::max(0.0, (lastOut - oneWay - at(in[next])) / nsPerByte);
            if (held + in[next].size <= static_cast<double>(options.bufferBytes)) ++c.droppedWithRoom;
        }
    };
    for (const Seen& o : out) {
        const auto it = byDigest.find(o.digest);
        size_t match = in.size();
        if (it != byDigest.end()) {
            size_t& u = used[o.digest];
            while (u < it->second.size() && it->second[u] < next) ++u;
            if (u < it->second.size()) match = it->second[u];
        }
        if (match == in.size()) {
            ++c.strays;
            continue;
        }
        dropUntil(match);
        const Seen& i = in[next++];
        const double sending = i.size * nsPerByte;
        if (departure > at(i) && c.delivered > 0) c.queuedGaps.push_back((at(o) - lastOut) / sending);
        departure = std::max(at(i), departure) + sending;
        if (at(o) < departure + oneWay - kRounding) ++c.early;
        const double ready = std::max(at(i) + oneWay, lastOut);
        c.lateMs.push_back((at(o) - ready - sending) / 1e6);
        lastOut = at(o);
        ++c.delivered;
        c.deliveredBytes += o.size;
    }
    dropUntil(in.size());
    for (size_t end = 0, begin = 0, bytes = 0; end < out.size(); ++end) {
        bytes += out[end].size;
        while (out[end].at - out[begin].at > 1000000000) bytes -= out[begin++].size;
        c.bestSecond = std::max(c.bestSecond, static_cast<double>(bytes));
    }
    return c;
}

class EmulatedWanTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!EmulatedWan::available()) GTEST_SKIP() << EmulatedWan::unavailableReason();
    }
    double roundTrip() const { return GetParam() / 1000.0; }

    // Makes the link, at the rate and buffer given, and a tap at each end of it.
    void start(double bytesPerSecond = EmulatedWanOptions().bytesPerSecond,
               uint64_t bufferBytes = EmulatedWanOptions().bufferBytes) {
        EmulatedWanOptions options{milliseconds(GetParam())};
        options.bytesPerSecond = bytesPerSecond;
        options.bufferBytes = bufferBytes;
        link = std::make_unique<EmulatedWan>(options);
        for (EmulatedWan::Side side : {EmulatedWan::local, EmulatedWan::wan})
            taps[side] = std::make_unique<Tap>(*link, side);
    }

    // Waits until the link has delivered or dropped everything that went into it, the taps
    // saw all of it and nothing moved for a round trip more, then stops the taps. Fails when
    // that takes more than 30 s.
    ::testing::AssertionResult settle() {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        const auto quiet = milliseconds(GetParam() + 200);
        // Each way: went in, taken by the forwarder (delivered or dropped), came out, delivered.
        std::vector<uint64_t> seen;
        auto changed = Clock::now();
        bool settled = false;
        while (!settled && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
            std::vector<uint64_t> now;
            bool balanced = true;
            for (EmulatedWan::Side from : {EmulatedWan::local, EmulatedWan::wan}) {
                const EmulatedWan::Stats s = link->stats(from);
                const uint64_t in = taps[from]->givenCount(), out = taps[other(from)]->deliveredCount();
                balanced = balanced && in == s.packets + s.droppedPackets && out == s.packets;
                now.insert(now.end(), {in, s.packets + s.droppedPackets, out, s.packets});
            }
            if (now != seen) {
                seen = now;
                changed = Clock::now();
            }
            settled = balanced && Clock::now() - changed >= quiet;
        }
        for (auto& tap : taps) tap->stop();
        if (settled) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "the link did not settle in 30 s:";
        for (int from = 0; from < 2; ++from)
            failure << (from == 0 ? " up" : "; down") << ", went in " << seen[4 * from] << ", taken by the forwarder "
                    << seen[4 * from + 1] << ", came out " << seen[4 * from + 2] << ", sent by the forwarder "
                    << seen[4 * from + 3];
        return failure;
    }

    // What the link carried from `from`, once settled.
    Carriage carried(EmulatedWan::Side from) const {
        return judge(taps[from]->given(), taps[other(from)]->delivered(), link->options());
    }

    // The link carried the way from `from` as a sound link would have the same packets: each
    // one that came out went in at the other end, in order, no sooner than the delay and
    // the rate allow, mostly within a few milliseconds of when it could, and those that
    // queued at the rate; what it dropped found the buffer full, and its own counts agree.
    Carriage expectCarriedSoundly(EmulatedWan::Side from) const {
        const char* way = from == EmulatedWan::local ? "up" : "down";
        const Carriage c = carried(from);
        const EmulatedWan::Stats s = link->stats(from);
        EXPECT_EQ(taps[from]->missed() + taps[other(from)]->missed(), 0u) << way << ": the taps lost packets";
        EXPECT_EQ(c.strays, 0u) << way << ": packets came out that did not go in this way, or out of order";
        EXPECT_EQ(c.early, 0u) << way << ": packets came out sooner than the delay and the rate allow";
        EXPECT_EQ(c.droppedWithRoom, 0u) << way << ": packets dropped while the buffer had room";
        EXPECT_EQ(s.packets, c.delivered) << way;
        EXPECT_EQ(s.droppedPackets, c.dropped) << way;
        // A busy machine may hold the forwarder up now and then, but not for most packets.
        EXPECT_LE(c.late(0.5), 5.0) << way << ": most packets came out late (ms)";
        // Queued packets come out at the rate: below it they fall behind, above it they are early.
        if (c.queuedGaps.size() >= 100) {
            EXPECT_GE(c.paced(), 0.98) << way << ": queued packets came out below the rate";
        }
        std::printf("%s: %llu of %llu packets delivered, %llu dropped; later than they could by %.3f ms (median), "
                    "%.3f ms (99%%), %.3f ms (most); %zu queued, at %.4f of the rate\n",
                    way, static_cast<unsigned long long>(c.delivered), static_cast<unsigned long long>(c.given),
                    static_cast<unsigned long long>(c.dropped), c.late(0.5), c.late(0.99), c.late(1.0),
                    c.queuedGaps.size(), c.paced());
        return c;
    }

    std::unique_ptr<EmulatedWan> link;
    std::unique_ptr<Tap> taps[2];
};

// A connection takes one round trip, and so does each echo of a byte: never less, and
// each packet comes out of the link the one-way delay after it went in.
TEST_P(EmulatedWanTest, EchoTakesTheRoundTrip) {
    start();
    const int listener = link->run(EmulatedWan::wan, [] { return boundAt(EmulatedWan::wan, SOCK_STREAM); });
    ASSERT_GE(listener, 0);
    std::thread echo([&] {
        const int fd = withTimeouts(::accept(listener, nullptr, nullptr));
        const int one = 1;
        if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char c;
        while (fd >= 0 && ::recv(fd, &c, 1, 0) == 1 && ::send(fd, &c, 1, MSG_NOSIGNAL) == 1) {
        }
        if (fd >= 0) ::close(fd);
    });
    const int echoes = std::max(5, static_cast<int>(1 / roundTrip()));
    std::vector<double> times;
    link->run(EmulatedWan::local, [&] {
        auto start = Clock::now();
        const int fd = connectTo(EmulatedWan::wan);
        times.push_back(secondsSince(start));
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (int i = 0; i < echoes && fd >= 0; ++i) {
            char c = static_cast<char>('a' + i);
            start = Clock::now();
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &c, 1, 0) != 1 || c != 'a' + i) break;
            times.push_back(secondsSince(start));
        }
        if (fd >= 0) ::close(fd);
        return 0;
    });
    echo.join();
    ::close(listener);
    ASSERT_EQ(times.size(), echoes + 1u) << "the connection or an echo failed";
    for (double t : times) EXPECT_GE(t, roundTrip());
    ASSERT_TRUE(settle());
    for (EmulatedWan::Side from : {EmulatedWan::local, EmulatedWan::wan})
        EXPECT_GE(expectCarriedSoundly(from).delivered, static_cast<uint64_t>(echoes));
}

// A bulk TCP transfer from `from` to the other side, as fast as it goes for `seconds`.
class Transfer {
public:
    Transfer(const EmulatedWan& link, EmulatedWan::Side from, double seconds) {
        const EmulatedWan::Side to = other(from);
        listener_ = link.run(to, [to] { return boundAt(to, SOCK_STREAM); });
        if (listener_ < 0) return;
        sink_ = std::thread([this] {
            const int fd = withTimeouts(::accept(listener_, nullptr, nullptr));
            std::vector<char> buffer(1 << 16);
            for (ssize_t n; fd >= 0 && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
                received_ += static_cast<uint64_t>(n);
            if (fd >= 0) ::close(fd);
        });
        source_ = link.thread(from, [this, to, seconds] {
            const auto start = Clock::now();
            const int fd = connectTo(to);
            const std::vector<char> chunk(1 << 16, 'x');
            for (ssize_t n; fd >= 0 && secondsSince(start) < seconds &&
                            (n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;)
                sent_ += static_cast<uint64_t>(n);
            if (fd >= 0) ::close(fd);
        });
    }
    ~Transfer() { join(); }

    // Waits for the end: the bytes sent and those received.
    std::pair<uint64_t, uint64_t> result() {
        join();
        return {sent_, received_};
    }

private:
    void join() {
        if (source_.joinable()) source_.join();
        if (sink_.joinable()) sink_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

    int listener_ = -1;
    uint64_t sent_ = 0, received_ = 0;
    std::thread sink_, source_;
};

// A bulk transfer: what TCP gives the link goes at the rate whenever the link holds some,
// never faster, and whole.
TEST_P(EmulatedWanTest, BulkTransferIsPacedAtTheRate) {
    start();
    // Slow start takes some round trips, then two seconds at the rate.
    Transfer up(*link, EmulatedWan::local, 10 * roundTrip() + 2.5);
    const auto [sent, received] = up.result();
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(received, sent);
    ASSERT_TRUE(settle());
    const Carriage data = expectCarriedSoundly(EmulatedWan::local);
    expectCarriedSoundly(EmulatedWan::wan);
    std::printf("best second %.2f MB/s\n", data.bestSecond / 1e6);
}

constexpr size_t kDatagram = 1400, kPacket = kDatagram + 28;  // with the IP and UDP headers

// Sends `count` UDP datagrams, each numbered, from a side to the other at `perSecond` bytes
// a second (0: as fast as they go). A sender that falls behind its pace does not catch up
// in a burst: it leaves the datagrams out. Nobody reads them: the taps see them arrive.
class Datagrams {
public:
    Datagrams(const EmulatedWan& link, EmulatedWan::Side from, uint64_t count, double perSecond) {
        const EmulatedWan::Side to = other(from);
        receiver_ = link.run(to, [to] { return boundAt(to, SOCK_DGRAM); });
        source_ = link.thread(from, [this, to, count, perSecond] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = addressOf(to, kPort);
            std::vector<char> payload(kDatagram, 'u');
            const auto start = Clock::now();
            for (uint64_t i = 0; i < count; ++i) {
                if (perSecond > 0) {
                    const double due = static_cast<double>(i * kPacket) / perSecond, now = secondsSince(start);
                    if (now > due + 0.05) continue;
                    while (secondsSince(start) < due) std::this_thread::sleep_for(milliseconds(1));
                }
                std::memcpy(payload.data(), &i, sizeof i);
                if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) !=
                    static_cast<ssize_t>(kDatagram))
                    break;
                ++sent_;
            }
            ::close(fd);
        });
    }
    ~Datagrams() {
        join();
        ::close(receiver_);
    }

    // Waits for the sender; how many it sent.
    uint64_t join() {
        if (source_.joinable()) source_.join();
        return sent_;
    }

private:
    int receiver_ = -1;
    uint64_t sent_ = 0;
    std::thread source_;
};

// Both ways at once, each at nine tenths of the rate, so that the two together exceed it:
// each way is carried on its own, and nothing is dropped.
TEST_P(EmulatedWanTest, KeepsUpBothWays) {
    // Slow enough that any sender keeps the pace.
    const double rate = 2e6, perSecond = 0.9 * rate;
    start(rate);
    const uint64_t count = static_cast<uint64_t>(2 * perSecond / kPacket);  // two seconds
    Datagrams up(*link, EmulatedWan::local, count, perSecond), down(*link, EmulatedWan::wan, count, perSecond);
    EXPECT_GT(up.join(), count / 2);
    EXPECT_GT(down.join(), count / 2);
    ASSERT_TRUE(settle());
    for (EmulatedWan::Side from : {EmulatedWan::local, EmulatedWan::wan}) {
        const Carriage c = expectCarriedSoundly(from);
        EXPECT_EQ(c.dropped, 0u);
        EXPECT_EQ(c.given, from == EmulatedWan::local ? up.join() : down.join());
    }
}

// A burst of UDP datagrams four times the buffer's size, given to a link slow enough that
// any sender outpaces it: the buffer fills and holds no more than its size, and what
// arrives beyond it is dropped.
TEST_P(EmulatedWanTest, BufferDropsWhatExceedsIt) {
    start(1e6, 200000);
    const EmulatedWan::Options& options = link->options();
    const uint64_t count = 4 * options.bufferBytes / kPacket;
    Datagrams burst(*link, EmulatedWan::local, count, 0);
    ASSERT_EQ(burst.join(), count);
    ASSERT_TRUE(settle());
    const std::vector<Seen>& given = taps[EmulatedWan::local]->given();
    ASSERT_EQ(given.size(), count);
    const double span = static_cast<double>(given.back().at - given.front().at) / 1e9;
    // What the link could have sent while the burst went in leaves more than the buffer.
    ASSERT_GT(static_cast<double>(count * kPacket) - options.bytesPerSecond * span,
              static_cast<double>(options.bufferBytes + kPacket))
        << "the burst took " << span << " s";
    const Carriage c = expectCarriedSoundly(EmulatedWan::local);
    EXPECT_GT(c.dropped, 0u);
    EXPECT_GE(c.deliveredBytes, options.bufferBytes - kPacket);
    // The buffer, and what the link sent while the burst went in (and a tenth of a second
    // that the forwarder may have been late to take the last of it).
    EXPECT_LE(static_cast<double>(c.deliveredBytes),
              static_cast<double>(options.bufferBytes) + options.bytesPerSecond * (span + 0.1));
    const EmulatedWan::Stats s = link->stats(EmulatedWan::local);
    EXPECT_EQ(s.droppedBytes, count * kPacket - c.deliveredBytes);
    EXPECT_GE(s.mostHeld, options.bufferBytes - kPacket);
    EXPECT_LE(s.mostHeld, options.bufferBytes);
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, EmulatedWanTest, ::testing::Values(50, 300),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

// A child process started in a side sees that side's network only.
TEST(EmulatedWanProcessTest, ChildJoinsTheSide) {
    if (!EmulatedWan::available()) GTEST_SKIP() << EmulatedWan::unavailableReason();
    EmulatedWan link;
    ProcessOptions atWan;
    atWan.netns = link.netns(EmulatedWan::wan);
    Process ip("cat", {"/proc/net/fib_trie"}, atWan);
    ASSERT_EQ(ip.waitExit(), 0) << ip.output();
    EXPECT_NE(ip.output().find(EmulatedWan::address(EmulatedWan::wan)), std::string::npos) << ip.output();
    EXPECT_EQ(ip.output().find(EmulatedWan::address(EmulatedWan::local)), std::string::npos) << ip.output();
}

}  // namespace
