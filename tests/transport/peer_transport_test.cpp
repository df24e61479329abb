// Peers talking over a real WebSocket connection: a router-side Peer on a server
// WsPeer and a client-side Peer on a client WsPeer, wired as the client object and
// the router wire them.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ports.h"
#include "transport/ws_peer.h"
#include "wamp/message.h"
#include "wamp/peer.h"
#include "ws_test_util.h"

using vyr::test::LogCapture;
using vyr::test::pumpUntil;
using vyr::wamp::Message;
using vyr::wamp::Peer;
namespace tr = vyr::transport;
namespace w = vyr::wamp;

namespace {

class PeerOverWsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("http_proxy");
        port = vyr::test::freePort();
        const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
        serverTransport.bind(url);
        routerPeer = std::make_unique<Peer>("router");
        routerPeer->transportSendTo = [this](void* c, const uint8_t* d, size_t n) { serverTransport.sendTo(c, d, n); };
        serverTransport.onRecv = [this](void* c, const uint8_t* d, size_t n) { routerPeer->onRecv(c, d, n); };

        clientPeer = std::make_unique<Peer>("client");
        clientPeer->transportSend = [this](const uint8_t* d, size_t n) { clientTransport.send(d, n); };
        clientTransport.onRecv = [this](void* c, const uint8_t* d, size_t n) { clientPeer->onRecv(c, d, n); };
        clientTransport.connect(url);
        ASSERT_TRUE(pump([&] { return clientTransport.getState() == tr::connected; }));
    }
    void TearDown() override {
        serverTransport.onRecv = nullptr;
        clientTransport.onRecv = nullptr;
    }

    bool pump(const std::function<bool()>& done) { return pumpUntil({&serverTransport, &clientTransport}, done); }

    LogCapture wampLog{w::logger_name()};
    int port = 0;
    tr::WsPeer serverTransport;
    tr::WsPeer clientTransport;
    std::unique_ptr<Peer> routerPeer;
    std::unique_ptr<Peer> clientPeer;
};

// HELLO goes up, the router answers on the connection it came from, and the reply
// reaches the client's handler for its type.
TEST_F(PeerOverWsTest, DispatchByTypeBothWays) {
    std::vector<std::string> seen;
    routerPeer->registerHandler(w::HELLO, [&](void* c, const Message& m) {
        seen.push_back("hello " + m.realm);
        routerPeer->sendTo(c, Message::makeWelcome(77));
    });
    routerPeer->registerHandler(w::PUBLISH, [&](void*, const Message& m) { seen.push_back("publish " + m.topic); });
    clientPeer->registerHandler(w::WELCOME, [&](void*, const Message& m) {
        seen.push_back("welcome " + std::to_string(static_cast<uint64_t>(m.session)));
    });
    clientPeer->send(Message::makeHello("realm1", "", {}));
    clientPeer->send(Message::makePublish(5, "a.topic"));
    ASSERT_TRUE(pump([&] { return seen.size() == 3; })) << wampLog.dump();
    // The two directions interleave as they please; each keeps its order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"hello realm1", "publish a.topic", "welcome 77"}));
}

// An ERROR goes to the error handler of the request type it answers; one for a
// request type without an error handler is logged with its URI.
TEST_F(PeerOverWsTest, ErrorsRoutedByRequestType) {
    std::vector<std::string> errors;
    clientPeer->registerErrorHandler(w::SUBSCRIBE, [&](void*, const Message& m) { errors.push_back("subscribe " + m.error); });
    clientPeer->registerErrorHandler(w::CALL, [&](void*, const Message& m) { errors.push_back("call " + m.error); });
    clientPeer->registerErrorDispatcher();
    void* connection = nullptr;
    routerPeer->registerHandler(w::HELLO, [&](void* c, const Message&) { connection = c; });
    clientPeer->send(Message::makeHello("realm1", "", {}));
    ASSERT_TRUE(pump([&] { return connection != nullptr; }));

    routerPeer->sendTo(connection, Message::makeError(w::SUBSCRIBE, 3, "wamp.error.not_authorized"));
    routerPeer->sendTo(connection, Message::makeError(w::REGISTER, 4, "wamp.error.procedure_already_exists"));
    routerPeer->sendTo(connection, Message::makeError(w::CALL, 5, "wamp.error.no_such_procedure"));
    ASSERT_TRUE(pump([&] { return errors.size() == 2; }));
    EXPECT_EQ(errors, (std::vector<std::string>{"subscribe wamp.error.not_authorized", "call wamp.error.no_such_procedure"}));
    EXPECT_TRUE(wampLog.has(spdlog::level::err, "[client WAMP In] wamp.error.procedure_already_exists"));
}

// A throwing handler, bytes that are no message and a type without a handler are
// each logged and dropped; the messages after them are dispatched.
TEST_F(PeerOverWsTest, FailuresDoNotStopLaterMessages) {
    std::vector<std::string> topics;
    routerPeer->registerHandler(w::PUBLISH, [&](void*, const Message& m) {
        if (m.topic == "throws") throw std::runtime_error("handler failed");
        topics.push_back(m.topic);
    });
    clientPeer->send(Message::makePublish(1, "first"));
    clientPeer->send(Message::makePublish(2, "throws"));
    const uint8_t garbage[] = {0xc1, 0xff, 0x00, 0x93};
    clientTransport.send(garbage, sizeof(garbage));
    const uint8_t notArray[] = {0x10};
    clientTransport.send(notArray, sizeof(notArray));
    clientPeer->send(Message::makeAuthenticate("sig"));
    clientPeer->send(Message::makePublish(3, "last"));
    ASSERT_TRUE(pump([&] { return topics.size() == 2; })) << wampLog.dump();
    EXPECT_EQ(topics, (std::vector<std::string>{"first", "last"}));
    EXPECT_TRUE(wampLog.has(spdlog::level::err, "handler failed"));
    EXPECT_EQ(wampLog.count(spdlog::level::err, "[router WAMP In]"), 3) << wampLog.dump();
    EXPECT_TRUE(wampLog.has(spdlog::level::warn, "[router] Message type 5 not handled"));
}

}  // namespace
