// leap_server as a process against test_router: no controller, a scripted controller, and
// the synthetic hands read by autobahn subscribers.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fake_leap_motion_publisher.h"
#include "leap_frame.h"
#include "leap_motion_publisher.h"
#include "leap_script.h"
#include "central_router.h"
#include "support/node_peers.h"
#include "support/packed.h"
#include "support/ports.h"
#include "support/process.h"
#include "wamp_test_client.h"

using namespace std::chrono_literals;
using vyr::test::Json;
using vyr::test::packed;
using vyr::test::Process;
using vyr::test::routerUrl;
using vyr::test::startRouter;
using vyr::test::waitRunning;
using vyr::test::WampTestClient;

namespace {

// The same topic is used on the central router and on the device's own router; the two differ in
// port and realm.
const std::string kTopic = "leap_frame_0";
const std::string kLocalRealm = "leap_frame_0.realm";

// leap_server against the router; VYR_LEAP_SCRIPT as given ("" for none).
std::unique_ptr<Process> startLeapServer(int routerPort, std::vector<std::string> extra, const std::string& script) {
    std::vector<std::string> args = {"-s", "vyr@" + routerUrl(routerPort), "--local_ip", "127.0.0.1"};
    // The extra options follow the common ones, so each test adds just what differs.
    args.insert(args.end(), extra.begin(), extra.end());
    vyr::test::ProcessOptions options;
    options.env["VYR_LEAP_SCRIPT"] = script;
    return std::make_unique<Process>(vyr::test::program("leap_server"), args, options);
}

}  // namespace

