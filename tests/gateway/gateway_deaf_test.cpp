// vyr_gateway when its WAN router reads nothing more from it but goes on sending an EVENT
// every 300 ms, smaller or larger than one read: whatever it sends, and with or without a
// local flood meanwhile, the link is lost within 30 s. The call already forwarded is
// cancelled, one that still waits locally is answered in the next session. On loopback and
// across an emulated WAN.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"
#include "support/emulated_wan.h"
#include "support/scripted_wan.h"
#include "support/wamp_traffic.h"

namespace vyr::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Cell {
    const char* name;
    size_t eventBytes;  // added to each EVENT
    bool flood;         // a local flood between the two calls
};
const Cell kCells[] = {
    {"10 B", 10, false},
    {"20 KB", 20000, false},
    {"10 B, local flood", 10, true},
    {"20 KB, local flood", 20000, true},
};

// Round trip of the emulated WAN in ms; 0 for loopback.
class GatewayDeafWanTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
        if (GetParam() > 0) {
            if (!EmulatedWan::available()) GTEST_SKIP() << EmulatedWan::unavailableReason();
            link.emplace(EmulatedWan::Options{std::chrono::milliseconds(GetParam())});
        }
    }
    std::optional<EmulatedWan> link;
};

// The cells run side by side, each with its own router, gateway and clients.
TEST_P(GatewayDeafWanTest, IsALostLinkWhateverItSends) {
    struct Run {
        const Cell& cell;
        std::unique_ptr<ScriptedWanGateway> scene;
        std::unique_ptr<Flooder> flooder;
        Clock::time_point deaf;
        double lost = -1;  // seconds from deaf to the gateway's loss
    };
    std::vector<Run> runs;
    for (const Cell& cell : kCells) {
        runs.push_back({cell, std::make_unique<ScriptedWanGateway>(link ? &*link : nullptr), nullptr, {}});
        std::string why;
        ASSERT_TRUE(runs.back().scene->start(why)) << cell.name << ": " << why << "\n" << runs.back().scene->outputs();
    }
    for (Run& r : runs) {
        ScriptedWanGateway& s = *r.scene;
        s.command({{"op", "deaf"},
                   {"conn", s.conn},
                   {"msg", {36, 1, 2, Json::object(), {1}}},
                   {"every", 300},
                   {"bytes", r.cell.eventBytes}});
        ASSERT_TRUE(waitForJson(*s.router, {{"kind", "deaf"}, {"conn", s.conn}}, kWait)) << s.outputs();
        r.deaf = Clock::now();
        s.callerStep(call("wan.echo", {1}, true));
        if (!r.cell.flood) {
            s.callerStep(call("wan.echo", {2}, true));
            continue;
        }
        // The first call goes out before the flood starts.
        std::this_thread::sleep_for(1000ms);
        auto makeFlooder = [&] {
            return std::make_unique<Flooder>("127.0.0.1", s.gatewayPort, "gw", Flooder::Options{7000, 0});
        };
        r.flooder = link ? link->run(EmulatedWan::local, makeFlooder) : makeFlooder();
        ASSERT_TRUE(r.flooder->joined()) << s.outputs();
    }
    // A flood fills the link, and the gateway holds it: what the flooder sent stops growing.
    // The second call then waits behind it, locally.
    for (Run& r : runs) {
        if (!r.flooder) continue;
        uint64_t before = r.flooder->sent();
        for (const auto end = Clock::now() + kWait; Clock::now() < end;) {
            std::this_thread::sleep_for(1000ms);
            const uint64_t now = r.flooder->sent();
            if (now == before) break;
            before = now;
        }
        r.flooder->stop();
        r.scene->callerStep(call("wan.echo", {2}, true));
    }

    const std::string lostLine = "Connnection closed by server";
    for (const auto end = Clock::now() + 70s; Clock::now() < end;) {
        bool waiting = false;
        for (Run& r : runs) {
            if (r.lost < 0 && r.scene->gateway->output().find(lostLine) != std::string::npos)
                r.lost = std::chrono::duration<double>(Clock::now() - r.deaf).count();
            waiting = waiting || r.lost < 0;
        }
        if (!waiting) break;
        std::this_thread::sleep_for(50ms);
    }
    for (const Run& r : runs) std::printf("%-20s link lost %.1f s after the router went deaf\n", r.cell.name, r.lost);
    for (Run& r : runs) {
        SCOPED_TRACE(r.cell.name);
        ScriptedWanGateway& s = *r.scene;
        if (r.lost < 0) {
            ADD_FAILURE() << "not lost in 70 s\n" << s.outputs();
            continue;
        }
        EXPECT_LT(r.lost, 30.0);
        EXPECT_GT(r.lost, 15.0);
        // The first call had gone out: the loss cancels it. The second waited behind the
        // flood where there was one, and the next session answers it.
        const Json canceled = callError("wan.echo", "wamp.error.canceled");
        EXPECT_EQ(waitForJsonCount(*s.caller, canceled, r.cell.flood ? 1 : 2, kWait).size(), r.cell.flood ? 1u : 2u)
            << s.outputs();
        ASSERT_TRUE(waitCount(*s.gateway, "connected to main router session=", 2)) << s.outputs();
        if (r.cell.flood) {
            EXPECT_TRUE(waitForJson(*s.caller, result("wan.echo", {2}), kWait)) << s.outputs();
        }
        EXPECT_TRUE(request(*s.caller, call("wan.echo", {"again"}), result("wan.echo", {"again"}))) << s.outputs();
        EXPECT_EQ(s.gateway->stderrText(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Links, GatewayDeafWanTest, ::testing::Values(0, 150), [](const auto& info) {
    return info.param ? std::to_string(info.param) + "ms" : std::string("loopback");
});

}  // namespace
}  // namespace vyr::test
