// vyr_gateway while one local client sends faster than the WAN link takes: the gateway
// slows that client down instead of letting the WAN send queue reach its bound, which
// would close the WAN connection that every local client shares.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"
#include "support/paced_proxy.h"
#include "support/wamp_traffic.h"
#include "wamp/message.h"

namespace vyr::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kLoopback = "127.0.0.1";

// The test router as WAN router, at its usual log level, and a callee of "wan.echo" on it.
struct Wan {
    int port = freePort();
    Process router{binaryDir() + "/tests/router_app/test_router",
                   {"--port", std::to_string(port), "--realm", "vyr", "--log-level", "info"}};
    std::unique_ptr<Process> callee;

    bool start() {
        if (!router.waitForOutput("listening on " + std::to_string(port), kWait)) return false;
        callee = autobahnClient(url(), "vyr", {{{"op", "register"}, {"procedure", "wan.echo"}, {"echo", true}}});
        return waitForJson(*callee, {{"kind", "registered"}}, kWait).has_value();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
    std::string output() const { return router.output() + (callee ? callee->output() : ""); }
};

#ifdef __SANITIZE_ADDRESS__
// The sanitizer build carries a fraction of these rates: next to other tests its gateway
// falls behind the floods, which then measure the machine rather than the push-back.
constexpr const char* kSanitizedFlood = "the floods need the gateway's full speed";
#endif

class GatewayFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
        ASSERT_TRUE(wan.start()) << wan.output();
        gateway.start({"-s", "vyr@" + wanUrl()});
        ASSERT_TRUE(gateway.running()) << gateway.output();
        ASSERT_TRUE(gateway.process->waitForOutput("connected to main router session=", kWait)) << gateway.output();
        caller = autobahnClient(gateway.url(), "gw");
        ASSERT_NE(joined(*caller), 0u) << caller->output() << gateway.output();
    }
    // Where the gateway reaches the WAN router.
    virtual std::string wanUrl() const { return wan.url(); }
    std::string outputs() const { return "--- gateway:\n" + gateway.output() + "\n--- WAN:\n" + wan.output(); }

    struct CallWaits {
        int made = 0;
        int failed = 0;      // answered with an error, or not within kWait
        double longest = 0;  // seconds
        std::string failures;
    };
    // Calls to the WAN callee one after the other, each answered: at least three, and for
    // at least `duration`. Each is waited for up to kWait; how long the longest waited.
    CallWaits callMeanwhile(std::chrono::seconds duration) {
        CallWaits waits;
        const auto end = Clock::now() + duration;
        while ((Clock::now() < end || waits.made < 3) && caller->running()) {
            const Json args = {waits.made++};
            const size_t from = caller->stdoutLines().size();
            std::string answer;
            const auto start = Clock::now();
            send(*caller, {{"op", "call"}, {"procedure", "wan.echo"}, {"args", args}});
            caller->waitForStdout(
                [&](const std::vector<std::string>& lines) {
                    for (size_t i = from; i < lines.size(); ++i) {
                        const Json line = Json::parse(lines[i], nullptr, false);
                        const std::string kind = line.is_object() ? line.value("kind", "") : "";
                        const bool result = kind == "result" && line.value("args", Json()) == args;
                        if (result || kind == "call_error" || kind == "closed") {
                            answer = lines[i];
                            return true;
                        }
                    }
                    return false;
                },
                kWait);
            const double waited = std::chrono::duration<double>(Clock::now() - start).count();
            waits.longest = std::max(waits.longest, waited);
            if (answer.find("\"result\"") == std::string::npos) {
                ++waits.failed;
                waits.failures += "call " + args.dump() + " after " + std::to_string(waited) + " s: " +
                                  (answer.empty() ? "no answer" : answer) + "\n";
            }
        }
        EXPECT_EQ(waits.failed, 0) << waits.made << " calls, the longest waited " << waits.longest << " s\n"
                                   << waits.failures << outputs();
        return waits;
    }
    // The same WAN session throughout, and the WAN router closed nobody.
    void expectWanLinkKept() {
        EXPECT_EQ(countOf(gateway.output(), "connected to main router session="), 1) << outputs();
        EXPECT_EQ(countOf(gateway.output(), "Connnection closed by server"), 0) << outputs();
        EXPECT_EQ(countOf(wan.router.output(), "closing connection"), 0) << outputs();
        EXPECT_TRUE(caller->running()) << caller->output();
        EXPECT_EQ(gateway.process->stderrText(), "");
    }

    Wan wan;
    GatewayProcess gateway;
    std::unique_ptr<Process> caller;
};

