// fake_kinect_server as a process against test_router: frames, discovery, reconnection, exits.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "central_router.h"
#include "fake_kinect_publisher.h"
#include "kinect_frame.h"
#include "support/bad_listener.h"
#include "support/log_times.h"
#include "support/node_peers.h"
#include "support/packed.h"
#include "support/ports.h"
#include "support/process.h"
#include "vyr_peer_info.h"
#include "wamp/msgpack.h"
#include "wamp/rpc.h"
#include "wamp_test_client.h"
#include "ws_test_util.h"

using namespace std::chrono_literals;
using vyr::test::Json;
using vyr::test::Process;
using vyr::test::routerUrl;
using vyr::test::startRouter;
using vyr::test::WampTestClient;

namespace {

const std::string kTopic = "kinect_frame_0";

// Arguments of a device against the router on routerPort, with its own router on localPort.
std::vector<std::string> deviceArgs(int routerPort, int localPort, const std::string& realm = "vyr") {
    return {"-s", realm + "@" + routerUrl(routerPort), "-p", std::to_string(localPort), "--local_ip", "127.0.0.1"};
}

// Starts fake_kinect_server against the router on routerPort with its own router on localPort.
std::unique_ptr<Process> startDevice(int routerPort, int localPort, std::vector<std::string> extra = {},
                                     bool waitRunning = true, const std::string& realm = "vyr") {
    std::vector<std::string> args = deviceArgs(routerPort, localPort, realm);
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(vyr::test::program("fake_kinect_server"), args);
    if (waitRunning) {
        EXPECT_TRUE(p->waitForOutput("running...", 30000ms)) << p->output();
    }
    return p;
}

// Starts a device while `client` keeps being serviced, so that its connection stays alive.
std::unique_ptr<Process> startDevicePumping(WampTestClient& client, int routerPort, int localPort,
                                            std::vector<std::string> extra = {}) {
    auto p = startDevice(routerPort, localPort, std::move(extra), false);
    vyr::test::waitRunning(client, *p);
    return p;
}

int32_t frameId(const std::vector<uint8_t>& frame) {
    int32_t id = -1;
    if (frame.size() < 2 || frame[0] != 0x92) return -1;
    vyr::wamp::readInt32(frame.data() + 1, frame.size() - 1, id);
    return id;
}

// The frame that the synthetic publisher sends as frame `id` with a period of 20 ms.
std::vector<uint8_t> expectedFrame(int32_t id) {
    vyd::FakeKinectPublisher publisher(20);
    vyd::types::kinect_frame_t frame;
    for (int32_t i = 0; i < id; ++i) frame = publisher.tick().second;
    return vyr::test::packed(frame);
}

void appendFloat(std::vector<uint8_t>& out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    out.push_back(0xca);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(bits >> s));
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until the process output holds `text` at least n times.
bool waitCount(Process& p, const std::string& text, int n, std::chrono::milliseconds timeout = 15000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countOf(p.output(), text) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// test_router, a subscriber of the frames there, subscribed before the device starts so
// that it sees frame 1, and the device, running.
struct CentralAndDevice {
    const int routerPort = vyr::test::freePort(), localPort = vyr::test::freePort();
    std::unique_ptr<Process> router = startRouter(routerPort);
    WampTestClient central{routerUrl(routerPort), "vyr"};
    std::unique_ptr<Process> device;
    bool subscribed = false;

    CentralAndDevice() {
        subscribed = central.ok() && central.subscribe(kTopic);
        if (subscribed) device = startDevicePumping(central, routerPort, localPort);
    }
};

}  // namespace

TEST(FakeKinectServer, FramesReachCentralAndLocalSubscribers) {
    CentralAndDevice setup;
    ASSERT_TRUE(setup.subscribed);
    auto& central = setup.central;
    const auto& device = setup.device;
    WampTestClient local(routerUrl(setup.localPort), "kinect_frame_0.realm");
    ASSERT_TRUE(local.ok()) << device->output();
    ASSERT_TRUE(local.subscribe(kTopic));
    vyr::test::pumpAllUntil({&central, &local},
                            [&] { return central.events[kTopic].size() > 10 && local.events[kTopic].size() > 10; });

    const auto& c = central.events[kTopic];
    const auto& l = local.events[kTopic];
    ASSERT_GT(c.size(), 10u) << device->output();
    ASSERT_GT(l.size(), 10u) << device->output();

    // Frame 1, byte for byte: one body (id 1) of 32 joints at x = sin(20 * 3.14) + 1.
    std::vector<uint8_t> first = {0x92, 0x01, 0x91, 0x92, 0x01, 0xdc, 0x00, 0x20};
    for (uint8_t j = 0; j < 32; ++j) {
        std::vector<uint8_t> joint = {0x94, 0x01, j, 0x97};
        first.insert(first.end(), joint.begin(), joint.end());
        for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 0.9681523f, 0.0f, 0.0f}) appendFloat(first, v);
        first.push_back(0x02);
    }
    EXPECT_EQ(c.front().arg, first);

    // Every frame on both routers: the only argument, ids counting up without a gap, bytes as sent.
    for (const auto* events : {&c, &l}) {
        int32_t previous = frameId(events->front().arg) - 1;
        for (const auto& e : *events) {
            EXPECT_EQ(e.argsCount, 1u);
            int32_t id = frameId(e.arg);
            ASSERT_EQ(id, previous + 1);
            previous = id;
        }
        EXPECT_EQ(events->back().arg, expectedFrame(previous));
    }
    EXPECT_EQ(frameId(c.front().arg), 1);
}

