// fake_kinect_server when its central router ends the session (GOODBYE, a dropped
// connection), and what it writes while its central router is away.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "central_router.h"
#include "support/log_times.h"
#include "support/node_peers.h"
#include "support/peer_texts.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/raw_wamp_router.h"
#include "transport/log_limiter.h"
#include "transport/peer_text.h"
#include "wamp_test_client.h"

using namespace std::chrono_literals;
using vyr::test::Json;
using vyr::test::Process;
using vyr::test::routerUrl;
using vyr::test::told;

namespace {

const std::string kTopic = "kinect_frame_0";

std::unique_ptr<Process> startFakeKinect(int routerPort, int localPort = vyr::test::freePort()) {
    return std::make_unique<Process>(
        vyr::test::program("fake_kinect_server"),
        std::vector<std::string>{"-s", "vyr@" + routerUrl(routerPort), "-p", std::to_string(localPort),
                                 "--local_ip", "127.0.0.1"});
}

// Whether a line of auth_router.js is a frame PUBLISH from connection `conn`.
bool isFrame(const Json& line, int conn) {
    const Json& msg = line.value("msg", Json());
    return line.value("kind", "") == "received" && line.value("conn", 0) == conn && msg.is_array() &&
           msg.size() >= 4 && msg[0] == 16 && msg[3] == kTopic;
}

// Waits until `count` lines of the router match. Each line is read once: the router
// prints some 50 frames a second.
bool waitForLines(Process& router, const std::function<bool(const Json&)>& match, size_t count = 1,
                  std::chrono::milliseconds timeout = 30000ms) {
    size_t matched = 0;
    return router.scanStdout(
        [&](const std::string& text) {
            const Json line = Json::parse(text, nullptr, false);
            return line.is_object() && match(line) && ++matched >= count;
        },
        timeout);
}

bool waitForFrames(Process& router, int conn, size_t count) {
    return waitForLines(router, [conn](const Json& line) { return isFrame(line, conn); }, count);
}

// Waits for a line of the router that holds `fields`.
bool waitForFields(Process& router, const Json& fields, std::chrono::milliseconds timeout) {
    return waitForLines(router, [&](const Json& line) { return vyr::test::jsonMatches(line, fields); }, 1, timeout);
}

Json goodbye(const std::string& reason) { return Json::array({6, Json::object(), reason}); }

int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

// A GOODBYE while joined is answered, nothing more goes into the ended session, and the
// device joins again 2 s later with a new session, in which its frames go on; the router
// keeps the old connection open, so only the device can end it. A message of the type
// GOODBYE whose other fields cannot be read ends the session the same way, with an empty
// reason.
TEST(DeviceSessionEnd, GoodbyeIsAnsweredAndTheDeviceJoinsAgain) {
    struct Case {
        const char* name;
        Json message;
        const char* reason;
    } cases[] = {
        {"GOODBYE", goodbye("wamp.close.system_shutdown"), "wamp.close.system_shutdown"},
        {"reason not a string", Json::array({6, Json::object(), 5}), ""},
        {"no reason", Json::array({6, Json::object()}), ""},
        {"details not a map", Json::array({6, "x", "wamp.close.system_shutdown"}), ""},
        {"type alone", Json::array({6}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = vyr::test::freePort();
        vyr::test::ProcessOptions commands;
        commands.pipeStdin = true;
        auto router = vyr::test::startAuthRouter(port, {}, commands);
        auto device = startFakeKinect(port);
        ASSERT_TRUE(waitForFrames(*router, 1, 5)) << device->output() << router->output();

        const auto sent = std::chrono::steady_clock::now();
        router->writeStdin(Json({{"op", "send"}, {"conn", 1}, {"msg", c.message}}).dump() + "\n");
        const Json answer = {{"kind", "received"}, {"conn", 1}, {"msg", goodbye("wamp.close.goodbye_and_out")}};
        EXPECT_TRUE(waitForFields(*router, answer, 10000ms)) << router->output();
        ASSERT_TRUE(waitForFrames(*router, 2, 1)) << device->output() << router->output();
        const auto framesAgain = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitForFields(*router, {{"kind", "welcome"}, {"conn", 2}}, 0ms)) << router->output();
        // The device closes the old connection: nothing more can come on it.
        ASSERT_TRUE(waitForFields(*router, {{"kind", "closed"}, {"conn", 1}}, 10000ms)) << router->output();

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
        EXPECT_GE(toNewSession, 1900ms);
        EXPECT_LT(toNewSession, 12000ms);
        EXPECT_TRUE(device->waitForOutput("vyr device: the server ended the session with GOODBYE '" +
                                          std::string(c.reason) + "', connecting again"))
            << device->output();
        EXPECT_TRUE(device->running());
        RecordProperty(std::string(c.name) + "_frames_into_ended_session", intoEndedSession);
        RecordProperty(std::string(c.name) + "_ms_to_frame_in_new_session", static_cast<int>(toNewSession.count()));
    }
}

// A central router that stops reading while the device publishes, then sends GOODBYE and
// reads again: the answer comes behind the frames that waited, and the device then closes
// its connection with FIN, not a reset that would throw away what the router had not read.
TEST(DeviceSessionEnd, GoodbyeAnswerComesBehindFramesThatWaited) {
    vyr::test::RawWampRouter router(4096);
    auto device = startFakeKinect(router.port);
    ASSERT_TRUE(router.accept(30000ms)) << device->output();
    ASSERT_TRUE(router.readMessage(30000ms)) << device->output();  // HELLO
    router.sendMessage(vyr::test::welcomeBytes(1));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(router.readMessage(30000ms)) << device->output();

    const auto outcome = vyr::test::goodbyeAfterStall(router, 4000ms, 30000ms);
    EXPECT_GT(outcome.bytesBehind, 50000u) << device->output();
    EXPECT_TRUE(outcome.answered) << device->output();
    EXPECT_EQ(outcome.end, 0) << std::strerror(outcome.end) << "\n" << device->output();
    EXPECT_TRUE(device->running());
    RecordProperty("bytes_behind", std::to_string(outcome.bytesBehind));
    RecordProperty("answer_ms", std::to_string(outcome.answerAfter.count()));
}

// A central router that ends every session right after its WELCOME, with GOODBYE or by
// dropping the connection: each is a failed attempt, after which the device waits 2 s, so
// that it neither spins nor fills its log. Its own router serves local subscribers
// meanwhile.
TEST(DeviceSessionEnd, SessionsEndedAtOnceAreRetriedEvery2s) {
    struct Case {
        const char* name;
        std::vector<std::string> routerArgs;
    } cases[] = {
        {"GOODBYE", {"--goodbye-at", "welcome"}},
        {"connection dropped", {"--close-at", "welcome"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = vyr::test::freePort();
        const int localPort = vyr::test::freePort();
        auto router = vyr::test::startAuthRouter(port, c.routerArgs);
        auto device = startFakeKinect(port, localPort);
        ASSERT_TRUE(waitForFields(*router, {{"kind", "welcome"}}, 30000ms)) << device->output() << router->output();

        // The device's own router is made anew with each cycle: a local subscriber gets frames
        // until the cycle ends.
        bool framesLocally = false;
        for (int attempt = 0; attempt < 20 && !framesLocally; ++attempt) {
            vyr::test::WampTestClient local(routerUrl(localPort), kTopic + ".realm", 5000ms);
            framesLocally = local.ok() && local.subscribe(kTopic) &&
                            local.pumpUntil([&] { return !local.events[kTopic].empty(); }, 5000ms);
        }
        EXPECT_TRUE(framesLocally) << device->output();

        const size_t logBefore = device->output().size();
        const size_t sessionsBefore = vyr::test::waitForJsonCount(*router, {{"kind", "welcome"}}, 100000, 0ms).size();
        std::this_thread::sleep_for(10s);
        const size_t sessions =
            vyr::test::waitForJsonCount(*router, {{"kind", "welcome"}}, 100000, 0ms).size() - sessionsBefore;
        const std::string log = device->output().substr(logBefore);
        // At most one session per 2 s, and the attempts go on.
        EXPECT_GE(sessions, 2u) << router->output();
        EXPECT_LE(sessions, 6u) << router->output();
        EXPECT_GE(vyr::test::shortestGap(vyr::test::logTimes(device->output(), "device bound on port")), 1.9)
            << device->output();
        // Some 10 lines a cycle.
        EXPECT_LT(log.size(), 20000u) << log;
        EXPECT_TRUE(device->running()) << device->output();
        RecordProperty(std::string(c.name) + "_sessions_in_10s", std::to_string(sessions));
        RecordProperty(std::string(c.name) + "_log_bytes_in_10s", std::to_string(log.size()));
    }
}

// A session that lasted is followed by a new attempt at once when its connection is lost.
TEST(DeviceSessionEnd, LossAfterALastingSessionIsRetriedAtOnce) {
    const int port = vyr::test::freePort();
    vyr::test::ProcessOptions commands;
    commands.pipeStdin = true;
    auto router = vyr::test::startAuthRouter(port, {}, commands);
    auto device = startFakeKinect(port);
    // 150 frames, one every 20 ms: the session has lasted 3 s.
    ASSERT_TRUE(waitForFrames(*router, 1, 150)) << device->output() << router->output();
    router->writeStdin(Json({{"op", "close"}, {"conn", 1}}).dump() + "\n");
    ASSERT_TRUE(waitForFrames(*router, 2, 1)) << device->output() << router->output();
    // The router may see the new connection before the device's lines of it reach us.
    ASSERT_TRUE(device->waitForStdout([](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                   return line.find("device bound on port") != std::string::npos;
               }) >= 2;
    })) << device->output();
    const std::string out = device->output();
    EXPECT_EQ(out.find("connecting again in"), std::string::npos) << out;
    const auto lost = vyr::test::logTimes(out, "connection closed by server");
    const auto cycles = vyr::test::logTimes(out, "device bound on port");
    ASSERT_EQ(lost.size(), 1u) << out;
    ASSERT_EQ(cycles.size(), 2u) << out;
    EXPECT_LT(cycles[1] - lost[0], 1.9) << out;
}

// A GOODBYE, while joined or in answer to the HELLO, is answered once, and nothing that
// came with it in the same read is acted on: no second answer, no YIELD for an INVOCATION,
// no peer-info CALL for a heartbeat, no join for a WELCOME. Nothing at all is sent after the
// answer. A GOODBYE in answer to the HELLO ends the attempt then and there, as a refused
// join, and the next one follows 2 s later.
TEST(DeviceSessionEnd, NothingThatFollowsAGoodbyeIsActedOn) {
    using vyr::wamp::Id;
    using vyr::wamp::Message;
    struct Ids {
        Id subscription, registration;
    };
    struct Case {
        const char* name;
        bool joined;
        std::function<Message(const Ids&)> follows;
    } cases[] = {
        {"second GOODBYE", true, [](const Ids&) { return Message::makeGoodbye("wamp.close.system_shutdown"); }},
        {"INVOCATION of the peer-info procedure", true,
         [](const Ids& ids) { return Message::makeInvocation(Id(99), ids.registration); }},
        {"heartbeat of a new peer", true,
         [](const Ids& ids) {
             Message event = Message::makeEvent(ids.subscription, Id(5));
             event.addArgument(int64_t(77));
             return event;
         }},
        {"WELCOME after a GOODBYE that answers the HELLO", false, [](const Ids&) { return Message::makeWelcome(Id(2)); }},
        {"second GOODBYE that answers the HELLO", false,
         [](const Ids&) { return Message::makeGoodbye("wamp.close.system_shutdown"); }},
    };
    vyr::test::RawWampRouter router;
    auto device = startFakeKinect(router.port);
    ASSERT_TRUE(router.accept(30000ms)) << device->output();
    int refusedJoins = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(router.readMessage(30000ms)) << device->output();  // HELLO
        Ids ids;
        if (c.joined) {
            router.sendMessage(vyr::test::welcomeBytes(1));
            ASSERT_TRUE(router.serveUntil(
                [&](const Message& m) {
                    if (m.type == vyr::wamp::SUBSCRIBE) ids.subscription = m.request;
                    if (m.type == vyr::wamp::REGISTER) ids.registration = m.request;
                    return ids.subscription.value() != 0 && ids.registration.value() != 0;
                },
                30000ms))
                << device->output();
        } else {
            ++refusedJoins;
        }
        const auto sent = std::chrono::steady_clock::now();
        const auto outcome = vyr::test::goodbyeWith(router, c.follows(ids), 30000ms);
        EXPECT_EQ(outcome.end, 0) << device->output();
        EXPECT_EQ(outcome.answers, 1) << device->output();
        EXPECT_TRUE(outcome.typesAfterAnswer.empty()) << ::testing::PrintToString(outcome.typesAfterAnswer);
        // Closed once the answer has left, not at the end of the join's 5 s.
        const int64_t closed = outcome.endAfter.count();
        EXPECT_LT(closed, 3000) << device->output();
        ASSERT_TRUE(router.accept(30000ms)) << device->output();
        const int64_t next = vyr::test::msSince(sent);
        EXPECT_GE(next, 1900);
        EXPECT_LT(next, 4500);
        RecordProperty(std::string(c.name) + "_ms_to_close", std::to_string(closed));
        RecordProperty(std::string(c.name) + "_ms_to_next_attempt", std::to_string(next));
    }
    const std::string out = device->output();
    EXPECT_EQ(told(out, "vyr device: the server answered the join with GOODBYE 'wamp.close.system_shutdown', "
                        "connecting again in 2000 ms"),
              refusedJoins)
        << out;
    EXPECT_EQ(out.find("in  state"), std::string::npos) << out;
    EXPECT_TRUE(device->running()) << out;
}

// The reasons of a hostile router, of a GOODBYE or an ABORT, are shown escaped and cut in
// the device's lines, and so are the error URIs of local clients in the lines that tell
// how many lines like them were left out, which come once their second is over while the
// clients stay: no line is longer than 1,000 characters or forged.
TEST(DeviceSessionEnd, HostileReasonsAreShownEscapedAndCut) {
    const std::string huge(2 * 1024 * 1024, 'r');
    const std::string hugeShown = std::string(vyr::transport::peerTextShown, 'r') + "... (2097152 bytes)";
    struct Case {
        const char* name;
        int type;
        std::string reason;
        std::string line;
    } cases[] = {
        {"GOODBYE of 2 MiB", 6, huge,
         "vyr device: the server ended the session with GOODBYE '" + hugeShown + "', connecting again"},
        {"forging GOODBYE", 6, vyr::test::kForgedText,
         "vyr device: the server ended the session with GOODBYE '" + vyr::test::kForgedShown + "', connecting again"},
        // An ABORT ends the program.
        {"forging ABORT of 2 MiB", 3, vyr::test::kForgedText + huge,
         "vyr device: connection error '" + vyr::test::kForgedShown +
             std::string(vyr::transport::peerTextShown - vyr::test::kForgedShown.size(), 'r') + "... (" +
             std::to_string(vyr::test::kForgedText.size() + huge.size()) + " bytes)'"},
    };
    const int port = vyr::test::freePort(), localPort = vyr::test::freePort();
    vyr::test::ProcessOptions commands;
    commands.pipeStdin = true;
    auto router = vyr::test::startAuthRouter(port, {}, commands);
    auto device = startFakeKinect(port, localPort);

    // ERRORs that answer no request of the device's own router, 8 from each local client.
    ASSERT_TRUE(waitForFrames(*router, 1, 1)) << device->output() << router->output();
    const auto cuts = vyr::test::textsCutInLeftOutLines("[" + kTopic + ".realm WAMP In] ",
                                                        vyr::transport::LogLimiter::keptLineLength);
    EXPECT_TRUE(vyr::test::sendStrayErrors(routerUrl(localPort), kTopic + ".realm", vyr::test::textsOf(cuts), 8, [&] {
        return vyr::test::firstUntold(device->output(), cuts, 3).empty();
    })) << vyr::test::firstUntold(device->output(), cuts, 3) << "\n" << device->output().substr(0, 20000);

    int conn = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitForFrames(*router, conn, 1)) << device->output() << router->output();
        router->writeStdin(Json({{"op", "send"}, {"conn", conn}, {"msg", {c.type, Json::object(), c.reason}}}).dump() +
                           "\n");
        EXPECT_TRUE(device->waitForOutput(c.line, 60000ms)) << device->output().substr(0, 20000);
        ++conn;
    }
    EXPECT_EQ(device->waitExit(60000ms), 1) << device->output().substr(0, 20000);
    EXPECT_EQ(vyr::test::firstForgedLine(device->output()), "");
}