// One local client floods PUBLISHes for several seconds, the WAN router reading them as
// fast as it can: the gateway reads that client no faster than the WAN link takes what it
// sent, the WAN link stays, and another local client's calls are answered meanwhile.
TEST_F(GatewayFlowTest, FloodingLocalPublisherKeepsTheWanLink) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << kSanitizedFlood;
#endif
    struct Case {
        const char* name;
        size_t payload;
        double rate;  // a second, 0: as fast as the gateway reads
    } cases[] = {
        {"1 KB as fast as read", 1000, 0},
        // A rate that the WAN router takes without a drop when sent to it directly, also on
        // a machine busy with other tests (where 6000/s took each call many seconds).
        {"10 KB at 2000/s", 10000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flooder flooder(kLoopback, gateway.port, "gw", {c.payload, c.rate});
        ASSERT_TRUE(flooder.joined()) << outputs();
        callMeanwhile(std::chrono::seconds(5));
        EXPECT_FALSE(flooder.lost()) << outputs();
        flooder.stop();
        EXPECT_GT(flooder.sent(), 0u);
        expectWanLinkKept();
    }
}

// A client of the WAN router floods EVENTs to two local subscribers of the gateway, one of
// which never reads: that one is closed by its own send queue bound, the other keeps
// getting EVENTs, the gateway keeps reading the WAN link, which stays, and calls are
// answered meanwhile.
TEST_F(GatewayFlowTest, StalledLocalSubscriberDoesNotHoldUpTheWanLink) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << kSanitizedFlood;
#endif
    CountingSubscriber reader(kLoopback, gateway.port, "gw");
    ASSERT_TRUE(reader.ready()) << outputs();
    RawSession stalled(kLoopback, gateway.port, "gw");
    ASSERT_TRUE(stalled.joined()) << outputs();
    ASSERT_EQ(stalled.subscribe("flood.topic"), wamp::SUBSCRIBED) << outputs();

    // A rate that a slow machine still takes through the gateway: the WAN router cannot be
    // slowed down by the gateway, only drop it once 32 MiB wait for it. Next to other tests
    // and busy processes the gateway carried some 6 MB/s, less than 10 KB at 1000/s.
    Flooder flooder(kLoopback, wan.port, "vyr", {10000, 400});
    ASSERT_TRUE(flooder.joined()) << outputs();
    EXPECT_TRUE(gateway.process->waitForOutput("closing connection", kWait)) << outputs();
    const uint64_t before = reader.events();
    callMeanwhile(std::chrono::seconds(2));
    EXPECT_GT(reader.events(), before) << outputs();
    EXPECT_FALSE(reader.lost()) << outputs();
    EXPECT_FALSE(flooder.lost()) << outputs();
    flooder.stop();
    EXPECT_EQ(countOf(gateway.output(), "closing connection"), 1) << outputs();
    expectWanLinkKept();
}