TEST(FakeKinectServer, PeriodSetsTheRate) {
    struct Case {
        int period;
        std::string name;
    } cases[] = {{20, "rate_20"}, {100, "rate_100"}};
    const int routerPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    WampTestClient central(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(central.ok());
    std::vector<std::unique_ptr<Process>> devices;
    for (const Case& c : cases) {
        ASSERT_TRUE(central.subscribe(c.name));
        devices.push_back(startDevicePumping(central, routerPort, vyr::test::freePort(),
                                             {"-n", c.name, "-t", std::to_string(c.period)}));
    }
    central.pumpFor(500ms);
    for (const Case& c : cases) central.events[c.name].clear();
    central.pumpFor(3000ms);
    // A busy machine delays each tick by what the loop waited for a processor, in both
    // devices alike: the difference of their intervals is the difference of their periods.
    std::vector<double> perFrame;
    for (const Case& c : cases) {
        const auto& e = central.events[c.name];
        ASSERT_GE(e.size(), 2u) << c.name;
        const double ms = std::chrono::duration<double, std::milli>(e.back().at - e.front().at).count();
        perFrame.push_back(ms / static_cast<double>(frameId(e.back().arg) - frameId(e.front().arg)));
        EXPECT_GT(perFrame.back(), c.period * 0.7) << c.name;
        RecordProperty(c.name + "_interval_ms", static_cast<int>(perFrame.back()));
    }
    EXPECT_GT(perFrame[1] - perFrame[0], (cases[1].period - cases[0].period) * 0.5)
        << perFrame[0] << " and " << perFrame[1] << " ms";
}

TEST(FakeKinectServer, AutobahnSubscribersDecodeTheFrames) {
    if (!vyr::test::haveNodeModules()) GTEST_SKIP() << "npm ci has not run in tests/js";
    const int routerPort = vyr::test::freePort(), localPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    auto device = startDevice(routerPort, localPort);
    struct Case {
        std::string url, realm;
    } cases[] = {{routerUrl(routerPort), "vyr"}, {routerUrl(localPort), "kinect_frame_0.realm"}};
    for (const Case& c : cases) {
        Process js("node", {vyr::test::nodeScript("kinect_subscriber.js"), c.url, c.realm, kTopic, "json", "", "5"});
        ASSERT_EQ(js.waitExit(30000ms), 0) << js.output();
        js.waitForStdoutLines(6);  // "subscribed" and five frames, read to the end
        int frames = 0;
        // [id,[[1,[[1,0,[0,0,0,1,x,0,0],2],...]]]]: frames of the first ten seconds hold body 1 only.
        const std::regex shape(R"(^\{"frame":\[(\d+),\[\[1,\[\[1,0,\[0,0,0,1,([-0-9.e]+),0,0\],2\],)");
        for (const std::string& line : js.stdoutLines()) {
            std::smatch m;
            if (line == "subscribed") continue;
            ASSERT_TRUE(std::regex_search(line, m, shape)) << line;
            const int id = std::stoi(m[1]);
            const float x = static_cast<float>(std::sin(id * 20.0 * 3.14) + 1);
            EXPECT_EQ(static_cast<float>(std::stod(m[2])), x) << line;
            EXPECT_EQ(countOf(line, "[1,"), 33) << "32 joints of body 1, and the body itself";
            ++frames;
        }
        EXPECT_EQ(frames, 5) << c.url;
    }
}

// A standard caller that checks every message it receives stays connected to the device's
// router through a meta call that fails.
TEST(FakeKinectServer, MetaCallErrorsSuitAutobahnPython) {
    const int routerPort = vyr::test::freePort(), localPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    auto device = startDevice(routerPort, localPort);
    auto py = vyr::test::startPythonCaller(routerUrl(localPort), "kinect_frame_0.realm",
                                           vyr::test::Json::array({{{"procedure", "wamp.registration.get"}},
                                                                   {{"procedure", "wamp.session.count"}}}));
    ASSERT_EQ(py->waitExit(60000ms), 0) << py->output();
    EXPECT_TRUE(vyr::test::waitForJson(*py, {{"kind", "call_error"},
                                             {"error", "wamp.error.invalid_argument"},
                                             {"args",
                                              {"IncomingMessage::fillArgsNS : wrong number of arguments. 0 in "
                                               "message, 1 in tuple"}}}))
        << py->output();
    EXPECT_TRUE(vyr::test::waitForJson(*py, {{"kind", "result"}, {"procedure", "wamp.session.count"}, {"args", {1}}}))
        << py->output();
}

TEST(FakeKinectServer, DevicesDiscoverEachOther) {
    const int routerPort = vyr::test::freePort();
    const int portA = vyr::test::freePort(), portB = vyr::test::freePort();
    auto router = startRouter(routerPort);
    WampTestClient observer(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(observer.ok());
    ASSERT_TRUE(observer.subscribe("vyr.ping"));
    auto a = startDevicePumping(observer, routerPort, portA, {"-n", "dev_a", "-l", "lab one"});
    auto b = startDevicePumping(observer, routerPort, portB, {"-n", "dev_b"});
    // What queued while the devices started arrives at once: time only what follows.
    observer.pumpFor(300ms);
    observer.events["vyr.ping"].clear();

    // Heartbeats of both devices, about one a second each.
    std::map<int64_t, std::vector<std::chrono::steady_clock::time_point>> beats;
    auto collect = [&] {
        beats.clear();
        for (const auto& e : observer.events["vyr.ping"]) {
            int64_t id = 0;
            vyr::wamp::readInt64(e.arg.data(), e.arg.size(), id);
            beats[id].push_back(e.at);
        }
        return beats.size() >= 2 && beats.begin()->second.size() >= 4 && beats.rbegin()->second.size() >= 4;
    };
    ASSERT_TRUE(observer.pumpUntil(collect, 30000ms)) << a->output() << b->output();
    ASSERT_EQ(beats.size(), 2u) << a->output() << b->output();
    for (const auto& [id, at] : beats) {
        const double seconds = std::chrono::duration<double>(at.back() - at.front()).count() / (at.size() - 1);
        EXPECT_GT(seconds, 0.6) << "one heartbeat a second";
        EXPECT_LT(seconds, 2.0) << "one heartbeat a second";
    }

    // Each id answers with its device's record.
    std::map<std::string, vyr::VyrPeerInfo> records;
    std::map<std::string, int64_t> idOf;
    for (const auto& [id, n] : beats) {
        bool done = false;
        vyr::wamp::RPC<vyr::VyrPeerInfo> rpc("vyr.peerinfo." + std::to_string(id));
        rpc.onResult = [&, id = id](const vyr::wamp::RpcResult<vyr::VyrPeerInfo>& r) {
            EXPECT_FALSE(r.isError) << r.error;
            records[r.value.name] = r.value;
            idOf[r.value.name] = id;
            done = true;
        };
        observer.wamp().caller.call(rpc);
        ASSERT_TRUE(observer.pumpUntil([&] { return done; }, 30000ms)) << a->output() << b->output();
    }
    struct Expected {
        std::string name, location;
        int port;
    } expected[] = {{"dev_a", "lab one", portA}, {"dev_b", "", portB}};
    for (const Expected& e : expected) {
        ASSERT_EQ(records.count(e.name), 1u) << e.name;
        const vyr::VyrPeerInfo& r = records[e.name];
        EXPECT_EQ(r.tag, 2);
        EXPECT_EQ(r.note, "");
        EXPECT_EQ(r.location, e.location);
        EXPECT_EQ(r.url, "ws://127.0.0.1:" + std::to_string(e.port) + "/ws");
        EXPECT_EQ(r.realm, e.name + ".realm");
        EXPECT_FALSE(r.flag);
    }

    // Each device has the other in its peer table.
    EXPECT_TRUE(a->waitForOutput("dev_a : new peer 'dev_b' id='" + std::to_string(idOf["dev_b"]) + "'"))
        << a->output();
    EXPECT_TRUE(b->waitForOutput("dev_b : new peer 'dev_a' id='" + std::to_string(idOf["dev_a"]) + "'"))
        << b->output();
    EXPECT_EQ(countOf(a->output(), "new peer"), 1);
}

TEST(FakeKinectServer, HeartbeatsFromOthersAndVerbosity) {
    struct Case {
        std::string flag;
        bool debug;
    } cases[] = {{"", false}, {"-v", true}, {"-vv", true}, {"-vvv", false}};
    const int routerPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    std::vector<std::unique_ptr<Process>> devices;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> extra = {"-n", "verbose_" + std::to_string(i)};
        if (!cases[i].flag.empty()) extra.push_back(cases[i].flag);
        devices.push_back(startDevice(routerPort, vyr::test::freePort(), extra));
    }
    WampTestClient pinger(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(pinger.ok());
    // A device's first heartbeat follows its SUBSCRIBE to "vyr.ping" on the same connection.
    ASSERT_TRUE(pinger.subscribe("vyr.ping"));
    auto senders = [&] {
        std::set<std::vector<uint8_t>> ids;
        for (const auto& e : pinger.events["vyr.ping"]) ids.insert(e.arg);
        return ids.size();
    };
    ASSERT_TRUE(pinger.pumpUntil([&] { return senders() == std::size(cases); }, 30000ms));

    // A stranger's heartbeat twice (one CALL, which fails), then heartbeats that do not fit.
    auto& publisher = pinger.wamp().publisher;
    publisher.publish<int64_t>("vyr.ping", 12345);
    publisher.publish<int64_t>("vyr.ping", 12345);
    publisher.publish<std::string>("vyr.ping", "not an id");
    publisher.publish<int64_t>("vyr.ping", -1);
    publisher.publish<int64_t>("vyr.ping", static_cast<int64_t>(vyr::wamp::Id::kMax) + 1);
    vyr::wamp::Message two = vyr::wamp::Message::makePublish(vyr::wamp::Id::Random(), "vyr.ping");
    two.addArgument(int64_t(1));
    two.addArgument(int64_t(2));
    pinger.wamp().session.send(two);
    pinger.wamp().session.send(vyr::wamp::Message::makePublish(vyr::wamp::Id::Random(), "vyr.ping"));
    pinger.pumpFor(1000ms);

    WampTestClient check(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(check.subscribe("verbose_0"));
    EXPECT_TRUE(check.pumpUntil([&] { return check.events["verbose_0"].size() >= 3; }, 30000ms))
        << "still publishing after the odd heartbeats";

    for (size_t i = 0; i < std::size(cases); ++i) {
        Process& d = *devices[i];
        EXPECT_TRUE(d.running()) << d.output();
        EXPECT_TRUE(waitCount(d, "error fetching peer info : 'wamp.error.no_such_procedure'", 1)) << d.output();
        EXPECT_EQ(countOf(d.output(), "error fetching peer info"), 1) << "one CALL per unknown id";
        EXPECT_EQ(d.output().find(": heartbeat from 12345") != std::string::npos, cases[i].debug)
            << cases[i].flag << "\n" << d.output();
    }
}

// A client of the central router announces ids by the thousand and the device's CALL for
// each fails: the device writes a few error lines a second and counts the rest, and tells
// the count once its second is over, with no later line of its kind, or when it ends on a
// signal before that. A last id, whose CALL succeeds, shows when every error has come.
TEST(FakeKinectServer, PeerInfoErrorsAreCountedAndTold) {
    const std::string kLine = "error fetching peer info : 'wamp.error.no_such_procedure'";
    const int64_t marker = 4000000;
    struct Case {
        const char* name;
        int ids;
        int signal;  // 0: the device goes on
    } cases[] = {{"silence after the flood", 20000, 0}, {"SIGINT", 300, SIGINT}, {"SIGHUP", 300, SIGHUP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int routerPort = vyr::test::freePort();
        auto router = startRouter(routerPort);
        WampTestClient pinger(routerUrl(routerPort), "vyr");
        ASSERT_TRUE(pinger.ok());
        int registered = 0;
        pinger.wamp().callee.registerProcedure("vyr.peerinfo." + std::to_string(marker),
                                               std::function<vyr::VyrPeerInfo()>([] {
                                                   vyr::VyrPeerInfo info;
                                                   info.tag = 2;
                                                   info.name = "marker";
                                                   return info;
                                               }),
                                               [&](vyr::wamp::Id, std::string error) { registered = error.empty() ? 1 : 2; });
        ASSERT_TRUE(pinger.pumpUntil([&] { return registered != 0; }) && registered == 1);
        ASSERT_TRUE(pinger.subscribe("vyr.ping"));
        auto device = startDevicePumping(pinger, routerPort, vyr::test::freePort());
        // Its first heartbeat follows its SUBSCRIBE to "vyr.ping".
        ASSERT_TRUE(pinger.pumpUntil([&] { return !pinger.events["vyr.ping"].empty(); })) << device->output();

        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < c.ids; ++i) pinger.wamp().publisher.publish<int64_t>("vyr.ping", 5000000 + i);
        pinger.wamp().publisher.publish<int64_t>("vyr.ping", marker);
        ASSERT_TRUE(pinger.pumpUntil(
            [&] { return device->output().find("new peer 'marker'") != std::string::npos; }, 120000ms))
            << device->output().substr(0, 20000);
        if (c.signal) {
            device->signal(c.signal);
            EXPECT_EQ(device->waitExit(30000ms), 0) << device->output().substr(0, 20000);
        } else {
            EXPECT_TRUE(pinger.pumpUntil([&] { return vyr::test::told(device->output(), kLine) >= c.ids; }))
                << device->output().substr(0, 20000);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string out = device->output();
        EXPECT_EQ(vyr::test::told(out, kLine), c.ids) << out.substr(0, 20000);
        EXPECT_LE(countOf(out, "[E] " + kLine), static_cast<int>(5 * (seconds + 2))) << seconds << " s";
        if (c.signal) {
            // Ended within the second of the first line: the count came at the end.
            const auto first = vyr::test::logTimes(out, kLine), ended = vyr::test::logTimes(out, "main loop closed.");
            ASSERT_FALSE(first.empty() || ended.empty()) << out;
            std::printf("%s: ended %.3f s after the first error line\n", c.name, ended.back() - first.front());
            if (ended.back() - first.front() < 0.9) {
                EXPECT_NE(out.find("more lines like \"" + kLine, out.rfind("main loop closed.")), std::string::npos)
                    << out;
            }
        } else {
            // Nothing more of its kind comes.
            pinger.pumpFor(1500ms);
            out = device->output();
            EXPECT_EQ(vyr::test::told(out, kLine), c.ids) << out.substr(0, 20000);
        }
    }
}

TEST(FakeKinectServer, ReconnectsWithoutLeaking) {
    const int routerPort = vyr::test::freePort(), localPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    auto device = startDevice(routerPort, localPort);
    int fdsAfterFirst = 0;
    long rssAfterFirst = 0;
    std::set<uint64_t> sessions;
    const int cycles = 10;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        router.reset();  // kills the central router
        ASSERT_TRUE(waitCount(*device, "main loop closed.", cycle, 30000ms)) << device->output();
        router = startRouter(routerPort);
        ASSERT_TRUE(waitCount(*device, "running...", cycle + 1, 30000ms)) << device->output();

        // Frames flow again through both routers, and the local port is served again.
        WampTestClient central(routerUrl(routerPort), "vyr");
        WampTestClient local(routerUrl(localPort), "kinect_frame_0.realm");
        ASSERT_TRUE(central.subscribe(kTopic) && local.subscribe(kTopic)) << device->output();
        ASSERT_TRUE(central.subscribe("vyr.ping"));
        vyr::test::pumpAllUntil({&central, &local}, [&] {
            return !central.events[kTopic].empty() && !local.events[kTopic].empty() && !central.events["vyr.ping"].empty();
        });
        EXPECT_FALSE(central.events[kTopic].empty()) << cycle;
        EXPECT_FALSE(local.events[kTopic].empty()) << cycle;
        for (const auto& e : central.events["vyr.ping"]) {
            int64_t id = 0;
            vyr::wamp::readInt64(e.arg.data(), e.arg.size(), id);
            sessions.insert(static_cast<uint64_t>(id));
        }
        if (cycle == 2) {
            fdsAfterFirst = vyr::test::descriptorCount(device->pid());
            rssAfterFirst = rssKb(device->pid());
        }
    }
    EXPECT_EQ(countOf(device->output(), "device bound on port '" + std::to_string(localPort) + "' at ip '127.0.0.1'"),
              cycles + 1);
    EXPECT_GE(sessions.size(), static_cast<size_t>(cycles - 1)) << "a new session each cycle";
    const int fds = vyr::test::descriptorCount(device->pid());
    const long rss = rssKb(device->pid());
    EXPECT_LE(fds, fdsAfterFirst + 2) << "file descriptors leak across cycles";
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed memory in quarantine
    EXPECT_LT(rss - rssAfterFirst, 16 * 1024) << "memory grows across cycles: " << rssAfterFirst << " kB -> " << rss;
#endif
    RecordProperty("fds", fds);
    RecordProperty("rss_growth_kb", static_cast<int>(rss - rssAfterFirst));
}

// One local client writes tens of thousands of REGISTERs to the device's own router at
// once: every one is answered, and the device keeps its central session (a router busy
// for over 22 s would lose it) and publishes every frame there, also after the flood.
TEST(FakeKinectServer, RegistrationFloodLeavesTheFramesFlowing) {
    CentralAndDevice setup;
    ASSERT_TRUE(setup.subscribed);
    auto& central = setup.central;
    const auto& device = setup.device;

    using vyr::wamp::Message;
    const auto frame = [](const Message& m) {
        const vyr::wamp::Buffer b = m.serialize();
        return std::vector<uint8_t>(b.data, b.data + b.size);
    };
    vyr::test::RawWsClient flood;
    flood.connect(setup.localPort);
    flood.sendFrame(2, true, frame(Message::makeHello("kinect_frame_0.realm", "", {})));
    ASSERT_TRUE(central.pumpUntil([&] { flood.poll(); return flood.messageCount() > 0; })) << device->output();
#if defined(__SANITIZE_ADDRESS__)
    const size_t registers = 20000;  // each message costs many times more: keep the pass well under 22 s
#else
    const size_t registers = 80000;  // about 2.6 MB
#endif
    for (size_t i = 1; i <= registers; ++i)
        flood.sendFrame(2, true, frame(Message::makeRegister(i, "flood.procedure." + std::to_string(i))));

    auto& frames = central.events[kTopic];
    frames.clear();
    const auto floodSent = std::chrono::steady_clock::now();
    // The router's pings reach the flooding connection too: count messages, not frames.
    ASSERT_TRUE(central.pumpUntil(
        [&] {
            flood.poll();
            return flood.messageCount() > registers || flood.closed();
        },
        180000ms))
        << flood.messageCount() << " replies\n" << device->output();
    const auto floodAnswered = std::chrono::steady_clock::now();
    // A reply too many would come now.
    central.pumpUntil([&] { flood.poll(); return false; }, 2000ms);

    const auto replies = flood.messages();
    ASSERT_EQ(replies.size(), registers + 1) << flood.count(9) << " pings\n" << device->output();
    size_t registered = 0;
    for (const auto& bytes : replies) registered += Message::parse(bytes.data(), bytes.size()).type == vyr::wamp::REGISTERED;
    EXPECT_EQ(registered, registers);

    EXPECT_EQ(countOf(device->output(), "running..."), 1) << device->output();
    EXPECT_EQ(countOf(device->output(), "main loop closed."), 0) << device->output();
    ASSERT_FALSE(frames.empty());
    EXPECT_GT(frames.back().at, floodAnswered);
    for (size_t i = 1; i < frames.size(); ++i) ASSERT_EQ(frameId(frames[i].arg), frameId(frames[i - 1].arg) + 1);
    // For the record, not judged: the longest wait for a frame from the start of the flood on.
    auto last = floodSent;
    double longestGapMs = 0;
    for (const auto& f : frames) {
        longestGapMs = std::max(longestGapMs, std::chrono::duration<double, std::milli>(f.at - last).count());
        last = f.at;
    }
    RecordProperty("flood_answered_ms",
                   static_cast<int>(std::chrono::duration<double, std::milli>(floodAnswered - floodSent).count()));
    RecordProperty("longest_frame_gap_ms", static_cast<int>(longestGapMs));
}

// A central router that accepts and closes, or never answers the upgrade, is tried again
// within seconds; once a real router takes the port, the device joins it.
TEST(FakeKinectServer, MisbehavingRouterIsTriedAgain) {
    using vyr::test::BadListener;
    struct Case {
        const char* name;
        BadListener::Mode mode;
        int attempts;  // a close at once ends in one of several ways: see several
    } cases[] = {
        {"accepts and closes", BadListener::close_at_once, 5},
        {"never answers", BadListener::keep_silent, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = std::make_unique<BadListener>(c.mode);
        const int routerPort = listener->port;
        auto device = startDevice(routerPort, vyr::test::freePort(), {}, false);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (listener->accepted() < c.attempts && std::chrono::steady_clock::now() < deadline) {
            listener->step();
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(listener->accepted(), c.attempts) << device->output();
        EXPECT_EQ(countOf(device->output(), "running..."), 0);
        EXPECT_EQ(device->stderrText(), "") << "libwebsockets' own lines go to the transport logger";

        listener.reset();
        auto router = startRouter(routerPort);
        WampTestClient central(routerUrl(routerPort), "vyr");
        ASSERT_TRUE(central.subscribe(kTopic));
        EXPECT_TRUE(central.pumpUntil([&] { return !central.events[kTopic].empty(); }, 30000ms)) << device->output();
    }
}

// A central router that upgrades the connection but never answers HELLO: the join ends
// after the connection step limit, and the next cycle tries again until a router answers.
TEST(FakeKinectServer, UnansweredJoinIsTriedAgain) {
    const int routerPort = vyr::test::freePort();
    auto silent = vyr::test::startAuthRouter(routerPort, {"--ignore-hello"});
    // A frame a second: the router prints each PUBLISH that it gets.
    auto device = startDevice(routerPort, vyr::test::freePort(), {"-t", "1000"});
    ASSERT_TRUE(vyr::test::waitForJson(*silent, {{"kind", "hello"}, {"conn", 2}}, 60000ms))
        << silent->output() << device->output();
    EXPECT_TRUE(vyr::test::waitForJson(*silent, {{"kind", "closed"}, {"conn", 1}}, 30000ms)) << silent->output();
    EXPECT_TRUE(device->waitForOutput("vyr device: no answer to the join within 5 s, connecting again"))
        << device->output();
    EXPECT_EQ(countOf(device->output(), "main loop closed."), 1) << device->output();
    EXPECT_TRUE(device->running()) << device->output();

    silent.reset();
    auto router = startRouter(routerPort);
    WampTestClient central(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(central.subscribe(kTopic));
    EXPECT_TRUE(central.pumpUntil([&] { return !central.events[kTopic].empty(); }, 30000ms)) << device->output();
}

// A central router paused long enough for the device to hang up (no answer to its pings
// for about 22 s), and then resumed, is joined again.
TEST(FakeKinectServer, PausedRouterIsRejoined) {
    const int routerPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    auto device = startDevice(routerPort, vyr::test::freePort());
    router->signal(SIGSTOP);
    ASSERT_TRUE(waitCount(*device, "main loop closed.", 1, 60000ms)) << device->output();
    // The attempts on the paused router end too.
    ASSERT_TRUE(device->waitForOutput("ws connection error", 30000ms)) << device->output();
    router->signal(SIGCONT);
    ASSERT_TRUE(waitCount(*device, "running...", 2, 30000ms)) << device->output();
    WampTestClient central(routerUrl(routerPort), "vyr");
    ASSERT_TRUE(central.subscribe(kTopic));
    EXPECT_TRUE(central.pumpUntil([&] { return !central.events[kTopic].empty(); }, 30000ms)) << device->output();
}

// A central router that reads nothing more from the device while it goes on sending an
// EVENT every 300 ms, smaller or larger than one read, is a lost link: the device hangs up
// once its pings have gone unanswered for about 22 s, and joins again. The cases run side
// by side.
TEST(FakeKinectServer, DeafRouterIsALostLink) {
    struct Case {
        size_t eventBytes;  // added to each EVENT
        std::unique_ptr<Process> router{}, device{};
        std::chrono::steady_clock::time_point deaf{};
        double lost = -1;  // seconds from deaf to the router's close
    } cases[] = {{10}, {20000}};
    vyr::test::ProcessOptions commands;
    commands.pipeStdin = true;
    for (Case& c : cases) {
        const int routerPort = vyr::test::freePort();
        c.router = vyr::test::startAuthRouter(routerPort, {}, commands);
        c.device = startDevice(routerPort, vyr::test::freePort(), {"-t", "100"});
    }
    const Json event = Json::array({36, 1, 2, Json::object(), Json::array({1})});
    for (Case& c : cases) {
        ASSERT_TRUE(vyr::test::waitForJson(*c.router, {{"kind", "welcome"}, {"conn", 1}}, 30000ms))
            << c.router->output() << c.device->output();
        c.router->writeStdin(
            Json({{"op", "deaf"}, {"conn", 1}, {"msg", event}, {"every", 300}, {"bytes", c.eventBytes}}).dump() + "\n");
        ASSERT_TRUE(vyr::test::waitForJson(*c.router, {{"kind", "deaf"}, {"conn", 1}}, 30000ms)) << c.router->output();
        c.deaf = std::chrono::steady_clock::now();
    }
    for (const auto end = std::chrono::steady_clock::now() + 70s; std::chrono::steady_clock::now() < end;) {
        bool waiting = false;
        for (Case& c : cases) {
            if (c.lost < 0 && vyr::test::waitForJson(*c.router, {{"kind", "closed"}, {"conn", 1}}, 0ms))
                c.lost = std::chrono::duration<double>(std::chrono::steady_clock::now() - c.deaf).count();
            waiting = waiting || c.lost < 0;
        }
        if (!waiting) break;
        std::this_thread::sleep_for(50ms);
    }
    for (Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.eventBytes) + " B");
        std::printf("EVENTs of %zu B: deaf router hung up after %.1f s\n", c.eventBytes, c.lost);
        ASSERT_GE(c.lost, 0) << "not in 70 s\n" << c.router->output() << c.device->output();
        EXPECT_LT(c.lost, 30.0);
        EXPECT_GT(c.lost, 15.0);
        EXPECT_TRUE(vyr::test::waitForJson(*c.router, {{"kind", "welcome"}, {"conn", 2}}, 30000ms))
            << c.router->output() << c.device->output();
        EXPECT_TRUE(c.device->running()) << c.device->output();
    }
}

TEST(FakeKinectServer, SignalsEndWithStatus0) {
    for (int sig : {SIGINT, SIGHUP}) {
        const int routerPort = vyr::test::freePort();
        auto router = startRouter(routerPort);
        auto device = startDevice(routerPort, vyr::test::freePort());
        device->signal(sig);
        EXPECT_EQ(device->waitExit(30000ms), 0) << sig << device->output();
        EXPECT_TRUE(device->waitForOutput("main loop closed."));
    }
}

// After an ABORT the device waits for Enter; the end of its input, SIGINT and SIGHUP end
// the wait too.
TEST(FakeKinectServer, AbortAtJoinEndsWithStatus1) {
    struct Case {
        const char* name;
        std::function<void(Process&)> answer;
    } cases[] = {
        {"Enter", [](Process& p) { p.writeStdin("\n"); }},
        {"end of input", [](Process& p) { p.closeStdin(); }},
        {"SIGINT", [](Process& p) { p.signal(SIGINT); }},
        {"SIGHUP", [](Process& p) { p.signal(SIGHUP); }},
    };
    const int routerPort = vyr::test::freePort();
    auto router = startRouter(routerPort);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vyr::test::ProcessOptions options;
        options.pipeStdin = true;
        Process device(vyr::test::program("fake_kinect_server"), deviceArgs(routerPort, vyr::test::freePort(), "nosuch"), options);
        ASSERT_TRUE(device.waitForOutput("Exiting (press enter to quit).", 30000ms)) << device.output();
        EXPECT_TRUE(device.waitForOutput("vyr device: connection error 'wamp.error.no_such_realm'")) << device.output();
        EXPECT_TRUE(device.running());
        c.answer(device);
        EXPECT_EQ(device.waitExit(30000ms), 1) << device.output();
    }
}

TEST(FakeKinectServer, StartUpErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{"-s", "ws://127.0.0.1:1/ws"}, 1, "invalid server endpoint, @ not found"},
        {{"-s", ""}, 1, "invalid server endpoint, @ not found"},
        {{"-u", "x"}, 1, "USAGE"},
        {{"--port", "abc"}, 1, "USAGE"},
        {{"-t"}, 1, "USAGE"},
        {{"-p", "70000"}, 1, "does not meet constraint: a port from 1 to 65535"},
        {{"-n", "wamp.kinect"}, 1, "does not meet constraint: a name that does not begin with \"wamp\""},
        {{"--help"}, 0, "time between publications - ms (default 20)"},
        {{"--help"}, 0, "-p <int>,  --port <int>"},
        {{"--help"}, 0, "-n <string>,  --name <string>"},
        {{"--version"}, 0, "none"},
    };
    for (const Case& c : cases) {
        Process p(vyr::test::program("fake_kinect_server"), c.args);
        EXPECT_EQ(p.waitExit(30000ms), c.status) << c.args[0] << "\n" << p.output();
        EXPECT_TRUE(p.waitForOutput(c.text)) << p.output();
        if (c.text.rfind("invalid", 0) == 0) {
            EXPECT_NE(p.output().find("starting device 'kinect_frame_0'"), std::string::npos) << p.output();
            EXPECT_EQ(p.output().find("device bound"), std::string::npos) << "no network activity";
        }
    }
}

TEST(FakeKinectServer, LocalPortTakenIsReported) {
    const int localPort = vyr::test::freePort();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(localPort));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 4), 0);

    auto device = startDevice(vyr::test::freePort(), localPort, {}, false);
    auto status = device->waitExit(30000ms);
    ::close(fd);
    ASSERT_TRUE(status.has_value()) << "still running: " << device->output();
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(device->waitForOutput("cannot listen on port " + std::to_string(localPort))) << device->output();
}

