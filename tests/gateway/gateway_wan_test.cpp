// vyr_gateway across an emulated WAN (10 MB/s each way, a 2 MB bottleneck buffer) at
// round trips of 50, 150 and 300 ms: local clients on one side with the gateway, the WAN
// router, a subscriber and a callee on the other. A closing publisher also goes straight to
// the WAN router, and over a 200 KB/s link.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "gateway_fixture.h"
#include "support/emulated_wan.h"
#include "support/gateway_over_wan.h"
#include "support/paced_calls.h"
#include "support/wamp_traffic.h"

namespace vyr::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 7000;
constexpr double kStreamRate = 50;  // a second
constexpr auto kStreamTime = std::chrono::seconds(20);
constexpr auto kStreamGrace = std::chrono::seconds(3);
constexpr double kCallRate = 5;
#ifdef __SANITIZE_ADDRESS__
// Seconds more that a call may take in the sanitizer build, whose processes are several
// times slower: beside 8 busy processes its p99 reached 1.7 s at 50 ms.
constexpr double kCallMargin = 1.0;
#else
constexpr double kCallMargin = 0;
#endif
constexpr auto kFloodTime = std::chrono::seconds(20);

// The same WAN session throughout, and nobody closed.
void expectWanLinkKept(const GatewayOverWan& scene) {
    EXPECT_EQ(scene.rejoins(), 0) << scene.outputs();
    EXPECT_EQ(scene.wanClosed(), 0) << scene.outputs();
    EXPECT_EQ(scene.routerClosed(), 0) << scene.outputs();
    if (scene.gateway) {
        EXPECT_EQ(scene.gateway->stderrText(), "");
    }
}

// Why the scenes cannot be made here; empty when they can.
std::string sceneUnavailable() {
    if (!EmulatedWan::available()) return EmulatedWan::unavailableReason();
    if (!haveNodeModules()) return "tests/js has no node_modules (npm ci)";
    return "";
}

// The scene over a link of `options`, started.
void startScene(std::unique_ptr<GatewayOverWan>& scene, const EmulatedWan::Options& options, bool throughGateway) {
    scene = std::make_unique<GatewayOverWan>(options, throughGateway);
    std::string why;
    ASSERT_TRUE(scene->start(why)) << why << "\n" << scene->outputs();
}

class GatewayWanTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        const std::string unavailable = sceneUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        ASSERT_NO_FATAL_FAILURE(startScene(scene, EmulatedWan::Options{milliseconds(GetParam())}, true));
    }
    void expectWanLinkKept() { test::expectWanLinkKept(*scene); }

    std::unique_ptr<GatewayOverWan> scene;
};

// A paced stream (50 Hz of 7 KB, a small part of the link) published through the gateway
// arrives whole at the WAN subscriber as it is sent: every message, in order, and the
// publisher is never held back.
TEST_P(GatewayWanTest, PacedStreamArrivesWhole) {
    const GatewayOverWan::Entry router = scene->router(), entry = scene->entry();
    auto subscriber = scene->makeAt<CountingSubscriber>(EmulatedWan::wan, router.host, router.port, router.realm,
                                                        std::string("stream.topic"), true);
    ASSERT_TRUE(subscriber->ready()) << scene->outputs();
    auto publisher = scene->makeAt<Flooder>(EmulatedWan::local, entry.host, entry.port, entry.realm,
                                            Flooder::Options{kPayload, kStreamRate, true, "stream.topic"});
    ASSERT_TRUE(publisher->joined()) << scene->outputs();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kStreamTime);
    const uint64_t offered =
        static_cast<uint64_t>(kStreamRate * std::chrono::duration<double>(Clock::now() - start).count());
    publisher->stop();
    const uint64_t sent = publisher->sent();
    EXPECT_FALSE(publisher->lost()) << scene->outputs();
    // Held back by the gateway, a paced publisher falls behind its schedule; a busy machine
    // delays it by far less than a second.
    EXPECT_GE(sent + static_cast<uint64_t>(kStreamRate), offered) << scene->outputs();

    // The stream arrives as it is sent: each message within a few seconds (half a round
    // trip and, while TCP opens its window at the start, a second or so), not after what the
    // gateway held back has trickled through.
    const auto deadline = Clock::now() + kStreamGrace;
    while (subscriber->events() < sent && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const std::vector<double> latencies = subscriber->latencies();
    const double slowest = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    EXPECT_EQ(subscriber->events(), sent) << "the slowest of those that arrived took " << slowest << " s\n"
                                          << scene->outputs();
    EXPECT_LE(slowest, std::chrono::duration<double>(kStreamGrace).count());
    EXPECT_EQ(subscriber->outOfTurn(), 0u);
    std::printf("%llu of %llu offered messages sent, %llu arrived, the slowest in %.2f s\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(offered),
                static_cast<unsigned long long>(subscriber->events()), slowest);
    expectWanLinkKept();
}

