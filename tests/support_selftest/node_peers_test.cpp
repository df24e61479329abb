/*
 * Runs the helper peers against each other as separate endpoints on loopback ports and judges them
 * by the client's exit code and the JSON messages both report. A router must be started before the
 * client that dials its port, and the client's exit is awaited before its messages are examined.
 * The cases cover login checks, value types on the wire and a port where no router was started.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/node_peers.h"
#include "support/ports.h"

using namespace vyr::test;

namespace {

std::string url(int port) { return "ws://127.0.0.1:" + std::to_string(port); }

}  // namespace

// The router's own signature check against autobahn's client-side one.
TEST(NodePeers, AuthRouterAgreesWithAutobahn) {
    struct Case {
        const char* name;
        std::vector<std::string> routerArgs;
        std::string method;
        std::string clientSecret;
        // Drives three expectations at once: the client's exit code, the router's verdict and its
        // last message. For "wrong ticket", t1 against t2 gives exit 1, valid false and "abort".
        bool valid;
    };
    const std::string longSecret(65, 'k');  // longer than the HMAC block: hashed first
    const std::vector<Case> cases = {
        {"ticket", {"--method", "ticket", "--secret", "t1"}, "ticket", "t1", true},
        {"wrong ticket", {"--method", "ticket", "--secret", "t1"}, "ticket", "t2", false},
        {"wampcra", {"--method", "wampcra", "--secret", "s3cret"}, "wampcra", "s3cret", true},
        {"wampcra given text",
         {"--method", "wampcra", "--secret", longSecret, "--challenge-text", "{\"nonce\":\"x\"}"},
         "wampcra",
         longSecret,
         true},
        {"wampcra wrong secret", {"--method", "wampcra", "--secret", "s3cret"}, "wampcra", "other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own port and router, because the method and secret are fixed by the
        // router's start arguments.
        int port = freePort();
        auto router = startAuthRouter(port, c.routerArgs);
        auto client = startClient(url(port), "realm1",
                                  {{"steps", Json::array()},
                                   {"authid", "dev-7"},
                                   {"authmethods", {c.method}},
                                   {"secret", c.clientSecret}});
        EXPECT_EQ(client->waitExit(std::chrono::seconds(60)), c.valid ? 0 : 1) << client->output();

        auto hello = waitForJson(*router, {{"kind", "hello"}});
        // ASSERT, not EXPECT: the next lines dereference hello, so a missing message must end the
        // test here, which also skips the remaining cases.
        ASSERT_TRUE(hello) << router->output();
        EXPECT_EQ((*hello)["authid"], "dev-7");
        EXPECT_EQ((*hello)["authmethods"], Json::array({c.method}));
        auto auth = waitForJson(*router, {{"kind", "authenticate"}});
        ASSERT_TRUE(auth) << router->output();
        EXPECT_EQ((*auth)["valid"], c.valid) << auth->dump();
        EXPECT_TRUE(waitForJson(*router, {{"kind", c.valid ? "welcome" : "abort"}})) << router->output();
    }
}

// Values keep their wire types through autobahn (client.js) and the router, both ways.
TEST(NodePeers, ClientKeepsWireTypes) {
    int port = freePort();
    auto router = startAuthRouter(port);
    // The $float32 and $float64 wrappers carry the type, since a plain JSON 2 and 2.0 compare
    // equal. The fractions are exact in binary, so narrowing to 32 bits loses nothing; 4294967296
    // is 2^32, one past the unsigned 32-bit range.
    const Json args = Json::parse(R"([0, -1, 300, 4294967296, {"$float32": 1.5}, {"$float64": 2},
        {"$float32": 3}, {"$bin": "00ff"}, "text", true, null, [1, {"$float64": 0.25}],
        {"k": {"$float32": -0.5}}])");
    // Order matters: register precedes call, and subscribe precedes publish. One session plays
    // both sides, so exclude_me must be false; by default WAMP doesn't send an event back to its
    // publisher. The final wait keeps the client running until that event arrives.
    auto client = startClient(url(port), "realm1",
                              Json::array({{{"op", "register"}, {"procedure", "echo"}, {"echo", true}},
                                           {{"op", "subscribe"}, {"topic", "t"}},
                                           {{"op", "call"}, {"procedure", "echo"}, {"args", args}},
                                           {{"op", "publish"},
                                            {"topic", "t"},
                                            {"args", args},
                                            {"options", {{"exclude_me", false}}}},
                                           {{"op", "wait"}, {"for", "event"}}}));
    ASSERT_EQ(client->waitExit(std::chrono::seconds(60)), 0) << client->output();
    auto invocation = waitForJson(*client, {{"kind", "invocation"}});
    auto result = waitForJson(*client, {{"kind", "result"}});
    auto event = waitForJson(*client, {{"kind", "event"}, {"topic", "t"}});
    ASSERT_TRUE(invocation && result && event) << client->output();
    // The invocation checks the arguments on their way to the callee, the result checks them after
    // the echo, and the event checks the publish path.
    EXPECT_EQ((*invocation)["args"], args);
    EXPECT_EQ((*result)["args"], args);
    EXPECT_EQ((*event)["args"], args);
}

TEST(NodePeers, ClientReportsUnreachableRouter) {
    auto client = startClient(url(freePort()), "realm1", Json::array());
    EXPECT_EQ(client->waitExit(std::chrono::seconds(60)), 1) << client->output();
    // A refused login also exits with 1, so the reason is what tells this failure apart.
    EXPECT_TRUE(waitForJson(*client, {{"kind", "closed"}, {"reason", "unreachable"}})) << client->output();
}
