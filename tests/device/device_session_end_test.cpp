// fake_kinect_server when its central router ends the session with GOODBYE.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "central_router.h"
#include "support/node_peers.h"
#include "support/ports.h"
#include "support/process.h"
#include "wamp_test_client.h"

using namespace std::chrono_literals;
using vyr::test::Json;
using vyr::test::Process;
using vyr::test::routerUrl;

namespace {

const std::string kTopic = "kinect_frame_0";

std::unique_ptr<Process> startFakeKinect(int routerPort) {
    return std::make_unique<Process>(
        vyr::test::program("fake_kinect_server"),
        std::vector<std::string>{"-s", "vyr@" + routerUrl(routerPort), "-p", std::to_string(vyr::test::freePort()),
                                 "--local_ip", "127.0.0.1"});
}

// Whether a line of auth_router.js is a frame PUBLISH from connection `conn`.
bool isFrame(const Json& line, int conn) {
    const Json& msg = line.value("msg", Json());
    return line.value("kind", "") == "received" && line.value("conn", 0) == conn && msg.is_array() &&
           msg.size() >= 4 && msg[0] == 16 && msg[3] == kTopic;
}

// Waits until the router has printed `count` frames from connection `conn`.
bool waitForFrames(Process& router, int conn, size_t count, std::chrono::milliseconds timeout = 30000ms) {
    return router.waitForStdout(
        [&](const std::vector<std::string>& lines) {
            size_t n = 0;
            for (const std::string& text : lines) {
                const Json line = Json::parse(text, nullptr, false);
                if (line.is_object() && isFrame(line, conn)) ++n;
            }
            return n >= count;
        },
        timeout);
}

Json goodbye(const std::string& reason) { return Json::array({6, Json::object(), reason}); }

}  // namespace

// A GOODBYE while joined is answered, nothing more goes into the ended session, and the
// device joins again at once with a new session, in which its frames go on; the router
// keeps the old connection open, so only the device can end it.
TEST(DeviceSessionEnd, GoodbyeIsAnsweredAndTheDeviceJoinsAgain) {
    const int port = vyr::test::freePort();
    vyr::test::ProcessOptions commands;
    commands.pipeStdin = true;
    auto router = vyr::test::startAuthRouter(port, {}, commands);
    auto device = startFakeKinect(port);
    ASSERT_TRUE(waitForFrames(*router, 1, 5)) << device->output() << router->output();

    const auto sent = std::chrono::steady_clock::now();
    router->writeStdin(Json({{"op", "send"}, {"conn", 1}, {"msg", goodbye("wamp.close.system_shutdown")}}).dump() +
                       "\n");
    const Json answer = {{"kind", "received"}, {"conn", 1}, {"msg", goodbye("wamp.close.goodbye_and_out")}};
    EXPECT_TRUE(vyr::test::waitForJson(*router, answer, 10000ms)) << router->output();
    ASSERT_TRUE(waitForFrames(*router, 2, 1)) << device->output() << router->output();
    const auto framesAgain = std::chrono::steady_clock::now();
    EXPECT_TRUE(vyr::test::waitForJson(*router, {{"kind", "welcome"}, {"conn", 2}}, 0ms)) << router->output();
    // The device closes the old connection: nothing more can come on it.
    ASSERT_TRUE(vyr::test::waitForJson(*router, {{"kind", "closed"}, {"conn", 1}}, 10000ms)) << router->output();

    int intoEndedSession = 0;
    bool goodbyeSent = false;
    for (const Json& line : vyr::test::jsonLines(*router)) {
        if (line.value("kind", "") == "sent") goodbyeSent = true;
        if (goodbyeSent && isFrame(line, 1)) ++intoEndedSession;
    }
    EXPECT_TRUE(goodbyeSent);
    // Only frames already under way when the router sent its GOODBYE (one frame every 20 ms).
    EXPECT_LE(intoEndedSession, 10) << router->output();
    const auto toNewSession = std::chrono::duration_cast<std::chrono::milliseconds>(framesAgain - sent);
    EXPECT_LT(toNewSession, 5000ms);
    EXPECT_TRUE(device->waitForOutput(
        "vyr device: the server ended the session with GOODBYE 'wamp.close.system_shutdown', connecting again", 0ms))
        << device->output();
    EXPECT_TRUE(device->running());
    RecordProperty("frames_into_ended_session", intoEndedSession);
    RecordProperty("ms_to_frame_in_new_session", static_cast<int>(toNewSession.count()));
}

// A GOODBYE before the WELCOME is refused, as the session refuses it: no answer, and the
// session that the WELCOME then opens goes on.
TEST(DeviceSessionEnd, GoodbyeBeforeWelcomeIsRefused) {
    const int port = vyr::test::freePort();
    auto router = vyr::test::startAuthRouter(port, {"--goodbye-at", "hello"});
    auto device = startFakeKinect(port);
    ASSERT_TRUE(waitForFrames(*router, 1, 50)) << device->output() << router->output();
    EXPECT_TRUE(device->waitForOutput("client session received 'goodbye' in  state 1", 0ms)) << device->output();
    const Json answer = {{"kind", "received"}, {"conn", 1}, {"msg", goodbye("wamp.close.goodbye_and_out")}};
    EXPECT_FALSE(vyr::test::waitForJson(*router, answer, 0ms)) << router->output();
    EXPECT_FALSE(vyr::test::waitForJson(*router, {{"kind", "connected"}, {"conn", 2}}, 0ms)) << router->output();
}
