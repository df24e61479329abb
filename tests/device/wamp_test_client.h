#pragma once

// A WAMP client for the device tests: our own Client on a WebSocket transport, pumped by
// the test thread until a condition holds or a deadline passes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/factory.h"
#include "wamp/client.h"

namespace vyr {
namespace test {

class WampTestClient {
public:
    struct Event {
        std::vector<uint8_t> arg;  // first positional argument, encoded
        uint64_t argsCount = 0;
        std::chrono::steady_clock::time_point at;
    };

    // Connects and joins; ok() tells whether the WELCOME came within the timeout.
    WampTestClient(const std::string& url, const std::string& realm,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    ~WampTestClient();

    bool ok() const { return joined; }
    uint64_t sessionId() const { return client->session.sessionId.value(); }

    // Services the connection until `done` returns true or the timeout passes.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    void pumpFor(std::chrono::milliseconds duration);

    // Subscribes and waits for SUBSCRIBED; the events of the topic collect in events[topic].
    bool subscribe(const std::string& topic);
    std::map<std::string, std::vector<Event>> events;

    wamp::Client& wamp() { return *client; }

private:
    std::unique_ptr<transport::NetworkPeer> transport;
    std::unique_ptr<wamp::Client> client;
    bool joined = false;
};

// Services several clients in turn for the duration / until `done` returns true or the timeout
// passes.
void pumpAll(const std::vector<WampTestClient*>& clients, std::chrono::milliseconds duration);
bool pumpAllUntil(const std::vector<WampTestClient*>& clients, const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

// One client of the router at `url` for each of `uris`, each sending `count` ERRORs with
// its URI that answer no request of the router's; the clients stay connected, serviced,
// until `done` returns true or the timeout passes. Returns whether `done` returned true.
bool sendStrayErrors(const std::string& url, const std::string& realm, const std::vector<std::string>& uris, int count,
                     const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

}  // namespace test
}  // namespace vyr
