#pragma once

// A TCP proxy on 127.0.0.1 that forwards each connection to an upstream port and passes
// what the clients send at most at a given rate, all connections together: a slow uplink
// in front of a server.
//
//   vyr::test::PacedProxy uplink(router.port, 30000);  // 30 KB/s towards the router
//   ... connect to uplink.port instead of router.port ...
//
// Little hides in the proxy: it reads the client in small pieces as its token bucket
// allows, with a small receive buffer on the client side and a small send buffer upstream,
// so that what the client has written waits in the client's own socket. What the
// upstream sends back is passed on unpaced. When either side closes, both are closed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vyr {
namespace test {

class PacedProxy {
public:
    // Listens on a port of freePort() and forwards to 127.0.0.1:upstreamPort at most
    // `bytesPerSecond` client bytes a second. Throws when it cannot listen. A connection
    // that the upstream refuses is closed.
    PacedProxy(int upstreamPort, double bytesPerSecond);
    // Stops the thread and closes every connection.
    ~PacedProxy();
    PacedProxy(const PacedProxy&) = delete;
    PacedProxy& operator=(const PacedProxy&) = delete;

    // The WebSocket URL of the upstream router's /ws, through the proxy.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
    // Connections accepted so far; client bytes passed upstream so far.
    int accepted() const { return accepted_; }
    uint64_t forwarded() const { return forwarded_; }

    const int port;
    const int upstreamPort;
    const double bytesPerSecond;

private:
    struct Link;
    void run();
    void accept(std::vector<Link>& links);

    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<uint64_t> forwarded_{0};
    std::thread thread_;
};

}  // namespace test
}  // namespace vyr
