#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/paced_proxy.h"
#include "support/ports.h"
#include "support/ws_frames.h"

using namespace vyr::test;
using Clock = std::chrono::steady_clock;

namespace {

const auto kWait = std::chrono::seconds(30);

// A listener on 127.0.0.1 that the proxy forwards to.
struct Upstream {
    int port = freePort();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    Upstream() {
        const sockaddr_in addr = loopbackAddress(port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Upstream() {
        if (fd >= 0) ::close(fd);
    }
    // The next connection, -1 when none comes within kWait. Its writes time out every
    // 100 ms, so that a blocked writer sees that it should stop.
    int accept() const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return -1;
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        timeval timeout{0, 100000};
        if (c >= 0) ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        return c;
    }
};

// Reads `size` bytes from `fd`, or until it closes or kWait passes; what it read.
std::vector<uint8_t> receive(int fd, size_t size) {
    std::vector<uint8_t> in;
    const auto end = Clock::now() + kWait;
    while (in.size() < size && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        uint8_t buffer[65536];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - in.size()), 0);
        if (n <= 0) break;
        in.insert(in.end(), buffer, buffer + n);
    }
    return in;
}

// Whether the peer of `fd` closes within kWait (what arrives before is dropped).
bool closes(int fd) {
    const auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        uint8_t buffer[4096];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

}  // namespace

// What the client sends arrives whole and no faster than the rate (a busy machine only makes
// it slower); what the upstream sends back arrives whole; a close on either side closes the
// other.
TEST(PacedProxy, PacesTheClientAndPassesRepliesAndCloses) {
    Upstream upstream;
    ASSERT_GE(upstream.fd, 0);
    constexpr double rate = 100000;
    PacedProxy proxy(upstream.port, rate);

    for (const bool clientCloses : {true, false}) {
        SCOPED_TRACE(clientCloses ? "the client closes" : "the upstream closes");
        const int client = connectLoopback(proxy.port);
        ASSERT_GE(client, 0);
        const int server = upstream.accept();
        ASSERT_GE(server, 0);

        // Sends `bytes` from `from` while `to` receives them; what arrived.
        auto pass = [](int from, int to, const std::vector<uint8_t>& bytes) {
            std::atomic<bool> stop{false}, lost{false};
            std::thread writer([&] { writeAll(from, bytes, stop, lost); });
            const std::vector<uint8_t> arrived = receive(to, bytes.size());
            stop = true;
            writer.join();
            return arrived;
        };
        const std::vector<uint8_t> up = pattern(200000, 1), down = pattern(1000000, 2);
        const auto start = Clock::now();
        EXPECT_TRUE(pass(client, server, up) == up);
        // Less what the bucket holds at first (50 ms of the rate).
        EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), (up.size() - rate / 20) / rate - 0.1);
        EXPECT_TRUE(pass(server, client, down) == down);

        ::close(clientCloses ? client : server);
        EXPECT_TRUE(closes(clientCloses ? server : client));
        ::close(clientCloses ? server : client);
    }
    EXPECT_EQ(proxy.accepted(), 2);
    EXPECT_EQ(proxy.forwarded(), 400000u);
}