TEST(LeapServer, WithoutControllerPublishesFramesWithoutHands) {
    const int routerPort = vyr::test::freePort(), localPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    WampTestClient central(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(central.ok());
    // Subscribing before the device starts means that its first frames can already be counted.
    ASSERT_TRUE(central.subscribe(kTopic));
    auto device = startLeapServer(routerPort, {"-p", std::to_string(localPort)}, "");
    // The local router is part of the device process, so a client can connect to it only once the
    // device is up.
    waitRunning(central, *device);
    WampTestClient local(routerUrl(localPort), kLocalRealm);
    ASSERT_TRUE(local.ok()) << device->output();
    ASSERT_TRUE(local.subscribe(kTopic));
    // Both clients are pumped together, because each has to collect its own events. The counts are
    // checked again below, so a wait that ends early shows up as a failure along with the device
    // output.
    vyr::test::pumpAllUntil({&central, &local},
                            [&] { return central.events[kTopic].size() > 10 && local.events[kTopic].size() > 10; });

    for (auto* client : {&central, &local}) {
        const auto& events = client->events[kTopic];
        EXPECT_GT(events.size(), 10u) << device->output();
        for (const auto& e : events) {
            EXPECT_EQ(e.argsCount, 1u);
            // The same bytes are expected every time: without a controller the id does not advance
            // from frame to frame.
            EXPECT_EQ(e.arg, (std::vector<uint8_t>{0x92, 0x00, 0x90}));
        }
    }
}

TEST(LeapServer, ScriptedControllerPublishesItsHands) {
    // A left and a right hand; then a right hand with a left-handed basis next to a good
    // left hand; then no hands and an id beyond 2^31.
    const std::string script = R"(
frame 11
hand 4 right confidence 0.75 basis 0 1 0 -1 0 0 0 0 1 palm 10 250 -30 wrist 0 200 20 palm_width 85 elbow 0 50 250 arm_width 60
  finger 0 width 18 length 40 next_joint 30 220 -40
  bone 3 next_joint 40 230 -60 basis 1 0 0 0 0.6 0.8 0 -0.8 0.6
  finger 1 width 16 length 45
hand 9 left basis -1 0 0 0 1 0 0 0 1 palm -90 240 0 palm_width 80
  finger 4
frame 12
hand 5 right basis -1 0 0 0 1 0 0 0 1 palm 1 2 3
hand 6 left palm 4 5 6
frame 2147483648
)";
    vyr::test::TempDir dir;
    const std::string path = dir.write("controller.txt", script);

    // What the publisher makes of the script in this process, frame by frame.
    vyr::leap_script::use(vyr::leap_script::parse(script));
    std::vector<std::vector<uint8_t>> expected;
    {
        vyd::LeapMotionPublisher publisher(20, false, false);
        // One tick for each frame of the script, so expected holds exactly one round in script
        // order.
        for (int i = 0; i < 3; ++i) expected.push_back(packed(publisher.tick().second));
    }
    // The device reads the script from the file in its own process; the copy set here has done its
    // work and must not leak into later tests.
    vyr::leap_script::reset();
    // These checks pin the reference itself. Without them a publisher that dropped the wrong hands
    // would agree with the device, and the comparison below would still pass.
    ASSERT_EQ(expected[0][2], 0x92) << "two hands";
    ASSERT_EQ(expected[1][2], 0x91) << "the hand with a basis that is not a rotation is left out";
    ASSERT_EQ(expected[2], (std::vector<uint8_t>{0x92, 0xd2, 0x80, 0x00, 0x00, 0x00, 0x90}));

    const int routerPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    WampTestClient central(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(central.ok());
    ASSERT_TRUE(central.subscribe(kTopic));
    // No client uses the local port here, but a free one is passed anyway to keep the device off
    // the fixed default port.
    auto device = startLeapServer(routerPort, {"-p", std::to_string(vyr::test::freePort()), "-m", "-b"}, path);
    waitRunning(central, *device);
    // Seven events cover the three frames twice and begin a third round, so the wrap from the last
    // frame to the first is seen at least twice.
    central.pumpUntil([&] { return central.events[kTopic].size() > 6; });

    // The frames follow the script round after round; the refused basis stops nothing.
    const auto& events = central.events[kTopic];
    ASSERT_GT(events.size(), 6u) << device->output();
    // The first event received need not be the first frame of the script, so its place in the
    // round is looked up. If it equals expected[2], the next one has to equal expected[0].
    size_t at = 0;
    while (at < expected.size() && expected[at] != events.front().arg) ++at;
    // Without a match, at would be 3 and the loop below would read past the end of expected.
    ASSERT_LT(at, expected.size()) << "an unexpected first frame";
    for (const auto& e : events) {
        // A lost, repeated or reordered frame shows up here as a mismatch, since the ids make the
        // three frames differ.
        EXPECT_EQ(e.arg, expected[at]) << "frame " << &e - events.data();
        at = (at + 1) % expected.size();
    }
    EXPECT_TRUE(device->running()) << device->output();
}

namespace {

float f32(const Json& v) {
    // A bare number means that the value was not sent as a 32-bit float. The check is not fatal
    // because ASSERT cannot be used in a function that returns a value; the NAN returned instead
    // makes the caller's comparison fail too.
    EXPECT_TRUE(v.is_object() && v.contains("$float32")) << v.dump();
    return v.is_object() && v.contains("$float32") ? static_cast<float>(v["$float32"].get<double>()) : NAN;
}

// Checks one decoded synthetic frame: [id, [hand...]] while a single right hand swings.
void checkSyntheticFrame(const Json& frame, double period) {
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(frame.is_array() && frame.size() == 2) << frame.dump();
    const int64_t id = frame[0].get<int64_t>();
    // The clock has advanced by one period before the first frame is built, so with a period of 20
    // frame 0 stands at 20 and frame 4 at 100.
    const double elapsed = static_cast<double>(id + 1) * period;
    // With a period of 20 this allows ids up to 749, with 50 up to 299. A run slow enough to pass
    // that fails here with a clear message rather than on the number of hands.
    ASSERT_LE(elapsed, 15000) << "the second hand is not due yet";
    // The result is compared exactly, so the sum is done in float and in this order; in double the
    // last digit could differ. For an elapsed time of 20 it is sin(0.1) * 0.2 + 0.1, about 0.12.
    const float x = std::sin(static_cast<float>(elapsed) * 0.005f) * 0.2f + 0.1f;
    ASSERT_EQ(frame[1].size(), 1u) << frame.dump();
    const Json& hand = frame[1][0];
    ASSERT_EQ(hand.size(), 9u);
    EXPECT_EQ(hand[0], 0);
    EXPECT_EQ(hand[1], false);
    EXPECT_EQ(f32(hand[2]), 1.0f);
    // A pose is four rotation numbers, here the identity 0 0 0 1, followed by a position. Only the
    // x position swings; the elbow stays at the origin.
    const float palm[7] = {0, 0, 0, 1, x, 0, 0}, elbow[7] = {0, 0, 0, 1, 0, 0, 0};
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(f32(hand[3][k]), palm[k]) << "palm " << k << " of frame " << id;
        EXPECT_EQ(f32(hand[4][k]), palm[k]) << "wrist " << k;
        EXPECT_EQ(f32(hand[5][k]), elbow[k]) << "elbow " << k;
    }
    EXPECT_EQ(f32(hand[6]), 0.1f);
    EXPECT_EQ(f32(hand[7]), vyd::FakeLeapMotionPublisher::kArmWidth);
    ASSERT_EQ(hand[8].size(), 5u);
    for (int j = 0; j < 5; ++j) {
        const Json& finger = hand[8][j];
        EXPECT_EQ(finger[0], 0);
        EXPECT_EQ(finger[1], j);
        ASSERT_EQ(finger[2].size(), 4u);
        // A bone repeats the two leading numbers of its finger before its own index: bone 2 of
        // finger 4 begins 0, 4, 2.
        for (int b = 0; b < 4; ++b) {
            const Json& bone = finger[2][b];
            EXPECT_EQ(bone[0], 0);
            EXPECT_EQ(bone[1], j);
            EXPECT_EQ(bone[2], b);
            for (int k = 0; k < 7; ++k) EXPECT_EQ(f32(bone[3][k]), palm[k]) << "bone pose " << k;
            EXPECT_EQ(f32(bone[4]), 0.02f);
            EXPECT_EQ(f32(bone[5]), 0.05f);
        }
    }
}

}  // namespace

