#pragma once

// Clients of ours over real WebSocket connections to a router on 127.0.0.1.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ports.h"
#include "support/process.h"
#include "transport/network_peer.h"
#include "transport/ws_peer.h"
#include "wamp/client.h"

namespace vyr::test {

// One transport and the client object on it; the client goes first, the transport after.
struct LiveClient {
    std::unique_ptr<transport::WsPeer> transport = std::make_unique<transport::WsPeer>();
    std::unique_ptr<wamp::Client> client;
    std::string abortReason;
    bool aborted = false;

    LiveClient(const std::string& name, const std::string& url) {
        transport->connect(url);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (transport->getState() == transport::connecting && std::chrono::steady_clock::now() < until) {
            transport->service();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        client = std::make_unique<wamp::Client>(name, transport.get());
    }
    ~LiveClient() {
        client.reset();
        transport.reset();
    }

    void pumpOnce() {
        client->service();
        client->dispatchReceived();
    }
};

// Services every client until `done` holds or the timeout (generous, for loaded and
// sanitizer runs) passes; returns `done()`.
inline bool pumpUntil(const std::vector<LiveClient*>& clients, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        for (auto* c : clients) c->pumpOnce();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Services for a while whatever happens (to see that nothing more arrives).
inline void pumpFor(const std::vector<LiveClient*>& clients, std::chrono::milliseconds time) {
    pumpUntil(clients, [] { return false; }, time);
}

inline bool joinLive(LiveClient& c, const std::string& realm, const std::string& authid = "",
                     const std::vector<std::string>& methods = {}) {
    bool joined = false;
    c.client->session.join(realm, authid, methods, [&](wamp::Id) { joined = true; }, [&](std::string reason) {
        c.aborted = true;
        c.abortReason = reason;
    });
    pumpUntil({&c}, [&] { return joined || c.aborted; });
    c.client->session.onJoined = nullptr;
    return joined;
}

// The router program of the tests on a free port.
struct RouterProcess {
    int port = freePort();
    Process process;

    explicit RouterProcess(const std::vector<std::string>& realms = {"realm1"})
        : process(binaryDir() + "/tests/router_app/test_router", args(realms)) {}

    std::vector<std::string> args(const std::vector<std::string>& realms) const {
        std::vector<std::string> a{"--port", std::to_string(port)};
        for (auto& r : realms) {
            a.push_back("--realm");
            a.push_back(r);
        }
        return a;
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

    // Whether this router (not whatever else answers on the port) listens.
    bool ready() {
        return process.waitForOutput("listening on " + std::to_string(port), std::chrono::seconds(60)) &&
               process.waitForPort(port, std::chrono::seconds(60));
    }
};

}  // namespace vyr::test