// While the central router is away the device tries again at once, as before, but writes
// the lines of its attempts a few times a second and counts the rest; every count is told
// once its second is over, also the last one, after which no line of its kind comes. The
// frames flow again as soon as the router is back.
TEST(DeviceOutage, AttemptLinesAreCountedAndFramesComeBack) {
    const int routerPort = vyr::test::freePort();
    auto router = vyr::test::startRouter(routerPort);
    auto device = startFakeKinect(routerPort);
    {
        // Frames flow; and this process has read its root certificates before the clock runs.
        vyr::test::WampTestClient central(routerUrl(routerPort), "vyr");
        ASSERT_TRUE(central.subscribe(kTopic)) << device->output();
        ASSERT_TRUE(central.pumpUntil([&] { return !central.events[kTopic].empty(); }, 30000ms)) << device->output();
    }

    const size_t before = device->output().size();
    const auto killed = std::chrono::steady_clock::now();
    router.reset();
    ASSERT_TRUE(device->waitForOutput("main loop closed.", 30000ms)) << device->output();
    std::this_thread::sleep_for(8s);
    router = vyr::test::startRouter(routerPort);
    const auto back = std::chrono::steady_clock::now();
    // All that the device wrote while the router was away: fewer than 200 lines in 8 s (it
    // was about 1,000 a second).
    const std::string outage = device->output().substr(before);
    const double outageSeconds = std::chrono::duration<double>(back - killed).count();
    EXPECT_LT(lineCount(outage), 25 * outageSeconds) << outageSeconds << " s\n" << outage;
    vyr::test::WampTestClient central(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(central.subscribe(kTopic)) << device->output();
    ASSERT_TRUE(central.pumpUntil([&] { return !central.events[kTopic].empty(); }, 30000ms)) << device->output();
    const auto frameBack =
        std::chrono::duration_cast<std::chrono::milliseconds>(central.events[kTopic].front().at - back);
    EXPECT_LT(frameBack, 10000ms);

    // Every attempt is told by its three lines, written or counted: each cycle's own
    // router adds a "ws context created", and the attempt that connects no error. The last
    // counts come once their second is over, with no later line of their kind.
    std::string all;
    int cycles = 0, attempts = 0;
    const auto allTold = [&] {
        all = device->output();
        cycles = told(all, "device bound on port");
        attempts = told(all, "connecting to host '127.0.0.1'");
        return told(all, "ws context created") == attempts + cycles &&
               told(all, "ws connection error") == attempts - cycles;
    };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!allTold() && std::chrono::steady_clock::now() < deadline) central.pumpFor(100ms);
    EXPECT_TRUE(allTold()) << all;
    EXPECT_EQ(cycles, 2) << all;
    RecordProperty("outage_lines", lineCount(outage));
    RecordProperty("outage_bytes", static_cast<int>(outage.size()));
    RecordProperty("outage_ms", static_cast<int>(outageSeconds * 1000));
    RecordProperty("attempts", attempts);
    RecordProperty("ms_to_first_frame", static_cast<int>(frameBack.count()));
}