// One local client floods 10 KB PUBLISHes at 10,000 a second (100 MB/s, more than the
// gateway hands on) to a topic with a local and a WAN subscriber, so that each comes back
// from the WAN router as an EVENT: the gateway takes no more from the flooder than it hands
// on, so the WAN router's queue for it stays below its bound and the WAN link stays; the
// flooder is slowed down, not hung up; the local subscriber, which reads, is not closed by
// its queue bound; and another local client's calls are answered. A local subscriber that
// reads nothing does not hold the others back: its queue bound closes it.
TEST_F(GatewayFlowTest, EchoedLocalFloodKeepsTheWanLink) {
    constexpr size_t kPayload = 10000;
    for (const bool deaf : {false, true}) {
        SCOPED_TRACE(deaf ? "beside a local subscriber that reads nothing" : "a local subscriber that reads");
        const int closedBefore = countOf(gateway.output(), "closing connection");
        CountingSubscriber local(kLoopback, gateway.port, "gw");
        ASSERT_TRUE(local.ready()) << outputs();
        std::unique_ptr<RawSession> stalled;
        if (deaf) {
            stalled = std::make_unique<RawSession>(kLoopback, gateway.port, "gw");
            ASSERT_EQ(stalled->subscribe("flood.topic"), wamp::SUBSCRIBED) << outputs();
        }
        RawSubscriber remote(kLoopback, wan.port, "vyr");
        ASSERT_TRUE(remote.ready()) << outputs();
        Flooder flooder(kLoopback, gateway.port, "gw", {kPayload, 10000});
        ASSERT_TRUE(flooder.joined()) << outputs();
        const auto start = Clock::now();
        const CallWaits waits = callMeanwhile(std::chrono::seconds(10));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (deaf) {
            EXPECT_TRUE(waitCount(*gateway.process, "closing connection", closedBefore + 1)) << outputs();
        }
        EXPECT_FALSE(flooder.lost()) << outputs();
        const uint64_t sent = flooder.sent();
        flooder.stop();
        EXPECT_GT(local.events(), 0u) << outputs();
        EXPECT_GT(remote.events(), 0u) << outputs();
        EXPECT_FALSE(local.lost()) << outputs();
        EXPECT_FALSE(remote.lost()) << outputs();
        EXPECT_EQ(countOf(gateway.output(), "closing connection"), closedBefore + (deaf ? 1 : 0)) << outputs();
        expectWanLinkKept();
        std::printf("flooder sent %.1f MB/s for %.0f s; EVENTs: %llu local, %llu WAN; %d calls, the longest waited "
                    "%.2f s\n",
                    static_cast<double>(sent * kPayload) / seconds / 1e6, seconds,
                    static_cast<unsigned long long>(local.events()), static_cast<unsigned long long>(remote.events()),
                    waits.made, waits.longest);
    }
}

