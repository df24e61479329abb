// The test router over real WebSocket connections, with autobahn clients and raw peers
// (tests/js/router_scenarios.js holds the scenarios and their checks).

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ports.h"
#include "support/process.h"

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

class RouterLive : public ::testing::TestWithParam<const char*> {};

TEST_P(RouterLive, Scenario) {
    if (!vyr::test::haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
    const int port = vyr::test::freePort();
    Process router(vyr::test::binaryDir() + "/tests/router_app/test_router",
                   {"--port", std::to_string(port), "--realm", "realm1", "--realm", "realm2", "--log-level", "warn"});
    ASSERT_TRUE(router.waitForOutput("listening on " + std::to_string(port), 30s)) << router.output();
    ASSERT_TRUE(router.waitForPort(port, 30s)) << router.output();

    Process js("node", {vyr::test::nodeScript("router_scenarios.js"), "ws://127.0.0.1:" + std::to_string(port),
                        GetParam(), std::to_string(router.pid()), kMemoryLimitMiB});
    const auto status = js.waitExit(270s);
    EXPECT_EQ(status, 0) << js.output() << "\n--- router:\n" << router.output().substr(0, 20000);
    EXPECT_TRUE(router.running()) << router.output();

    // The router ends cleanly on SIGTERM.
    router.signal(SIGTERM);
    EXPECT_EQ(router.waitExit(60s), 0) << router.output();
}

INSTANTIATE_TEST_SUITE_P(Autobahn, RouterLive,
                         ::testing::Values("join", "pubsub", "rpc", "meta", "departures"),
                         [](const auto& info) { return std::string(info.param); });

// Bad input and load: after each class the router still serves its other clients.
INSTANTIATE_TEST_SUITE_P(Hostile, RouterLive,
                         ::testing::Values("bad_garbage", "bad_state", "bad_before_hello", "bad_big_ids", "flood",
                                           "slow_subscriber", "big_topics", "big_messages"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
