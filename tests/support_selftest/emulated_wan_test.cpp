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

// Bulk transfers both ways at once fill the link each way: over their best second they get
// close to the rate, never above it.
TEST_P(EmulatedWanTest, BulkTransfersReachTheRateEachWay) {
    const double rate = link->options().bytesPerSecond;
    // Slow start takes some round trips, then two seconds at the rate.
    const double seconds = 10 * roundTrip() + 2.5;
    Transfer up(*link, EmulatedWan::local, seconds), down(*link, EmulatedWan::wan, seconds);
    for (auto [way, transfer] : {std::make_pair("up", &up), std::make_pair("down", &down)}) {
        const auto [best, total] = transfer->result();
        EXPECT_GE(best, 0.8 * rate) << way << ": " << total << " bytes in all";
        EXPECT_LE(best, 1.01 * rate) << way;
        const EmulatedWan::Stats stats = link->stats(transfer == &up ? EmulatedWan::local : EmulatedWan::wan);
        std::printf("%s: best second %.2f MB/s; the forwarder at most %.2f ms late (%llu of %llu packets over 1 ms)\n",
                    way, best / 1e6, static_cast<double>(stats.latest.count()) / 1000,
                    static_cast<unsigned long long>(stats.lateOverMs), static_cast<unsigned long long>(stats.packets));
    }
}

// A burst of UDP datagrams twice the buffer's size, sent faster than the rate: what the
// buffer holds, and what left it meanwhile, gets through; the rest is dropped.
TEST_P(EmulatedWanTest, BufferDropsWhatExceedsIt) {
    const EmulatedWan::Options& options = link->options();
    const int receiver = link->run(EmulatedWan::wan, [] { return boundAt(EmulatedWan::wan, SOCK_DGRAM); });
    ASSERT_GE(receiver, 0);
    const int big = 16 << 20;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    std::atomic<uint64_t> datagrams{0};
    std::atomic<bool> stop{false};
    std::thread sink([&] {
        char buffer[2048];
        while (!stop) {
            pollfd p{receiver, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(receiver, buffer, sizeof buffer, 0) > 0) ++datagrams;
        }
    });
    constexpr size_t kPayload = 1400, kPacket = kPayload + 28;  // with the IP and UDP headers
    const uint64_t count = 2 * options.bufferBytes / kPacket;
    double took = 0;
    const uint64_t sent = link->run(EmulatedWan::local, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = addressOf(EmulatedWan::wan, kPort);
        const std::vector<char> payload(kPayload, 'u');
        uint64_t n = 0;
        const auto start = Clock::now();
        while (n < count && ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                                     sizeof a) == static_cast<ssize_t>(kPayload))
            ++n;
        took = secondsSince(start);
        ::close(fd);
        return n;
    });
    ASSERT_EQ(sent, count);
    // Every datagram is either dropped or delivered and received.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    auto settled = [&] {
        const EmulatedWan::Stats s = link->stats(EmulatedWan::local);
        return s.packets + s.droppedPackets == sent && datagrams == s.packets;
    };
    while (!settled() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    stop = true;
    sink.join();
    ::close(receiver);
    const EmulatedWan::Stats s = link->stats(EmulatedWan::local);
    EXPECT_EQ(s.packets + s.droppedPackets, sent);
    EXPECT_EQ(datagrams, s.packets);
    EXPECT_GT(s.droppedPackets, 0u) << "the burst took " << took << " s";
    EXPECT_EQ(s.droppedBytes, sent * kPacket - s.bytes);
    // The buffer filled, and held no more than its size.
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
