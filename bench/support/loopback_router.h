/*
 * Asks the kernel for an unused port, then builds, polls and destroys a WsPeer and a Router on one
 * background thread, so no other thread touches either. The constructor returns only once the
 * realm is added, so url() can be used straight away. The destructor raises the stop flag, which
 * the loop reads once per round, and joins the thread.
 */
#pragma once

// A router on its own thread, listening on a free loopback port, for the benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "transport/ws_peer.h"
#include "wamp/router.h"

namespace vyr {
namespace bench {

// Port 0 in the zeroed address lets the kernel choose. getsockname() reports the choice, and the
// socket is closed so that the router can bind the number itself.
inline int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Serves the realm "bench" until destroyed, polling without sleep.
class RouterOnThread {
public:
    RouterOnThread() : port(freeLoopbackPort()) {
        std::atomic<bool> ready{false};
        thread_ = std::thread([this, &ready] {
            transport::WsPeer transport;
            transport.bind("ws://*:" + std::to_string(port));
            wamp::Router router("bench router", &transport, true);
            router.addRealm("bench");
            ready = true;
            while (!stop_) {
                router.service();
                router.dispatchReceived();
            }
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RouterOnThread() {
        stop_ = true;
        thread_.join();
    }
    RouterOnThread(const RouterOnThread&) = delete;
    RouterOnThread& operator=(const RouterOnThread&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
    const int port;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace bench
}  // namespace vyr