TEST(LeapServer, FakeFramesReachAutobahnSubscribers) {
    if (!vyr::test::haveNodeModules()) GTEST_SKIP() << "npm ci has not run in tests/js";
    // The default local port is fixed: claim it from other test processes on this machine.
    ASSERT_TRUE(vyr::test::holdPort(6666)) << "another test keeps port 6666";
    const int routerPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    const int otherPort = vyr::test::freePort();
    struct Case {
        // The first case covers the long option and the defaults, the second the short options
        // with another port and period.
        std::vector<std::string> args;
        int localPort;
        double period;
    } cases[] = {
        {{"--fake"}, 6666, 20},
        {{"-f", "-t", "50", "-p", std::to_string(otherPort)}, otherPort, 50},
    };
    for (const Case& c : cases) {
        auto device = startLeapServer(routerPort, c.args, "");
        ASSERT_TRUE(device->waitForOutput("running...", 30000ms)) << device->output();
        // The client stops waiting after five events, which is enough to check that the ids are
        // consecutive.
        const Json steps = Json::array({{{"op", "subscribe"}, {"topic", kTopic}},
                                        {{"op", "wait"}, {"for", "event"}, {"count", 5}}});
        // The same steps run against the central router and then against the device's own router.
        // The device keeps counting between the two, so the second client starts at a higher id.
        for (const auto& [url, realm] : {std::pair{routerUrl(routerPort), std::string("vyr")},
                                         std::pair{routerUrl(c.localPort), kLocalRealm}}) {
            auto js = vyr::test::startClient(url, realm, steps);
            // The exit is awaited first, so the events are gathered from a client that has
            // finished.
            EXPECT_EQ(js->waitExit(30000ms), 0) << js->output() << device->output();
            const auto events = vyr::test::waitForJsonCount(*js, {{"kind", "event"}}, 5, 1000ms);
            ASSERT_GE(events.size(), 5u) << js->output();
            // No id seen yet. The first id depends on when the client subscribed, so the
            // comparison starts with the second event.
            int64_t previous = -1;
            for (const Json& e : events) {
                ASSERT_EQ(e["args"].size(), 1u) << e.dump();
                checkSyntheticFrame(e["args"][0], c.period);
                const int64_t id = e["args"][0][0].get<int64_t>();
                if (previous >= 0) {
                    EXPECT_EQ(id, previous + 1) << url;
                }
                previous = id;
            }
        }
    }
}
