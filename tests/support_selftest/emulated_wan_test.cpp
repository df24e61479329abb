#include "support/emulated_wan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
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

// A socket of `type` bound to the side's address (called on a thread in that side).
int boundAt(EmulatedWan::Side side, int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = addressOf(side, kPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class EmulatedWanTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!EmulatedWan::available()) GTEST_SKIP() << EmulatedWan::unavailableReason();
        link = std::make_unique<EmulatedWan>(EmulatedWan::Options{milliseconds(GetParam())});
    }
    double roundTrip() const { return GetParam() / 1000.0; }

    std::unique_ptr<EmulatedWan> link;
};

// A connection takes one round trip, and so does each echo of a byte: never less, and the
// quickest of them within a few milliseconds more.
TEST_P(EmulatedWanTest, EchoTakesTheRoundTrip) {
    const int listener = link->run(EmulatedWan::wan, [] { return boundAt(EmulatedWan::wan, SOCK_STREAM); });
    ASSERT_GE(listener, 0);
    std::thread echo([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char c;
        while (fd >= 0 && ::recv(fd, &c, 1, 0) == 1 && ::send(fd, &c, 1, MSG_NOSIGNAL) == 1) {
        }
        if (fd >= 0) ::close(fd);
    });
    // For a second or at least five: the quickest is the one that a busy machine delayed least.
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
    EXPECT_LE(*std::min_element(times.begin(), times.end()), roundTrip() + 0.005);
}

// A bulk TCP transfer from `from` to the other side, as fast as it goes for `seconds`.
class Transfer {
public:
    Transfer(const EmulatedWan& link, EmulatedWan::Side from, double seconds) {
        const EmulatedWan::Side to = from == EmulatedWan::local ? EmulatedWan::wan : EmulatedWan::local;
        listener_ = link.run(to, [to] { return boundAt(to, SOCK_STREAM); });
        if (listener_ < 0) return;
        const auto start = Clock::now();
        sink_ = std::thread([this, start] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            std::vector<char> buffer(1 << 16);
            uint64_t total = 0;
            for (ssize_t n; fd >= 0 && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
                total += static_cast<uint64_t>(n);
                received_.emplace_back(secondsSince(start), total);
            }
            if (fd >= 0) ::close(fd);
        });
        source_ = link.thread(from, [to, start, seconds] {
            const int fd = connectTo(to);
            const std::vector<char> chunk(1 << 16, 'x');
            while (fd >= 0 && secondsSince(start) < seconds &&
                   ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
            if (fd >= 0) ::close(fd);
        });
    }
    ~Transfer() { join(); }

    // Waits for the end; the most received within one second, and in all.
    std::pair<double, uint64_t> result() {
        join();
        double best = 0;
        for (size_t end = 0, begin = 0; end < received_.size(); ++end) {
            while (received_[end].first - received_[begin].first > 1.0) ++begin;
            if (begin > 0)
                best = std::max(best, static_cast<double>(received_[end].second - received_[begin - 1].second));
        }
        return {best, received_.empty() ? 0 : received_.back().second};
    }

private:
    void join() {
        if (source_.joinable()) source_.join();
        if (sink_.joinable()) sink_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

    int listener_ = -1;
    std::vector<std::pair<double, uint64_t>> received_;  // (time, bytes so far) after each read
    std::thread sink_, source_;
};

// A bulk transfer fills the link: over its best second it gets close to the rate, never
// above it.
TEST_P(EmulatedWanTest, BulkTransferReachesTheRate) {
    const double rate = link->options().bytesPerSecond;
    // Slow start takes some round trips, then two seconds at the rate.
    Transfer up(*link, EmulatedWan::local, 10 * roundTrip() + 2.5);
    const auto [best, total] = up.result();
    EXPECT_GE(best, 0.8 * rate) << total << " bytes in all";
    EXPECT_LE(best, 1.01 * rate);
    std::printf("best second %.2f MB/s\n", best / 1e6);
}

constexpr size_t kDatagram = 1400, kPacket = kDatagram + 28;  // with the IP and UDP headers

// UDP datagrams from a side to the other, `count` of them at most, at `perSecond` bytes a
// second (0: as fast as they go), counted where they arrive. A sender that falls behind
// its pace does not catch up in a burst: it leaves the datagrams out.
class Datagrams {
public:
    Datagrams(const EmulatedWan& link, EmulatedWan::Side from, uint64_t count, double perSecond)
        : link_(link), from_(from), start_(Clock::now()) {
        const EmulatedWan::Side to = from == EmulatedWan::local ? EmulatedWan::wan : EmulatedWan::local;
        receiver_ = link.run(to, [to] { return boundAt(to, SOCK_DGRAM); });
        const int big = 16 << 20;
        ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sink_ = std::thread([this] {
            char buffer[2048];
            while (!stop_) {
                pollfd p{receiver_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(receiver_, buffer, sizeof buffer, 0) > 0) {
                    lastArrival_ = secondsSince(start_);
                    ++received_;
                }
            }
        });
        source_ = link.thread(from, [this, to, count, perSecond] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = addressOf(to, kPort);
            const std::vector<char> payload(kDatagram, 'u');
            for (uint64_t i = 0; i < count; ++i) {
                if (perSecond > 0) {
                    const double due = static_cast<double>(i * kPacket) / perSecond, now = secondsSince(start_);
                    if (now > due + 0.05) continue;
                    if (now < due) std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
                }
                if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) !=
                    static_cast<ssize_t>(kDatagram))
                    break;
                ++sent_;
                lastSent_ = secondsSince(start_);
            }
            ::close(fd);
        });
    }
    ~Datagrams() {
        settle();
        ::close(receiver_);
    }

    // Waits until every datagram sent was delivered or dropped, and the delivered ones
    // received; false when that takes more than 30 s.
    bool settle() {
        if (source_.joinable()) source_.join();
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        auto settled = [&] {
            const EmulatedWan::Stats s = link_.stats(from_);
            return s.packets + s.droppedPackets == sent_ && received_ == s.packets;
        };
        while (!settled() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
        stop_ = true;
        if (sink_.joinable()) sink_.join();
        return settled();
    }

    uint64_t sent() const { return sent_; }
    uint64_t received() const { return received_; }
    // Seconds from the start to the last datagram sent / received.
    double lastSent() const { return lastSent_; }
    double lastArrival() const { return lastArrival_; }

private:
    const EmulatedWan& link_;
    const EmulatedWan::Side from_;
    const Clock::time_point start_;
    int receiver_ = -1;
    std::atomic<uint64_t> sent_{0}, received_{0};
    std::atomic<double> lastSent_{0}, lastArrival_{0};
    std::atomic<bool> stop_{false};
    std::thread sink_, source_;
};

