// Endpoint strings and the peer factory.

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ports.h"
#include "transport/endpoint.h"
#include "transport/factory.h"
#include "transport/ws_peer.h"
#include "ws_test_util.h"

using vyr::test::LogCapture;
using vyr::test::pumpUntil;
namespace tr = vyr::transport;

namespace {

TEST(Endpoint, ParsesAndRebuilds) {
    struct Case {
        std::string text;
        std::string realm, protocol, host;
        int port;
        std::string path, url;
    };
    const std::vector<Case> cases = {
        {"vyr@ws://127.0.0.1/ws", "vyr", "ws", "127.0.0.1", 80, "ws", "ws://127.0.0.1/ws"},
        {"vyr@ws://10.0.0.2:8080/ws", "vyr", "ws", "10.0.0.2", 8080, "ws", "ws://10.0.0.2:8080/ws"},
        {"vyr@ws://10.0.0.2:80/ws", "vyr", "ws", "10.0.0.2", 80, "ws", "ws://10.0.0.2/ws"},
        // wss without a port is reached on port 80, and says so.
        {"vyr@wss://10.0.0.2/ws", "vyr", "wss", "10.0.0.2", 80, "ws", "wss://10.0.0.2:80/ws"},
        {"vyr@wss://h:443/a/b", "vyr", "wss", "h", 443, "a/b", "wss://h:443/a/b"},
        {"vyr@ws://10.0.0.2:6671", "vyr", "ws", "10.0.0.2", 6671, "", "ws://10.0.0.2:6671"},
        {"@ws://h:1/p", "", "ws", "h", 1, "p", "ws://h:1/p"},
        {"a@b@ws://h/p", "a", "b@ws", "h", 80, "p", "b@ws://h:80/p"},
        {"vyr@ws://h:port/ws", "vyr", "ws", "h", 0, "ws", "ws://h:0/ws"},
        {"vyr@ws://h:6671x/ws", "vyr", "ws", "h", 6671, "ws", "ws://h:6671/ws"},
        {"vyr@inproc://name:5/x", "vyr", "inproc", "name", 5, "x", "inproc://name/x"},
        {"vyr@mt://host:5/x", "vyr", "mt", "host", 5, "x", "host"},
        {"vyr@ws://h", "vyr", "ws", "h", 80, "", "ws://h"},
        // A path with a colon: the port is read after the first colon of the rest.
        {"vyr@ws://h/p:9", "vyr", "ws", "h/p", 9, "p:9", "ws://h/p:9/p:9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tr::Endpoint e(c.text);
        EXPECT_EQ(e.realm, c.realm);
        EXPECT_EQ(e.protocol, c.protocol);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
        EXPECT_EQ(e.path, c.path);
        EXPECT_EQ(e.getUrl(), c.url);
    }
}

// Two kinds of error are told apart: a text without '@' gives a runtime_error with a fixed
// message, while one that has '@' but ends too early gives out_of_range, which a handler for
// runtime_error does not catch.
TEST(Endpoint, Refusals) {
    for (const std::string& text : {std::string(""), std::string("ws://127.0.0.1/ws"), std::string("vyr")}) {
        try {
            tr::Endpoint e(text);
            // Reached only when the constructor accepted the text; without this line such a case
            // would pass silently.
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), "error parsing wamp endpoint, char '@' not found") << text;
        }
    }
    // A URL shorter than "://" after its scheme.
    EXPECT_THROW(tr::Endpoint("vyr@ws"), std::out_of_range);
}

class FactoryTest : public ::testing::Test {
protected:
    // Runs before each test. libwebsockets can take a proxy from http_proxy, so a value set on the
    // machine could divert these loopback connections.
    void SetUp() override {
        ::unsetenv("http_proxy");
        port = vyr::test::freePort();
    }
    // Server and client of one test get the same address, since the port is drawn once in SetUp().
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

    LogCapture log;
    int port = 0;
};

TEST_F(FactoryTest, BuildsServerAndClient) {
    // Has to exist before the peers are built: a name without a logger leaves them on
    // "transport_log", which the fixture's own capture holds.
    LogCapture other("device_transport");
    auto factory = tr::get_ws_factory("device_transport", true, "");
    // The server comes first so that the port is already listening when the client starts to
    // connect.
    std::unique_ptr<tr::NetworkPeer> server(factory(tr::server_mode, url()));
    std::unique_ptr<tr::NetworkPeer> client(factory(tr::client_mode, url()));
    auto* ws = dynamic_cast<tr::WsPeer*>(client.get());
    ASSERT_NE(ws, nullptr);
    EXPECT_TRUE(ws->strictSsl);
    EXPECT_EQ(ws->proxyAddress, "");
    EXPECT_EQ(ws->logger, other.logger());
    // Nothing has been pumped yet, so the handshake cannot have finished.
    EXPECT_EQ(client->getState(), tr::connecting);

    std::vector<uint8_t> got;
    server->onRecv = [&](void*, const uint8_t* d, size_t n) { got.assign(d, d + n); };
    ASSERT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return client->getState() == tr::connected; }));
    const uint8_t m[] = {0x93, 1, 2, 3};
    client->send(m, sizeof(m));
    // Both peers need their turn: the client to write the four bytes, the server to read them and
    // run onRecv.
    ASSERT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return got.size() == sizeof(m); }));
    // Both transports logged to the named logger, not to "transport_log".
    EXPECT_TRUE(other.has(spdlog::level::info, "ws client connection established"));
    EXPECT_FALSE(log.has(spdlog::level::info, "ws client connection established"));
}

// No server is needed, because the settings are read from the peer while it is still connecting.
TEST_F(FactoryTest, ClientSettingsAndUnknownLogger) {
    auto factory = tr::get_ws_factory("no_such_logger", false, "127.0.0.1:3128");
    // Mode values other than server_mode connect.
    for (int mode : {1, 7}) {
        std::unique_ptr<tr::NetworkPeer> client(factory(static_cast<tr::peer_build_mode>(mode), url()));
        auto* ws = dynamic_cast<tr::WsPeer*>(client.get());
        ASSERT_NE(ws, nullptr);
        EXPECT_FALSE(ws->strictSsl);
        EXPECT_EQ(ws->proxyAddress, "127.0.0.1:3128");
        EXPECT_EQ(ws->logger, log.logger());  // kept "transport_log"
        EXPECT_EQ(client->getState(), tr::connecting);
    }
}

// A bind that fails leaves nothing behind (the sanitizer build checks the leak)
// and hands the error on.
TEST_F(FactoryTest, FailedBindThrows) {
    auto factory = tr::get_ws_factory(tr::logger_name(), true, "");
    // Stays alive to the end of the test and keeps the port taken, which is what makes the first
    // case fail.
    std::unique_ptr<tr::NetworkPeer> first(factory(tr::server_mode, url()));
    struct Case {
        std::string url;
        const char* error;
    };
    // The wss case gets a free port of its own, so its error comes from the scheme and not from an
    // occupied port.
    const std::vector<Case> cases = {
        {url(), "error during ws context creation"},
        {"wss://127.0.0.1:" + std::to_string(vyr::test::freePort()) + "/ws", "only 'ws' protocol is supported"},
    };
    for (const auto& c : cases) {
        try {
            std::unique_ptr<tr::NetworkPeer> peer(factory(tr::server_mode, c.url));
            ADD_FAILURE() << c.url;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.url;
        }
    }
}

}  // namespace
