#pragma once

// The test router as the device servers' central router, on loopback, and a device server
// started against it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "wamp_test_client.h"

namespace vyr {
namespace test {

inline std::string routerUrl(int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

// test_router on the port with the realm "vyr", once it listens.
inline std::unique_ptr<Process> startRouter(int port) {
    auto p = std::make_unique<Process>(binaryDir() + "/tests/router_app/test_router",
                                       std::vector<std::string>{"--port", std::to_string(port), "--realm", "vyr"});
    EXPECT_TRUE(p->waitForPort(port, std::chrono::milliseconds(30000))) << p->output();
    return p;
}

// Waits for the device server to say that it runs, while `client` keeps being serviced so that
// its connection stays alive.
inline void waitRunning(WampTestClient& client, const Process& device) {
    ASSERT_TRUE(client.pumpUntil([&] { return device.output().find("running...") != std::string::npos; },
                                 std::chrono::milliseconds(30000)))
        << device.output();
}

}  // namespace test
}  // namespace vyr
