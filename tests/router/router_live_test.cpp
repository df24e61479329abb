// The test router over real WebSocket connections, with autobahn clients and raw peers
// (tests/js/router_scenarios.js holds the scenarios and their checks).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <csignal>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/peer_texts.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/wamp_traffic.h"
#include "transport/log_limiter.h"
#include "transport/peer_text.h"
#include "wamp/message.h"
#include "wamp_test_client.h"

namespace {

using vyr::test::Process;

// How much the router's memory may grow in the scenarios that measure it; not checked
// under AddressSanitizer, whose allocator holds on to freed memory.
#if defined(__SANITIZE_ADDRESS__)
const char* const kMemoryLimitMiB = "0";
#else
const char* const kMemoryLimitMiB = "96";
#endif
using namespace std::chrono_literals;

// The test router (realms "realm1" and "realm2", logging warnings and errors) and the
// scenario run against it; the scenario must pass and the router stay up.
class ScenarioRun {
public:
    explicit ScenarioRun(const std::string& scenario)
        : port_(vyr::test::freePort()),
          router(vyr::test::binaryDir() + "/tests/router_app/test_router",
                 {"--port", std::to_string(port_), "--realm", "realm1", "--realm", "realm2", "--log-level", "warn"}) {
        if (!router.waitForOutput("listening on " + std::to_string(port_), 30s) || !router.waitForPort(port_, 30s)) {
            ADD_FAILURE() << "the router did not come up\n" << router.output();
            return;
        }
        Process js("node", {vyr::test::nodeScript("router_scenarios.js"), "ws://127.0.0.1:" + std::to_string(port_),
                            scenario, std::to_string(router.pid()), kMemoryLimitMiB});
        const auto status = js.waitExit(270s);
        EXPECT_EQ(status, 0) << js.output() << "\n--- router:\n" << router.output().substr(0, 20000);
        EXPECT_TRUE(router.running()) << router.output();
        scenarioOutput = js.output();
    }
    ~ScenarioRun() {
        // The router ends cleanly on SIGTERM.
        router.signal(SIGTERM);
        EXPECT_EQ(router.waitExit(60s), 0) << router.output().substr(0, 20000);
    }

private:
    const int port_;

public:
    Process router;
    std::string scenarioOutput;
};

class RouterLive : public ::testing::TestWithParam<const char*> {};

TEST_P(RouterLive, Scenario) {
    if (!vyr::test::haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
    ScenarioRun run(GetParam());
}

// A client floods the router with messages that it has no handler for and with bytes that
// it cannot read: the router writes a few lines of each kind a second, and when the client
// has gone, one line per kind that tells how many it left out. Written and left out add up
// to what was sent.
TEST(RouterLiveLog, AFloodWritesAFewLinesAndCountsTheRest) {
    if (!vyr::test::haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
    const auto begin = std::chrono::steady_clock::now();
    ScenarioRun run("log_flood");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.scenarioOutput, m, std::regex("sent (\\d+) of each kind"))) << run.scenarioOutput;
    const long sent = std::stol(m[1]);

    struct Kind {
        const char* name;
        std::string line;  // a written line of the kind, in the text that a "left out" line quotes
    };
    const Kind kinds[] = {
        {"unhandled", "\\[test router\\] Message type \\d+ not handled"},
        {"unreadable", "\\[test router WAMP In\\] message dropped: [^\"\\n]*"},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::regex written("\\] " + kind.line + "\n");
        const std::regex leftOut("(\\d+) more lines like \"" + kind.line + "\" left out\n");
        long lines = 0, counted = 0;
        auto tally = [&] {
            const std::string out = run.router.output();
            lines = std::distance(std::sregex_iterator(out.begin(), out.end(), written), std::sregex_iterator());
            counted = 0;
            for (auto it = std::sregex_iterator(out.begin(), out.end(), leftOut); it != std::sregex_iterator(); ++it)
                counted += std::stol((*it)[1]);
            return lines + counted == sent;
        };
        // The last "left out" line comes once the router has seen the client go.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!tally() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(lines + counted, sent) << run.router.output().substr(0, 20000);
        EXPECT_GT(counted, 0);
        EXPECT_LE(lines, long(5 * (seconds + 2))) << "over " << seconds << " s";
    }
}

// A client's texts (realm, topic, procedure, reason, error URI) are shown escaped and cut
// in the router's lines at trace level, where each of them is written, and in the lines
// that tell how many lines like them were left out, which come once their second is over
// while the client stays: no line is longer than 1,000 characters or forged.
TEST(RouterLiveLog, ClientTextsAreShownEscapedAndCut) {
    using vyr::wamp::Id;
    using vyr::wamp::Message;
    const int port = vyr::test::freePort();
    Process router(vyr::test::binaryDir() + "/tests/router_app/test_router",
                   {"--port", std::to_string(port), "--any-realm", "--log-level", "trace"});
    ASSERT_TRUE(router.waitForOutput("listening on " + std::to_string(port), 30s) && router.waitForPort(port, 30s))
        << router.output();
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";

    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"forging", vyr::test::kForgedText, vyr::test::kForgedShown},
        {"2 MiB", std::string(2 * 1024 * 1024, 'z'),
         std::string(vyr::transport::peerTextShown, 'z') + "... (2097152 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Joined to a realm of that name, then every request about such a name.
        vyr::test::WampTestClient client(url, c.text);
        ASSERT_TRUE(client.ok()) << router.output().substr(0, 20000);
        vyr::wamp::Peer& peer = client.wamp().peer;
        peer.send(Message::makeSubscribe(Id(1001), c.text));
        peer.send(Message::makePublish(Id(1002), c.text));
        peer.send(Message::makeRegister(Id(1003), c.text));
        peer.send(Message::makeCall(Id(1004), c.text));
        peer.send(Message::makeGoodbye(c.text));
        const std::string& s = c.shown;
        const std::string lines[] = {
            "[test router] : received HELLO for realm '" + s + "'",
            "[test router] on SUBSCRIBE on '" + s + "'",
            "[test router WAMP In] [16, 1002, {}, \"" + s + "\"]",
            "[test router] On REGISTER '" + s + "' in realm '" + s + "'",
            "[test router] On CALL '" + s + "' in '" + s + "'",
            "[test router] : received GOODBYE : '" + s + "'",
        };
        EXPECT_TRUE(client.pumpUntil([&] { return router.output().find(lines[5]) != std::string::npos; }, 30000ms))
            << router.output().substr(0, 20000);
        const std::string out = router.output();
        for (const std::string& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line;
    }

    // ERRORs that answer no request of the router's, 8 from each client: 5 lines each,
    // and one that quotes the last of them, cut.
    const auto cuts =
        vyr::test::textsCutInLeftOutLines("[test router WAMP In] ", vyr::transport::LogLimiter::keptLineLength);
    EXPECT_TRUE(vyr::test::sendStrayErrors(url, "realm", vyr::test::textsOf(cuts), 8, [&] {
        return vyr::test::firstUntold(router.output(), cuts, 3).empty();
    })) << vyr::test::firstUntold(router.output(), cuts, 3) << "\n" << router.output().substr(0, 20000);
    EXPECT_EQ(vyr::test::firstForgedLine(router.output()), "");
    EXPECT_TRUE(router.running()) << router.output().substr(0, 20000);
}

// A client that reads nothing more but goes on sending a PUBLISH every 300 ms, smaller or
// larger than one read, is a lost link: the router hangs up once its pings have gone
// unanswered for about 22 s. The cases run side by side, each at a router of its own.
TEST(RouterLiveLiveness, ClientThatReadsNothingIsLostWhateverItSends) {
    struct Case {
        size_t payload;
        std::unique_ptr<Process> router{};
        std::unique_ptr<vyr::test::RawSession> client{};
        std::vector<uint8_t> publish{};
        double lost = -1;  // seconds from its last read to the router's close
    } cases[] = {{10}, {20000}};
    for (Case& c : cases) {
        const int port = vyr::test::freePort();
        c.router = std::make_unique<Process>(vyr::test::binaryDir() + "/tests/router_app/test_router",
                                             std::vector<std::string>{"--port", std::to_string(port), "--realm",
                                                                      "realm1", "--log-level", "warn"});
        ASSERT_TRUE(c.router->waitForOutput("listening on " + std::to_string(port), 30s) &&
                    c.router->waitForPort(port, 30s))
            << c.router->output();
        // It reads the WELCOME, and nothing after it.
        c.client = std::make_unique<vyr::test::RawSession>("127.0.0.1", port, "realm1");
        ASSERT_TRUE(c.client->joined()) << c.router->output();
        vyr::wamp::Message publish = vyr::wamp::Message::makePublish(vyr::wamp::Id(1), "deaf.topic");
        vyr::wamp::PackBuffer text;
        vyr::wamp::packString(text, std::string(c.payload, 'x'));
        publish.addEncodedArgument(text.data(), text.size());
        vyr::test::RawSession::frame(c.publish, publish);
    }
    const auto start = std::chrono::steady_clock::now();
    const std::atomic<bool> never{false};
    for (auto next = start; std::chrono::steady_clock::now() < start + 70s; next += 300ms) {
        std::this_thread::sleep_until(next);
        bool waiting = false;
        for (Case& c : cases) {
            if (c.lost >= 0) continue;
            if (c.router->output().find("ws client session closed") != std::string::npos) {
                c.lost = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                continue;
            }
            waiting = true;
            c.client->writeAll(c.publish, never);
        }
        if (!waiting) break;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.payload) + " B");
        std::printf("PUBLISHes of %zu B: the router hung up after %.1f s\n", c.payload, c.lost);
        ASSERT_GE(c.lost, 0) << "not in 70 s\n" << c.router->output().substr(0, 20000);
        EXPECT_LT(c.lost, 30.0);
        EXPECT_GT(c.lost, 15.0);
        EXPECT_TRUE(c.router->running()) << c.router->output().substr(0, 20000);
    }
}

INSTANTIATE_TEST_SUITE_P(Autobahn, RouterLive,
                         ::testing::Values("join", "pubsub", "rpc", "meta", "departures"),
                         [](const auto& info) { return std::string(info.param); });

// Bad input and load: after each class the router still serves its other clients.
INSTANTIATE_TEST_SUITE_P(Hostile, RouterLive,
                         ::testing::Values("bad_garbage", "bad_state", "bad_before_hello", "bad_big_ids", "flood",
                                           "slow_subscriber", "big_topics", "big_messages", "big_fanout"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