// Both ways at once at nine tenths of the rate: the forwarder keeps up, so nothing is
// dropped and every datagram arrives, the last one a one-way delay after it was sent (and
// what a busy machine adds).
TEST_P(EmulatedWanTest, KeepsUpBothWays) {
    const double perSecond = 0.9 * link->options().bytesPerSecond;
    const uint64_t count = static_cast<uint64_t>(2 * perSecond / kPacket);  // two seconds
    Datagrams up(*link, EmulatedWan::local, count, perSecond), down(*link, EmulatedWan::wan, count, perSecond);
    for (auto [way, flow, from] :
         {std::make_tuple("up", &up, EmulatedWan::local), std::make_tuple("down", &down, EmulatedWan::wan)}) {
        EXPECT_TRUE(flow->settle()) << way;
        const EmulatedWan::Stats stats = link->stats(from);
        EXPECT_GT(flow->sent(), count / 2) << way;
        EXPECT_EQ(stats.droppedPackets, 0u) << way;
        EXPECT_EQ(flow->received(), flow->sent()) << way;
        EXPECT_LE(flow->lastArrival(), flow->lastSent() + roundTrip() / 2 + 0.25) << way;
        std::printf("%s: %llu of %llu sent; the forwarder at most %.2f ms late (%llu of %llu packets over 1 ms)\n", way,
                    static_cast<unsigned long long>(flow->sent()), static_cast<unsigned long long>(count),
                    static_cast<double>(stats.latest.count()) / 1000, static_cast<unsigned long long>(stats.lateOverMs),
                    static_cast<unsigned long long>(stats.packets));
    }
}

// A burst of UDP datagrams twice the buffer's size, sent faster than the rate: the buffer
// fills and holds no more than its size, and what arrives beyond it is dropped.
TEST_P(EmulatedWanTest, BufferDropsWhatExceedsIt) {
    const EmulatedWan::Options& options = link->options();
    const uint64_t count = 2 * options.bufferBytes / kPacket;
    Datagrams burst(*link, EmulatedWan::local, count, 0);
    ASSERT_TRUE(burst.settle());
    ASSERT_EQ(burst.sent(), count);
    const EmulatedWan::Stats s = link->stats(EmulatedWan::local);
    EXPECT_EQ(burst.received(), s.packets);
    EXPECT_GT(s.droppedPackets, 0u);
    EXPECT_EQ(s.droppedBytes, count * kPacket - s.bytes);
    EXPECT_GE(s.mostHeld, options.bufferBytes - kPacket);
    EXPECT_LE(s.mostHeld, options.bufferBytes);
    EXPECT_GE(s.bytes, options.bufferBytes - kPacket);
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
