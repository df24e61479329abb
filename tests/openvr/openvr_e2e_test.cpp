// openvr_server as a process against test_router: without a runtime, on a scripted runtime,
// and with --fake to our own subscribers and to autobahn ones.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "central_router.h"
#include "fake_openvr_publisher.h"
#include "openvr_frame.h"
#include "support/node_peers.h"
#include "support/packed.h"
#include "support/ports.h"
#include "support/process.h"
#include "wamp/bytes.h"
#include "wamp_test_client.h"

using namespace std::chrono_literals;
using vyd::types::openvr_device_t;
using vyd::types::openvr_frame_t;
using vyr::test::Json;
using vyr::test::packed;
using vyr::test::Process;
using vyr::test::routerUrl;
using vyr::test::startRouter;
using vyr::test::WampTestClient;

namespace {

// Tests that pass no -n expect the frames on this topic, and on the server's own router they join
// the realm named after it with .realm appended. Both strings have to match the server's defaults.
const std::string kTopic = "openvr_frame_0";
const std::string kLocalRealm = "openvr_frame_0.realm";

// openvr_server against the router on routerPort, with `script` as its runtime (empty: none),
// started while `client` is serviced so that its connection stays alive.
std::unique_ptr<Process> startServer(WampTestClient& client, int routerPort, std::vector<std::string> extra,
                                     const std::string& script = "") {
    std::vector<std::string> args = {"-s", "vyr@" + routerUrl(routerPort), "--local_ip", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    vyr::test::ProcessOptions options;
    options.env["VYR_OPENVR_SCRIPT"] = script;
    auto p = std::make_unique<Process>(vyr::test::program("openvr_server"), args, options);
    vyr::test::waitRunning(client, *p);
    return p;
}

// The synthetic frames of the first `ticks` ticks at the period.
std::vector<openvr_frame_t> syntheticFrames(double period, int ticks) {
    // One publisher makes all the ticks, because its clock advances by the period at each of them.
    // Element i is therefore the frame after i + 1 ticks.
    vyd::FakeOpenVRPublisher publisher(period);
    std::vector<openvr_frame_t> frames;
    for (int i = 0; i < ticks; ++i) frames.push_back(publisher.tick().second);
    return frames;
}

// Whether the received frames are consecutive frames of `expected`, from some tick on.
template <typename Frame, typename Same>
bool consecutive(const std::vector<Frame>& received, const std::vector<openvr_frame_t>& expected, Same same) {
    // An empty capture would match at any start, so it is refused. Otherwise a server that sent
    // nothing would pass.
    if (received.empty()) return false;
    // The sizes are added rather than subtracted, so a capture longer than the expected list skips
    // the loop and gives false instead of wrapping an unsigned difference. With 20 frames received
    // and 3000 expected, the starts tried are 0 to 2980.
    for (size_t start = 0; start + received.size() <= expected.size(); ++start) {
        // Each start is tried afresh and must match frame for frame, so a lost, repeated or
        // reordered frame breaks the run. The start itself is open because the subscriber may join
        // after the first ticks.
        size_t i = 0;
        while (i < received.size() && same(received[i], expected[start + i])) ++i;
        if (i == received.size()) return true;
    }
    // Reached when no start fits, and also when more frames came than were computed.
    return false;
}

// A decoded device is [connected, valid, pose, velocities, index, role]. The pose holds four
// orientation values and then three of position, the velocities three angular and then three
// linear ones. The shape is checked first because the indexing below relies on it.
bool sameDevice(const Json& j, const openvr_device_t& d) {
    if (!j.is_array() || j.size() != 6 || j[2].size() != 7 || j[3].size() != 6) return false;
    bool same = j[0] == d.connected && j[1] == d.valid && j[4] == d.index && j[5] == d.role;
    // The pose travels as float32 and comes back from JSON as a double, so narrowing it restores
    // the exact value and == is enough. The velocities travel as float64 and are compared without
    // narrowing.
    for (int k = 0; k < 4; ++k) same = same && static_cast<float>(j[2][k].get<double>()) == d.pose.orientation[k];
    for (int k = 0; k < 3; ++k) {
        same = same && static_cast<float>(j[2][4 + k].get<double>()) == d.pose.position[k];
        same = same && j[3][k].get<double>() == d.angular_velocity[k] && j[3][3 + k].get<double>() == d.velocity[k];
    }
    return same;
}

// A frame as autobahn decoded it: [hmd, right, left, [right_buttons], [left_buttons], [tracker...]].
bool sameFrame(const Json& j, const openvr_frame_t& f) {
    // The tracker count is compared before the loop below indexes j[5] by the expected frame's
    // trackers.
    if (!j.is_array() || j.size() != 6 || !j[5].is_array() || j[5].size() != f.trackers.size()) return false;
    // Each button list arrives inside an array of one element, hence the extra Json::array.
    // Synthetic frames have no buttons, so what is expected here is [[]].
    bool same = sameDevice(j[0], f.hmd) && sameDevice(j[1], f.right) && sameDevice(j[2], f.left) &&
                j[3] == Json::array({f.right_buttons}) && j[4] == Json::array({f.left_buttons});
    for (size_t i = 0; i < f.trackers.size(); ++i) same = same && sameDevice(j[5][i], f.trackers[i]);
    return same;
}

}  // namespace

TEST(OpenVRServer, WithoutRuntimeServesItsRoutersWithoutFrames) {
    // The two ports belong to the central router and to the router inside openvr_server.
    const int routerPort = vyr::test::freePort(), localPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    WampTestClient central(routerUrl(routerPort), "vyr");
    // Subscribing before the server starts means that even its first frame would be noticed.
    // Otherwise the check for no frames could miss it.
    ASSERT_TRUE(central.subscribe(kTopic) && central.subscribe("vyr.ping"));
    auto server = startServer(central, routerPort, {"-p", std::to_string(localPort)});
    // The failed start is only reported: the process stays up, and the rest of the test needs its
    // router and its heartbeats.
    EXPECT_NE(server->stdoutText().find("OpenVR Init Failed: no OpenVR runtime installed (100)\n"), std::string::npos)
        << server->output();

    WampTestClient local(routerUrl(localPort), kLocalRealm);
    ASSERT_TRUE(local.subscribe(kTopic)) << server->output();
    // Heartbeats go on (the first may be late on a busy machine); no frame comes for 2.5 s.
    const auto since = std::chrono::steady_clock::now();
    // The wait ends only when a ping has come and the full 2.5 s have passed, so the two emptiness
    // checks cover the whole window even if the ping is early. Both clients are pumped, or a frame
    // for one of them could go unread.
    EXPECT_TRUE(vyr::test::pumpAllUntil({&central, &local}, [&] {
        return !central.events["vyr.ping"].empty() && std::chrono::steady_clock::now() - since >= 2500ms;
    })) << "heartbeats go on";
    EXPECT_TRUE(central.events[kTopic].empty());
    EXPECT_TRUE(local.events[kTopic].empty());
    EXPECT_TRUE(server->running()) << server->output();
}

// Nothing in the script moves, so every frame has the same content and each event can be compared
// with a single byte string.
TEST(OpenVRServer, ScriptedRuntimeDevicesArePublished) {
    vyr::test::TempDir dir;
    const std::string script = dir.write("runtime.txt", R"(
device 0 hmd position 0 1.5 0.25 velocity 0.5 0 0
device 1 reference
device 3 controller role right position 0.2 1 -0.3 buttons 0x200000000
device 4 controller role left position -0.2 1 -0.3 angular_velocity 0 0 2
device 7 tracker position 0 1 0
device 8 tracker connected 0 valid 0
role_path /user/waist 7
event 100 0
)");
    const int routerPort = vyr::test::freePort(), localPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    WampTestClient central(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(central.subscribe(kTopic));
    auto server = startServer(central, routerPort, {"-p", std::to_string(localPort)}, script);
    WampTestClient local(routerUrl(localPort), kLocalRealm);
    ASSERT_TRUE(local.subscribe(kTopic)) << server->output();
    // The result of the wait is not tested here; the size check in the loop below fails instead
    // and prints the server's output.
    vyr::test::pumpAllUntil({&central, &local},
                            [&] { return central.events[kTopic].size() > 5 && local.events[kTopic].size() > 5; });

    // The expected frame is put together by hand from the script. Fields not set keep their
    // defaults, among them the identity orientation, which fits because the script gives positions
    // but no rotations.
    openvr_frame_t expected;
    auto device = [](float x, float y, float z, int32_t index, int32_t role) {
        openvr_device_t d;
        d.connected = d.valid = true;
        d.pose.position[0] = x;
        d.pose.position[1] = y;
        d.pose.position[2] = z;
        d.index = index;
        d.role = role;
        return d;
    };
    // Role 12 means that no tracker role applies, which is what the headset and both controllers
    // carry.
    expected.hmd = device(0, 1.5f, 0.25f, 0, 12);
    expected.hmd.velocity[0] = 0.5;
    expected.right = device(0.2f, 1, -0.3f, 3, 12);
    expected.left = device(-0.2f, 1, -0.3f, 4, 12);
    expected.left.angular_velocity[2] = 2;
    // The flags are trigger, touchpad and grip. The script's 0x200000000 is bit 33, the trigger,
    // which gives {1, 0, 0}. The left controller presses nothing and still adds three zeros.
    expected.right_buttons = {1, 0, 0};
    expected.left_buttons = {0, 0, 0};
    // Tracker 7 is bound to /user/waist, which has role 8. Tracker 8 is neither connected nor
    // valid, yet it keeps a place in the list: a default record that carries only its index.
    expected.trackers = {device(0, 1, 0, 7, 8), openvr_device_t{}};
    expected.trackers[1].index = 8;
    const std::vector<uint8_t> bytes = packed(expected);

    // The central router and the server's own one must deliver identical bytes, each frame being
    // the single argument of its event.
    for (WampTestClient* client : {&central, &local}) {
        const auto& events = client->events[kTopic];
        ASSERT_GT(events.size(), 5u) << server->output();
        for (const auto& e : events) {
            EXPECT_EQ(e.argsCount, 1u);
            EXPECT_EQ(vyr::test::toHex(e.arg), vyr::test::toHex(bytes));
        }
    }
    const std::string out = server->stdoutText();
    // Two trackers are scripted but one is reported, because the census leaves out the
    // disconnected device 8 although the frames list it.
    EXPECT_NE(out.find("OpenVR Init OK\n--------------\n1 tracking referential(s) available\n1 HMD(s) available\n"
                       "1 right controller(s) available\n1 left controller(s) available\n1 tracker(s) available\n"),
              std::string::npos)
        << out;
    // This line comes from the scripted event 100 for device 0, not from the census.
    EXPECT_NE(out.find("New HMD at id 0\n"), std::string::npos) << out;

    // Shutting down ends the runtime session (SIGINT ends the program normally).
    server->signal(SIGINT);
    EXPECT_EQ(server->waitExit(30000ms), 0) << server->output();
}

TEST(OpenVRServer, FakeFramesFollowTheSyntheticMotion) {
    struct Case {
        std::vector<std::string> args;
        // The period in milliseconds expected from the arguments: without -t the server must use
        // 20.
        double period;
    } cases[] = {{{}, 20}, {{"-t", "50"}, 50}};
    const int routerPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    for (const Case& c : cases) {
        // Both cases share one router, so each gets its own topic, fake_20 and fake_50, and frames
        // of the two servers cannot mix.
        const std::string topic = "fake_" + std::to_string(static_cast<int>(c.period));
        WampTestClient central(routerUrl(routerPort), "vyr");
        ASSERT_TRUE(central.subscribe(topic));
        std::vector<std::string> args = {"--fake", "-n", topic, "-p", std::to_string(vyr::test::freePort())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto server = startServer(central, routerPort, args);
        ASSERT_TRUE(central.pumpUntil([&] { return central.events[topic].size() >= 20; }, 30000ms))
            << server->output();
        std::vector<std::vector<uint8_t>> received;
        for (const auto& e : central.events[topic]) received.push_back(e.arg);
        // 3000 ticks stand for 60 s of motion at 20 ms and 150 s at 50 ms, which leaves room for a
        // capture that begins late.
        const std::vector<openvr_frame_t> expected = syntheticFrames(c.period, 3000);
        EXPECT_TRUE(consecutive(received, expected,
                                [](const std::vector<uint8_t>& got, const openvr_frame_t& f) { return got == packed(f); }))
            << "period " << c.period;
    }
}

TEST(OpenVRServer, AutobahnSubscribersDecodeFakeFramesOnTheDefaultPort) {
    if (!vyr::test::haveNodeModules()) GTEST_SKIP() << "npm ci has not run in tests/js";
    // This test gives the server no -p, so the fixed port 6670 has to be reserved first.
    ASSERT_TRUE(vyr::test::holdPort(6670)) << "another test keeps port 6670";
    const int routerPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    WampTestClient central(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(central.ok());
    auto server = startServer(central, routerPort, {"--fake"});
    EXPECT_NE(server->output().find("device bound on port '6670'"), std::string::npos) << server->output();

    const std::vector<openvr_frame_t> expected = syntheticFrames(20, 3000);
    // The same frames are read by both routes: through the central router and directly from the
    // server's router in its local realm.
    struct Case {
        std::string url, realm;
    } cases[] = {{routerUrl(routerPort), "vyr"}, {routerUrl(6670), kLocalRealm}};
    for (const Case& c : cases) {
        Process js("node", {vyr::test::nodeScript("kinect_subscriber.js"), c.url, c.realm, kTopic, "json", "", "5"});
        ASSERT_EQ(js.waitExit(30000ms), 0) << js.output() << server->output();
        js.waitForStdoutLines(6);  // "subscribed" and five frames, read to the end
        std::vector<Json> frames;
        for (const std::string& line : js.stdoutLines())
            if (line != "subscribed") frames.push_back(Json::parse(line).at("frame"));
        // The count is checked before frames[0] is used in the message below.
        ASSERT_EQ(frames.size(), 5u) << js.output();
        EXPECT_TRUE(consecutive(frames, expected, sameFrame)) << c.url << "\n" << frames[0].dump();
    }
}
