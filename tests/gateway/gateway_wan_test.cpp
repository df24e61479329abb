// vyr_gateway across an emulated WAN (10 MB/s each way, a 2 MB bottleneck buffer) at
// round trips of 50, 150 and 300 ms: local clients on one side with the gateway, the WAN
// router, a subscriber and a callee on the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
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

class GatewayWanTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!EmulatedWan::available()) GTEST_SKIP() << EmulatedWan::unavailableReason();
        if (!haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
        scene = std::make_unique<GatewayOverWan>(EmulatedWan::Options{milliseconds(GetParam())}, true);
        std::string why;
        ASSERT_TRUE(scene->start(why)) << why << "\n" << scene->outputs();
    }

    // The same WAN session throughout, and nobody closed.
    void expectWanLinkKept() {
        EXPECT_EQ(scene->rejoins(), 0) << scene->outputs();
        EXPECT_EQ(scene->wanClosed(), 0) << scene->outputs();
        EXPECT_EQ(scene->routerClosed(), 0) << scene->outputs();
        EXPECT_EQ(scene->gateway->stderrText(), "");
    }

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

}  // namespace
}  // namespace vyr::test
