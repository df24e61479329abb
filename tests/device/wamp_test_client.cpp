/*
 * Runs WAMP clients over WebSocket from the calling thread, which has to keep pumping for replies
 * and events to be handled. Construction connects and joins, subscribe() then pumps until the
 * router answers, and later pumps fill the topic's event list. The helpers for several clients
 * give each a short turn, and waits end at a steady-clock deadline.
 */
#include "wamp_test_client.h"

#include <thread>

namespace vyr {
namespace test {

using Clock = std::chrono::steady_clock;

WampTestClient::WampTestClient(const std::string& url, const std::string& realm, std::chrono::milliseconds timeout) {
    auto factory = transport::get_ws_factory("transport_log", false, "");
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Each attempt gets a new transport, so a server that starts late is still reached.
        transport.reset(factory(transport::client_mode, url));
        while (transport->getState() == transport::connecting && Clock::now() < deadline) transport->service();
        if (transport->getState() == transport::connected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    client = std::make_unique<wamp::Client>("test", transport.get());
    if (transport->getState() != transport::connected) return;
    client->session.join(realm, "", {}, [this](wamp::Id) { joined = true; }, [](std::string) {});
    // Joining gets what connecting left of the timeout: after 4 s of 30, 26 s remain. A refused
    // join sets nothing, so it waits until the deadline and ok() stays false.
    pumpUntil([this] { return joined; }, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

WampTestClient::~WampTestClient() {
    // The client was given a raw pointer to the transport, so it has to go first.
    client.reset();
    transport.reset();
}

bool WampTestClient::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of zero.
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        bool busy = client->service();
        // The call stands left of || so that received messages are dispatched even when service()
        // was busy.
        busy = client->dispatchReceived() || busy;
        if (!busy) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void WampTestClient::pumpFor(std::chrono::milliseconds duration) {
    pumpUntil([] { return false; }, duration);
}

void pumpAll(const std::vector<WampTestClient*>& clients, std::chrono::milliseconds duration) {
    pumpAllUntil(clients, [] { return false; }, duration);
}

bool pumpAllUntil(const std::vector<WampTestClient*>& clients, const std::function<bool()>& done,
                  std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        // `done` is tested once per round, so five clients mean about 10 ms between tests.
        for (WampTestClient* c : clients) c->pumpFor(std::chrono::milliseconds(2));
    }
    return true;
}

bool sendStrayErrors(const std::string& url, const std::string& realm, const std::vector<std::string>& uris, int count,
                     const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::vector<std::unique_ptr<WampTestClient>> clients;
    std::vector<WampTestClient*> pumped;
    for (const std::string& uri : uris) {
        clients.push_back(std::make_unique<WampTestClient>(url, realm));
        if (!clients.back()->ok()) return false;
        for (int i = 1; i <= count; ++i)
            clients.back()->wamp().peer.send(wamp::Message::makeError(wamp::SUBSCRIBE, wamp::Id(i), uri));
        // The raw pointer stays valid while the vector grows, because the unique_ptr moves but its
        // client does not.
        pumped.push_back(clients.back().get());
    }
    return pumpAllUntil(pumped, done, timeout);
}

bool WampTestClient::subscribe(const std::string& topic) {
    // Shared with the callback, so a reply arriving after the wait has timed out still has
    // somewhere to write.
    auto result = std::make_shared<int>(0);  // 0 waiting, 1 subscribed, 2 refused
    // Creates the entry up front, so the topic has an empty list even if no event comes.
    events[topic];
    client->subscriber.subscribe(
        topic,
        [this, topic](const wamp::Message& event) {
            Event e;
            e.at = Clock::now();
            e.argsCount = event.argsCount;
            if (event.argsCount > 0 && event.argsStart) {
                const uint8_t* p = event.argsStart + event.argOffsets[0];
                e.arg.assign(p, p + event.argSizes[0]);
            }
            events[topic].push_back(std::move(e));
        },
        [result](bool ok, std::string) { *result = ok ? 1 : 2; });
    pumpUntil([result] { return *result != 0; }, std::chrono::milliseconds(30000));
    return *result == 1;
}

}  // namespace test
}  // namespace vyr