// The WAN router ends the session with GOODBYE while a local client floods: once the
// gateway has seen it, nothing more goes into the ended session (what waits is published in
// the next one).
TEST(GatewaySessionEndTest, NothingGoesIntoAnEndedSession) {
    if (!haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
    const int port = freePort();
    ProcessOptions commands;
    commands.pipeStdin = true;
    auto wan = startAuthRouter(port, {"--realm", "vyr"}, commands);
    GatewayProcess gateway;
    gateway.start({"-s", "vyr@ws://127.0.0.1:" + std::to_string(port) + "/ws"});
    ASSERT_TRUE(gateway.running()) << gateway.output();
    ASSERT_TRUE(gateway.process->waitForOutput("connected to main router session=", kWait)) << gateway.output();

    auto isPublish = [](const Json& line, int conn) {
        return line.value("kind", "") == "received" && line.value("conn", 0) == conn && line["msg"].is_array() &&
               line["msg"][0] == 16;
    };
    Flooder flooder(kLoopback, gateway.port, "gw", {1000, 0});
    ASSERT_TRUE(flooder.joined()) << gateway.output();
    int published = 0;
    ASSERT_TRUE(wan->scanStdout(
        [&](const std::string& line) { return isPublish(Json::parse(line, nullptr, false), 1) && ++published >= 200; },
        kWait))
        << gateway.output();
    wan->writeStdin(Json({{"op", "send"}, {"conn", 1}, {"msg", {6, Json::object(), "wamp.close.system_shutdown"}}}).dump() +
                    "\n");
    const Json answer = {{"kind", "received"}, {"conn", 1}, {"msg", {6, Json::object(), "wamp.close.goodbye_and_out"}}};
    ASSERT_TRUE(waitForJson(*wan, answer, kWait)) << gateway.output();
    // Publications go on in the next session.
    ASSERT_TRUE(waitForJson(*wan, {{"kind", "welcome"}, {"conn", 2}}, kWait)) << gateway.output();
    ASSERT_TRUE(wan->scanStdout([&](const std::string& line) { return isPublish(Json::parse(line, nullptr, false), 2); },
                                kWait))
        << gateway.output();
    flooder.stop();
    EXPECT_FALSE(flooder.lost());

    int afterAnswer = 0;
    bool answered = false;
    for (const Json& line : jsonLines(*wan)) {
        if (jsonMatches(line, answer)) answered = true;
        if (answered && isPublish(line, 1)) ++afterAnswer;
    }
    EXPECT_EQ(afterAnswer, 0);
}

// A local publisher writes numbered 7 KB PUBLISHes as fast as they are taken and then ends
// its connection (FIN, no GOODBYE), reading until the router closes its side. Through the
// gateway or straight to the WAN router, every publication reaches a WAN subscriber, in
// order, and the departure is announced after the last of them: "vyr.leave" by the gateway,
// "wamp.session.on_leave" by the router.
TEST(ClosingPublisherTest, WhatWasSentBeforeTheCloseArrivesThenTheDeparture) {
    if (!haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
    constexpr uint64_t kCount = 2000;
    for (const bool throughGateway : {true, false}) {
        SCOPED_TRACE(throughGateway ? "through the gateway" : "straight to the router");
        Wan wan;
        ASSERT_TRUE(wan.start()) << wan.output();
        GatewayProcess gateway;
        if (throughGateway) {
            gateway.start({"-s", "vyr@" + wan.url()});
            ASSERT_TRUE(gateway.running()) << gateway.output();
            ASSERT_TRUE(gateway.process->waitForOutput("connected to main router session=", kWait)) << gateway.output();
        }
        CountingSubscriber subscriber(kLoopback, wan.port, "vyr", "close.topic", true,
                                      throughGateway ? "vyr.leave" : "wamp.session.on_leave");
        ASSERT_TRUE(subscriber.ready()) << wan.output();
        Flooder publisher(kLoopback, throughGateway ? gateway.port : wan.port, throughGateway ? "gw" : "vyr",
                          {7000, 0, true, "close.topic", kCount});
        ASSERT_TRUE(publisher.joined()) << gateway.output() << wan.output();
        const auto deadline = Clock::now() + kWait;
        while ((!publisher.ended() || subscriber.watchedAfter().empty()) && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(300ms);  // a late publication would show
        EXPECT_TRUE(publisher.endedCleanly()) << gateway.output() << wan.output();
        EXPECT_EQ(subscriber.events(), kCount) << gateway.output() << wan.output();
        EXPECT_EQ(subscriber.outOfTurn(), 0u);
        EXPECT_EQ(subscriber.watchedAfter(), std::vector<uint64_t>{kCount}) << gateway.output() << wan.output();
    }
}

// The gateway reaches the WAN router through a slow uplink.
class GatewaySlowUplinkTest : public GatewayFlowTest {
protected:
    static constexpr double kUplinkRate = 30000;  // bytes a second

    std::string wanUrl() const override { return uplink.url(); }

    const Clock::time_point started = Clock::now();
    PacedProxy uplink{wan.port, kUplinkRate};
};

// One local client floods PUBLISHes as fast as the gateway reads them while the uplink to
// the WAN router takes 30 KB/s: another local client's calls still get through in turn,
// each answered, the WAN link stays, and the flooder is slowed down, not hung up.
TEST_F(GatewaySlowUplinkTest, LocalFloodLeavesCallsAnswered) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << kSanitizedFlood;
#endif
    Flooder flooder(kLoopback, gateway.port, "gw", {10000, 0});
    ASSERT_TRUE(flooder.joined()) << outputs();
    const CallWaits waits = callMeanwhile(std::chrono::seconds(60));
    EXPECT_FALSE(flooder.lost()) << outputs();
    flooder.stop();
    EXPECT_GT(flooder.sent(), 0u);
    expectWanLinkKept();
    EXPECT_EQ(uplink.accepted(), 1);
    // The uplink was as slow as it should be (a busy machine only makes it slower).
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_LE(static_cast<double>(uplink.forwarded()), kUplinkRate * (seconds + 1));
    std::printf("%d calls, the longest waited %.1f s; %llu bytes through the uplink in %.0f s\n", waits.made,
                waits.longest, static_cast<unsigned long long>(uplink.forwarded()), seconds);
}

}  // namespace
}  // namespace vyr::test