TEST(FakeKinectServer, JoinsWithUserAndPassword) {
    if (!vyr::test::haveNodeModules()) GTEST_SKIP() << "npm ci has not run in tests/js";
    using vyr::test::Json;
    struct Case {
        std::vector<std::string> routerArgs, deviceArgs;
        Json authmethods;
        bool joins;
    } cases[] = {
        {{"--method", "none"}, {"--user", "kinect"}, Json(), true},  // no method offered
        {{"--method", "wampcra", "--secret", "s3"}, {"--user", "kinect", "--password", "s3"}, Json{"wampcra"}, true},
        {{"--method", "wampcra", "--secret", "s3"}, {"--user", "kinect", "--password", "bad"}, Json{"wampcra"}, false},
    };
    for (const Case& c : cases) {
        const int routerPort = vyr::test::freePort();
        std::vector<std::string> routerArgs = c.routerArgs;
        routerArgs.insert(routerArgs.end(), {"--realm", "vyr"});
        auto router = vyr::test::startAuthRouter(routerPort, routerArgs);
        auto device = startDevice(routerPort, vyr::test::freePort(), c.deviceArgs, false);
        auto hello = vyr::test::waitForJson(*router, {{"kind", "hello"}}, 30000ms);
        ASSERT_TRUE(hello) << router->output() << device->output();
        EXPECT_EQ((*hello)["authid"], "kinect");
        EXPECT_EQ((*hello)["authmethods"], c.authmethods) << hello->dump();
        if (c.joins) {
            EXPECT_TRUE(vyr::test::waitForJson(*router, {{"kind", "welcome"}}, 30000ms)) << router->output();
            EXPECT_TRUE(device->running());
        } else {
            EXPECT_EQ(device->waitExit(30000ms), 1) << device->output();
            EXPECT_TRUE(device->waitForOutput("vyr device: connection error 'wamp.error.not_authorized'"))
                << device->output();
        }
    }
}
