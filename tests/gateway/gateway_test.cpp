// vyr_gateway between the test router (WAN) and autobahn clients on both sides.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"

namespace vyr::test {
namespace {

const Json kSubscribeT = {{"op", "subscribe"}, {"topic", "t"}};

Json event(const Json& args) { return {{"kind", "event"}, {"args", args}}; }

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
        ASSERT_TRUE(wan.start()) << wan.output();
    }

    // The gateway against the WAN router's realm "vyr", serving local clients.
    void startGateway(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-s", wan.endpoint()};
        args.insert(args.end(), extra.begin(), extra.end());
        gateway.start(args);
        ASSERT_TRUE(gateway.running()) << gateway.output();
    }
    std::unique_ptr<Process> local(const std::vector<Json>& steps = {}) {
        return autobahnClient(gateway.url(), "gw", steps);
    }
    std::unique_ptr<Process> remote(const std::vector<Json>& steps = {}) {
        return autobahnClient(wan.url(), "vyr", steps);
    }
    // Waits until the WAN router has taken `count` registrations of `procedure`.
    bool registeredOnWan(const std::string& procedure, int count = 1) {
        return waitCount(*wan.process, "On REGISTER '" + procedure + "' in realm 'vyr'", count);
    }
    std::string outputs() const { return "--- gateway:\n" + gateway.output() + "\n--- WAN router:\n" + wan.output(); }

    WanRouter wan;
    GatewayProcess gateway;
};

TEST_F(GatewayTest, PublicationsBothWays) {
    startGateway();
    auto w = remote({kSubscribeT, mark("ready")});
    ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();
    auto a = local({kSubscribeT, mark("ready")});
    auto b = local({kSubscribeT, mark("ready")});
    ASSERT_TRUE(waitForJson(*a, marked("ready"), kWait)) << a->output() << outputs();
    ASSERT_TRUE(waitForJson(*b, marked("ready"), kWait)) << b->output() << outputs();

    // A local publication comes back from the WAN router: once to each local subscriber,
    // the publisher included, and to the WAN subscriber.
    send(*a, {{"op", "publish"}, {"topic", "t"}, {"args", {1}}});
    for (Process* p : {a.get(), b.get(), w.get()}) EXPECT_TRUE(waitForJson(*p, event({1}), kWait)) << p->output();

    // A WAN publication reaches both local subscribers, as one publication.
    send(*w, {{"op", "publish"}, {"topic", "t"}, {"args", {2}}});
    auto fromA = waitForJson(*a, event({2}), kWait);
    auto fromB = waitForJson(*b, event({2}), kWait);
    ASSERT_TRUE(fromA && fromB) << a->output() << b->output() << outputs();
    EXPECT_EQ((*fromA)["publication"], (*fromB)["publication"]);

    // After a last publication has arrived everywhere, nothing came twice.
    send(*b, {{"op", "publish"}, {"topic", "t"}, {"args", {3}}});
    for (Process* p : {a.get(), b.get(), w.get()}) ASSERT_TRUE(waitForJson(*p, event({3}), kWait)) << p->output();
    for (Process* p : {a.get(), b.get()}) {
        EXPECT_EQ(waitForJsonCount(*p, event({1}), 2, 0ms).size(), 1u) << p->output();
        EXPECT_EQ(waitForJsonCount(*p, event({2}), 2, 0ms).size(), 1u) << p->output();
    }
    EXPECT_EQ(waitForJsonCount(*w, event({1}), 2, 0ms).size(), 1u) << w->output();
    EXPECT_TRUE(waitForJsonCount(*w, event({2}), 1, 0ms).empty()) << w->output();

    // Two local subscribers of one topic: one WAN subscription (the other one is w's).
    EXPECT_TRUE(waitCount(*wan.process, "on SUBSCRIBE on 't'", 2)) << outputs();
    EXPECT_EQ(countOf(wan.output(), "on SUBSCRIBE on 't'"), 2) << outputs();
}