// While one local client floods 7 KB PUBLISHes through the gateway as fast as it reads
// them, another local client's calls to the WAN callee at 5 a second are all answered, 99 in
// 100 within the round trip and 1.5 s, the WAN link stays and the flooder is slowed down,
// not hung up.
TEST_P(GatewayWanTest, LocalFloodLeavesCallsAnswered) {
    const GatewayOverWan::Entry router = scene->router(), entry = scene->entry();
    auto subscriber = scene->makeAt<CountingSubscriber>(EmulatedWan::wan, router.host, router.port, router.realm,
                                                        std::string("flood.topic"), false);
    ASSERT_TRUE(subscriber->ready()) << scene->outputs();
    auto caller = scene->autobahnAt(EmulatedWan::local, entry);
    ASSERT_NE(joined(*caller), 0u) << caller->output() << scene->outputs();
    auto flooder = scene->makeAt<Flooder>(EmulatedWan::local, entry.host, entry.port, entry.realm,
                                          Flooder::Options{kPayload, 0, false});
    ASSERT_TRUE(flooder->joined()) << scene->outputs();

    PacedCalls calls(*caller, "wan.echo", kCallRate);
    std::this_thread::sleep_for(kFloodTime);
    calls.stop();
    // The flood goes on until the last call is answered.
    EXPECT_TRUE(calls.waitAnswered(kWait)) << caller->output() << scene->outputs();
    const PacedCalls::Summary summary = calls.summary();
    EXPECT_FALSE(flooder->lost()) << scene->outputs();
    flooder->stop();

    EXPECT_GT(summary.made, 0);
    EXPECT_EQ(summary.answered, summary.made) << summary.failures << scene->outputs();
    EXPECT_EQ(summary.failed, 0) << summary.failures;
    EXPECT_GT(subscriber->events(), 0u) << scene->outputs();
    EXPECT_TRUE(caller->running()) << caller->output();
    expectWanLinkKept();
    const double p99 = percentile(summary.waits, 0.99);
    EXPECT_LE(p99, GetParam() / 1000.0 + 1.5 + kCallMargin);
    std::printf("%d calls, p99 %.2f s, the longest waited %.2f s; %llu flood messages arrived\n", summary.made, p99,
                percentile(summary.waits, 1), static_cast<unsigned long long>(subscriber->events()));
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, GatewayWanTest, ::testing::Values(50, 150, 300),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

struct ClosingCase {
    const char* name;
    double bytesPerSecond;  // the link's, each way
    uint64_t count;         // PUBLISHes
    bool throughGateway;
};

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

class ClosingPublisherOverWanTest : public ::testing::TestWithParam<ClosingCase> {};

// A local publisher writes numbered 7 KB PUBLISHes as fast as they are taken and then ends
// its connection (FIN, no GOODBYE), reading until the router closes its side. Through the
// gateway (whose backlog of that client is full while the link is the bottleneck) or
// straight to the WAN router across the link, every publication reaches the WAN subscriber,
// in order, and the departure is announced after the last of them: "vyr.leave" by the
// gateway, "wamp.session.on_leave" by the router.
TEST_P(ClosingPublisherOverWanTest, WhatWasSentBeforeTheCloseArrivesThenTheDeparture) {
    const ClosingCase& c = GetParam();
    const std::string unavailable = sceneUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    std::unique_ptr<GatewayOverWan> scene;
    ASSERT_NO_FATAL_FAILURE(startScene(scene, EmulatedWan::Options{milliseconds(150), c.bytesPerSecond}, c.throughGateway));
    const GatewayOverWan::Entry router = scene->router(), entry = scene->entry();
    auto subscriber = scene->makeAt<CountingSubscriber>(EmulatedWan::wan, router.host, router.port, router.realm,
                                                        std::string("close.topic"), true,
                                                        std::string(c.throughGateway ? "vyr.leave" : "wamp.session.on_leave"));
    ASSERT_TRUE(subscriber->ready()) << scene->outputs();
    auto publisher = scene->makeAt<Flooder>(EmulatedWan::local, entry.host, entry.port, entry.realm,
                                            Flooder::Options{kPayload, 0, true, "close.topic", c.count});
    ASSERT_TRUE(publisher->joined()) << scene->outputs();

    // Twice the time that the link takes to carry the publications, and the usual wait.
    const auto carried = std::chrono::duration<double>(2.0 * double(c.count * kPayload) / c.bytesPerSecond);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(carried) + kWait;
    while ((!publisher->ended() || subscriber->watchedAfter().empty()) && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // What was counted when the departure came; a late publication would show beside it.
    std::this_thread::sleep_for(500ms);
    const std::vector<uint64_t> departures = subscriber->watchedAfter();
    std::printf("%llu PUBLISHes sent, %llu arrived, the departure after %s\n",
                static_cast<unsigned long long>(publisher->sent()),
                static_cast<unsigned long long>(subscriber->events()),
                departures.empty() ? "none" : std::to_string(departures[0]).c_str());
    EXPECT_TRUE(publisher->endedCleanly()) << scene->outputs();
    EXPECT_EQ(publisher->sent(), c.count);
    EXPECT_EQ(subscriber->events(), c.count) << scene->outputs();
    EXPECT_EQ(subscriber->outOfTurn(), 0u);
    EXPECT_EQ(departures, std::vector<uint64_t>{c.count}) << scene->outputs();
    expectWanLinkKept(*scene);
}

INSTANTIATE_TEST_SUITE_P(Links, ClosingPublisherOverWanTest,
                         ::testing::Values(ClosingCase{"gateway_200KBps", 200e3, 300, true},
                                           ClosingCase{"direct_200KBps", 200e3, 300, false},
                                           ClosingCase{"gateway_10MBps", 10e6, 2000, true},
                                           ClosingCase{"direct_10MBps", 10e6, 2000, false}),
                         [](const ::testing::TestParamInfo<ClosingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vyr::test