TEST_F(GatewayTest, CallsBothWays) {
    startGateway();
    auto w = remote({{{"op", "register"}, {"procedure", "wan.echo"}, {"echo", true}},
                     {{"op", "register"}, {"procedure", "wan.fail"}, {"error", "wan.error.failed"},
                      {"error_args", {"why", 7}}},
                     {{"op", "register"}, {"procedure", "wan.pair"}, {"echo", true}, {"hold", 2}},
                     mark("ready")});
    ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();
    auto callee = local({{{"op", "register"}, {"procedure", "local.echo"}, {"echo", true}},
                         {{"op", "register"}, {"procedure", "local.fail"}, {"error", "local.error.failed"},
                          {"error_args", {"because"}}},
                         mark("ready")});
    ASSERT_TRUE(waitForJson(*callee, marked("ready"), kWait)) << callee->output() << outputs();
    ASSERT_TRUE(registeredOnWan("local.echo") && registeredOnWan("local.fail")) << outputs();

    auto caller = local();
    ASSERT_NE(joined(*caller), 0u) << caller->output() << outputs();
    struct Case {
        Process* from;
        Json step;
        Json reply;
    };
    const std::vector<Case> cases{
        {caller.get(), call("wan.echo", {"x", 1}), result("wan.echo", {"x", 1})},
        {caller.get(), call("wan.fail"), callError("wan.fail", "wan.error.failed")},
        {caller.get(), call("wan.none"), callError("wan.none", "wamp.error.no_such_procedure")},
        {w.get(), call("local.echo", {"y"}), result("local.echo", {"y"})},
        {w.get(), call("local.fail"), callError("local.fail", "local.error.failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step.dump());
        auto reply = request(*c.from, c.step, c.reply);
        ASSERT_TRUE(reply) << c.from->output() << outputs();
        // An error's positional arguments come along.
        if (c.reply["procedure"] == "wan.fail") {
            EXPECT_EQ((*reply)["args"], Json({"why", 7}));
        }
        if (c.reply["procedure"] == "local.fail") {
            EXPECT_EQ((*reply)["args"], Json({"because"}));
        }
    }

    // Two fresh sessions call with the same request id (their first), both pending at
    // once: each gets its own result.
    auto d = local({call("wan.pair", {"d"})});
    auto e = local({call("wan.pair", {"e"})});
    EXPECT_TRUE(waitForJson(*d, result("wan.pair", {"d"}), kWait)) << d->output() << outputs();
    EXPECT_TRUE(waitForJson(*e, result("wan.pair", {"e"}), kWait)) << e->output() << outputs();
}

TEST_F(GatewayTest, WanLossAndReconnection) {
    startGateway();
    auto w = remote({{{"op", "register"}, {"procedure", "wan.hang"}, {"hold", 1000}}, mark("ready")});
    ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();
    auto a = local({kSubscribeT, {{"op", "register"}, {"procedure", "local.echo"}, {"echo", true}}, mark("ready")});
    ASSERT_TRUE(waitForJson(*a, marked("ready"), kWait)) << a->output() << outputs();
    ASSERT_TRUE(registeredOnWan("local.echo")) << outputs();
    auto caller = local();
    ASSERT_NE(joined(*caller), 0u) << caller->output();

    // A call waits at the WAN callee when the WAN router goes: its caller is told.
    send(*caller, call("wan.hang", Json::array(), true));
    ASSERT_TRUE(waitForJson(*w, {{"kind", "invocation"}}, kWait)) << w->output() << outputs();
    wan.stop();
    EXPECT_TRUE(waitForJson(*caller, callError("wan.hang", "wamp.error.canceled"), kWait)) << caller->output();
    EXPECT_TRUE(gateway.process->waitForOutput(
        "Connnection closed by server, waiting for router to be started again", kWait))
        << gateway.output();

    // The WAN router comes back on its port: the gateway joins again, and what the local
    // clients hold works again without anything from them.
    ASSERT_TRUE(wan.start()) << wan.output();
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", 2)) << gateway.output();
    ASSERT_TRUE(registeredOnWan("local.echo")) << outputs();
    ASSERT_TRUE(waitCount(*wan.process, "on SUBSCRIBE on 't'", 1)) << outputs();
    auto w2 = remote({{{"op", "publish"}, {"topic", "t"}, {"args", {5}}}});
    EXPECT_TRUE(waitForJson(*a, event({5}), kWait)) << a->output() << outputs();
    EXPECT_TRUE(request(*w2, call("local.echo", {"z"}), result("local.echo", {"z"}))) << w2->output() << outputs();
    for (Process* p : {a.get(), caller.get()}) {
        EXPECT_TRUE(p->running()) << p->output();
        EXPECT_TRUE(waitForJsonCount(*p, {{"kind", "closed"}}, 1, 0ms).empty()) << p->output();
    }

    // The callee leaves: WAN calls are refused. It comes back under the same procedure and
    // is reached again through the WAN registration that stayed.
    send(*a, {{"op", "leave"}});
    ASSERT_EQ(a->waitExit(kWait), 0) << a->output();
    EXPECT_TRUE(request(*w2, call("local.echo", {"gone"}), callError("local.echo", "wamp.error.no_such_procedure")))
        << w2->output() << outputs();
    auto back = local({{{"op", "register"}, {"procedure", "local.echo"}, {"echo", true}}, mark("ready")});
    ASSERT_TRUE(waitForJson(*back, marked("ready"), kWait)) << back->output();
    EXPECT_TRUE(request(*w2, call("local.echo", {"again"}), result("local.echo", {"again"})))
        << w2->output() << outputs();
    EXPECT_TRUE(waitForJson(*back, {{"kind", "invocation"}, {"args", {"again"}}}, kWait)) << back->output();
}

TEST_F(GatewayTest, DeparturesAreAnnouncedOnce) {
    startGateway();
    auto w = remote({{{"op", "subscribe"}, {"topic", "vyr.leave"}}, mark("ready")});
    ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();

    // With GOODBYE (leave), with a close of the connection, and without either (killed).
    std::vector<uint64_t> sessions;
    for (const std::string way : {"leave", "close", "kill"}) {
        SCOPED_TRACE(way);
        auto c = local();
        const uint64_t session = joined(*c);
        ASSERT_NE(session, 0u) << c->output() << outputs();
        sessions.push_back(session);
        const std::string id = std::to_string(session);
        ASSERT_TRUE(gateway.process->waitForOutput("peer '" + id + "' connected, 1 users", kWait)) << gateway.output();
        if (way == "kill") {
            c->kill();
        } else {
            send(*c, {{"op", way}});
            EXPECT_EQ(c->waitExit(kWait), 0) << c->output();
        }
        EXPECT_TRUE(waitForJson(*w, event({session}), kWait)) << w->output() << outputs();
        EXPECT_TRUE(gateway.process->waitForOutput("peer '" + id + "' disconnected, 0 users", kWait))
            << gateway.output();
    }

    // A callee that goes while a WAN call waits for it: the WAN caller is told.
    auto slow = local({{{"op", "register"}, {"procedure", "local.slow"}, {"hold", 1000}}, mark("ready")});
    ASSERT_TRUE(waitForJson(*slow, marked("ready"), kWait)) << slow->output();
    ASSERT_TRUE(registeredOnWan("local.slow")) << outputs();
    send(*w, call("local.slow", Json::array(), true));
    ASSERT_TRUE(waitForJson(*slow, {{"kind", "invocation"}}, kWait)) << slow->output() << outputs();
    const uint64_t slowSession = (*waitForJson(*slow, {{"kind", "joined"}}, kWait))["session"].get<uint64_t>();
    slow->kill();
    EXPECT_TRUE(waitForJson(*w, callError("local.slow", "wamp.error.canceled"), kWait)) << w->output() << outputs();
    ASSERT_TRUE(waitForJson(*w, event({slowSession}), kWait)) << w->output();

    // Each departure was announced once.
    for (uint64_t session : sessions)
        EXPECT_EQ(waitForJsonCount(*w, event({session}), 2, 0ms).size(), 1u) << session << w->output();
    // (The log line comes before the announcement, but through another pipe.)
    EXPECT_TRUE(waitCount(*gateway.process, "disconnected, ", 4)) << gateway.output();
    EXPECT_EQ(countOf(gateway.output(), "disconnected, "), 4) << gateway.output();
}

// The WAN router serves another realm and refuses the join (ABORT, the connection left
// open): the gateway tries again every 2 s, and joins soon after a router that serves the
// realm has taken the port. A local call made meanwhile waits for that session.
TEST_F(GatewayTest, RefusedJoinIsRetriedUntilTheRealmIsServed) {
    const std::string refused = "Connection failed 'wamp.error.no_such_realm'";
    wan.stop();
    ASSERT_TRUE(wan.start("other")) << wan.output();
    startGateway();
    ASSERT_TRUE(gateway.process->waitForOutput(refused, kWait)) << gateway.output();
    // Its HELLO waits with the rest.
    auto c = local({call("wamp.session.count")});
    std::this_thread::sleep_for(10s);
    const auto refusals = logTimes(gateway.output(), refused);
    const auto failures = logTimes(gateway.output(), "Websocket connection failed, retrying...");
    EXPECT_GE(refusals.size(), 3u) << gateway.output();
    EXPECT_LE(refusals.size(), 7u) << gateway.output();
    // Each refusal is followed by the line of its failed attempt (the last one's may not
    // have been read yet).
    EXPECT_LE(failures.size(), refusals.size()) << gateway.output();
    EXPECT_GE(failures.size() + 1, refusals.size()) << gateway.output();
    EXPECT_GE(shortestGap(refusals), 1.9) << gateway.output();
    EXPECT_TRUE(jsonLines(*c).empty() && c->running()) << c->output();
    RecordProperty("refused_attempts_in_10s", std::to_string(refusals.size()));

    wan.stop();
    ASSERT_TRUE(wan.start()) << wan.output();
    const auto served = std::chrono::steady_clock::now();
    ASSERT_TRUE(gateway.process->waitForOutput("connected to main router session=", kWait)) << gateway.output();
    const auto joinAfter = std::chrono::steady_clock::now() - served;
    EXPECT_LT(joinAfter, 10s);
    RecordProperty("join_after_realm_served_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(joinAfter).count()));
    // Answered by the WAN router's meta procedure: the gateway's session is there.
    EXPECT_TRUE(waitForJson(*c, {{"kind", "result"}, {"procedure", "wamp.session.count"}, {"args", {1}}}, kWait))
        << c->output() << outputs();
}

TEST_F(GatewayTest, WampCraSecretNeverLogged) {
    const std::string secret = "s3cr3t-Pa55";
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "info");
        const int port = freePort();
        auto auth = startAuthRouter(port, {"--method", "wampcra", "--secret", secret, "--realm", "vyr"});
        gateway = GatewayProcess();
        std::vector<std::string> args{"-s", "vyr@ws://127.0.0.1:" + std::to_string(port) + "/ws", "--user", "alice",
                                      "--password", secret};
        if (verbose) args.push_back("-v");
        gateway.start(args);
        ASSERT_TRUE(gateway.running()) << gateway.output();
        auto hello = waitForJson(*auth, {{"kind", "hello"}}, kWait);
        ASSERT_TRUE(hello) << auth->output() << gateway.output();
        EXPECT_EQ((*hello)["authid"], "alice");
        EXPECT_EQ((*hello)["authmethods"], Json({"wampcra"}));
        EXPECT_TRUE(waitForJson(*auth, {{"kind", "authenticate"}, {"valid", true}}, kWait)) << auth->output();
        EXPECT_TRUE(gateway.process->waitForOutput("connected to main router session=1001", kWait))
            << gateway.output();
        // A local client's publication goes through as well (and is dumped at trace level).
        auto c = local({{{"op", "publish"}, {"topic", "t"}, {"args", {1}}}});
        EXPECT_TRUE(waitForJson(*auth, {{"kind", "received"}}, kWait)) << auth->output() << gateway.output();
        EXPECT_EQ(gateway.output().find(secret), std::string::npos) << gateway.output();
        EXPECT_EQ(gateway.output().find("[T] [gw client WAMP Out]") != std::string::npos, verbose)
            << gateway.output();
    }
}

}  // namespace
}  // namespace vyr::test
