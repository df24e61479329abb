// azure_kinect_server and kinect2_server as processes: scripted sensors publishing through
// the test router and their own routers, the options, and the runs without a sensor.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "central_router.h"
#include "support/ports.h"
#include "support/process.h"
#include "wamp/msgpack.h"
#include "wamp_test_client.h"

using namespace std::chrono_literals;
using vyr::test::program;
using vyr::test::Process;
using vyr::test::routerUrl;
using vyr::test::startRouter;
using vyr::test::TempDir;
using vyr::test::WampTestClient;

namespace {

// Runs the two server programs as child processes and checks what comes out: MessagePack frames on
// a central router and on the server's own, text on standard output, and a trace file of SDK
// calls. Scripted runs go through publish(), which starts the router, the subscribers and the
// server and returns the collected events with the processes still running. The ScriptedBodies
// tests compare those events with bytes built by frameBytes(), stop the server with SIGINT and
// then read the trace. Runs that end for want of a sensor start the process directly, without a
// router.
const std::string kTopic = "kinect_frame_0";
const std::string kAbort = "couldn't create kinect publisher, aborting ... \npress a key to continue...\n";

// Starts a server against the router while `central` keeps being serviced, until it runs.
std::unique_ptr<Process> startServer(WampTestClient& central, const std::string& name, int routerPort, int localPort,
                                     std::vector<std::string> extra, const vyr::test::ProcessOptions& options) {
    std::vector<std::string> args = {"-s", "vyr@" + routerUrl(routerPort), "-p", std::to_string(localPort),
                                     "--local_ip", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(program(name), args, options);
    vyr::test::waitRunning(central, *p);
    return p;
}

// A server with a scripted sensor against the test router, and the frames that a subscriber
// on each router received in two seconds, and until each has more than ten (more than five
// of the reference). With `reference` options, a
// fake_kinect_server with them publishes beside it on the central router, under the name
// and topic "reference".
struct Published {
    // Members are destroyed in reverse order of declaration, so the router goes last of the three,
    // after the servers that connect to it.
    std::unique_ptr<Process> router, server, referenceServer;
    std::vector<WampTestClient::Event> central, local, reference;
    std::chrono::steady_clock::time_point since;  // both subscribers stand
};

// The checks in here are EXPECT_ because gtest's ASSERT_ macros need a function that returns void.
// A failed setup is recorded and the run goes on, so callers assert the number of events before
// they index them.
Published publish(const std::string& name, const std::vector<std::string>& extra,
                  const vyr::test::ProcessOptions& options, std::vector<std::string> reference = {}) {
    Published p;
    const int routerPort = vyr::test::freePort(), localPort = vyr::test::freePort();
    p.router = startRouter(routerPort);
    WampTestClient central(routerUrl(routerPort), "vyr");
    // Subscribing before any server starts is what lets this client see the very first frame, tick
    // 0 of a script.
    EXPECT_TRUE(central.ok() && central.subscribe(kTopic));
    if (!reference.empty()) {
        EXPECT_TRUE(central.subscribe("reference"));
        // Appended only to a list that already has options, so reference.empty() still tells the
        // two modes apart in the wait below. The separate name keeps these frames out of kTopic.
        reference.insert(reference.end(), {"-n", "reference"});
        p.referenceServer = startServer(central, "fake_kinect_server", routerPort, vyr::test::freePort(), reference, {});
    }
    p.server = startServer(central, name, routerPort, localPort, extra, options);
    // The server's own router is there once the server runs, so this client cannot connect earlier
    // and may miss the first frames.
    WampTestClient local(routerUrl(localPort), "kinect_frame_0.realm");
    EXPECT_TRUE(local.ok() && local.subscribe(kTopic)) << p.server->output();
    p.since = std::chrono::steady_clock::now();
    // Two seconds at the default 20 ms period hold about 100 frames, and at a reference period of
    // 100 ms about 20. The minimum counts matter on a slow machine, where they extend the wait.
    vyr::test::pumpAllUntil({&central, &local}, [&] {
        return std::chrono::steady_clock::now() - p.since >= 2000ms && central.events[kTopic].size() > 10 &&
               local.events[kTopic].size() > 10 && (reference.empty() || central.events["reference"].size() > 5);
    });
    p.central = central.events[kTopic];
    p.local = local.events[kTopic];
    p.reference = central.events["reference"];
    return p;
}

// MessagePack as the Kinect body frame is written, by hand: integers, float32, array headers.
class Bytes {
public:
    std::vector<uint8_t> data;
    void integer(int32_t v) {  // -32..65535
        // Takes the shortest of three forms, high byte first: 7 is 07, 200 is cc c8 and 300 is cd
        // 01 2c. A negative value down to -32 is its own low byte, so -1 is ff.
        if (v > 255)
            data.insert(data.end(), {0xcd, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        else if (v > 127)
            data.insert(data.end(), {0xcc, static_cast<uint8_t>(v)});
        else
            data.push_back(static_cast<uint8_t>(v));
    }
    void header(size_t n) {
        // Up to 15 elements the count shares a byte with the tag, as in 97 for seven. Above that a
        // 16-bit count follows: 32 joints give dc 00 20.
        if (n <= 15)
            data.push_back(static_cast<uint8_t>(0x90 | n));
        else
            data.insert(data.end(), {0xdc, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    void real(float v) {
        uint32_t bits;
        // memcpy takes the bits because reading a float through an integer pointer is undefined.
        // They go out from the top byte down: 1.0f is ca 3f 80 00 00.
        std::memcpy(&bits, &v, 4);
        data.push_back(0xca);
        for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<uint8_t>(bits >> s));
    }
};

struct Joint {
    float orientation[4];  // x, y, z, w
    float position[3];
    int32_t confidence;
};

// The map is walked in ascending key order, which fixes the order of joints in the encoded body. A
// missing joint is simply absent and lowers the joint count.
struct Body {
    int32_t id;
    std::map<int32_t, Joint> joints;  // by joint id
};

// A body whose joints 0..count-1 all hold `joint`, but for those in `without`.
Body uniform(int32_t id, int32_t count, const Joint& joint, std::vector<int32_t> without = {}) {
    Body body{id, {}};
    for (int32_t j = 0; j < count; ++j) body.joints[j] = joint;
    for (int32_t j : without) body.joints.erase(j);
    return body;
}

// Arrays within arrays: a frame is [id, bodies], a body [id, joints], a joint [body id, joint id,
// pose, confidence] and a pose seven floats. Frame 4 without bodies is 92 04 90. Each header has
// to match the number of values written after it, or the rest is read as the wrong fields.
std::vector<uint8_t> frameBytes(int32_t id, const std::vector<Body>& bodies) {
    Bytes b;
    b.header(2);
    b.integer(id);
    b.header(bodies.size());
    for (const Body& body : bodies) {
        b.header(2);
        b.integer(body.id);
        b.header(body.joints.size());
        for (const auto& [jointId, joint] : body.joints) {
            b.header(4);
            b.integer(body.id);
            b.integer(jointId);
            b.header(7);
            for (float v : joint.orientation) b.real(v);
            for (float v : joint.position) b.real(v);
            b.integer(joint.confidence);
        }
    }
    return b.data;
}

int32_t frameId(const std::vector<uint8_t>& frame) {
    int32_t id = -1;
    if (frame.size() < 2 || frame[0] != 0x92) return -1;
    vyr::wamp::readInt32(frame.data() + 1, frame.size() - 1, id);
    return id;
}

std::vector<std::string> lines(const std::string& path) {
    // A file that cannot be opened gives an empty list, not an error, so callers assert a minimum
    // number of lines before indexing.
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(AzureKinectServer, ScriptedBodiesReachBothRouters) {
    TempDir dir;
    const std::string trace = dir.file("trace");
    // Ticks 0 to 3 override the starred default. Positions are millimetres and orientations run w,
    // x, y, z, so tick 0's -500 0 2000 with 0 0 0 2 is expected as -0.5, 0, 2 metres and, scaled
    // to length one, as 0, 0, 1, 0 in x, y, z, w order. Joint 3 has an all-zero orientation, which
    // cannot be normalized, and must be missing. Two devices are declared because the server opens
    // id 1.
    const std::string script = dir.write("camera", "trace " + trace + R"(
        devices 2
        tick *
        body 7
        joints 100 -250 1500   1 0 0 0   2
        joint 3  100 -250 1500   0 0 0 0   2
        tick 0
        body 9
        joints -500 0 2000   0 0 0 2   1
        tick 1
        capture timeout
        tick 2
        result timeout
        tick 3
        enqueue failed
    )");
    // Tick 0: body 9; ticks 1 to 3 publish nothing; then body 7 without its joint 3.
    const std::vector<uint8_t> first = frameBytes(0, {uniform(9, 32, {{0, 0, 1, 0}, {-0.5f, 0, 2}, 1})});
    // The id is the tick number, not a count of published frames, and is the one thing in which
    // these later frames differ.
    auto later = [](int32_t id) {
        return frameBytes(id, {uniform(7, 32, {{0, 0, 0, 1}, {0.1f, -0.25f, 1.5f}, 2}, {3})});
    };

    vyr::test::ProcessOptions options;
    options.env["VYR_K4A_SCRIPT"] = script;
    // None of these values is a default, so each can be recognized in the trace. The model file
    // does not exist, and the tracker is expected to get model_path=null.
    Published p = publish("azure_kinect_server",
                          {"--smoothing", "50", "--id", "1", "--mode", "1", "--gpu_id", "2", "--model_path",
                           dir.file("none.onnx")},
                          options);
    const auto& c = p.central;
    const auto& l = p.local;
    ASSERT_GT(c.size(), 10u) << p.server->output();
    ASSERT_GT(l.size(), 10u) << p.server->output();
    EXPECT_EQ(c[0].arg, first);
    EXPECT_EQ(frameId(c[1].arg), 4) << "ticks 1 to 3 had no frame";
    for (const auto* events : {&c, &l}) {
        // The local subscriber joins after the server runs; it may still see tick 0.
        size_t from = 0;
        if (frameId((*events)[0].arg) == 0) {
            EXPECT_EQ((*events)[0].arg, first);
            from = 1;
            EXPECT_EQ(frameId((*events)[1].arg), 4) << "ticks 1 to 3 had no frame";
        }
        EXPECT_TRUE(events == &l || from == 1) << "the central subscriber sees tick 0";
        // Starting one below the first remaining id lets the first pass succeed, and later passes
        // demand consecutive ids: 3 here, then 4, 5, 6 for the central client. A lost or repeated
        // frame ends the test.
        int32_t previous = frameId((*events)[from].arg) - 1;
        for (size_t i = from; i < events->size(); ++i) {
            const auto& e = (*events)[i];
            EXPECT_EQ(e.argsCount, 1u);
            ASSERT_EQ(frameId(e.arg), previous + 1);
            previous = frameId(e.arg);
            ASSERT_EQ(e.arg, later(previous)) << "frame " << previous;
        }
    }

    p.server->signal(SIGINT);
    // On a timeout waitExit holds no value, which does not equal 0, so a hang fails here like a
    // wrong exit code. The teardown calls are traced on the way out, so the trace is read
    // afterwards.
    EXPECT_EQ(p.server->waitExit(30000ms), 0) << p.server->output();
    EXPECT_EQ(p.server->stdoutText().rfind("Open K4A Device id 1 succeeded!\n-------------------------\n", 0), 0u)
        << p.server->output();

    // The options reached the SDK; every handle went back.
    const std::vector<std::string> calls = lines(trace);
    // Entries 0 to 4 and the last four are read by position, nine in all, so the two ranges cannot
    // overlap.
    ASSERT_GT(calls.size(), 9u);
    EXPECT_EQ(calls[0], "k4a_device_open 1 -> succeeded");
    EXPECT_EQ(calls[3], "k4abt_tracker_create depth_mode=2 color_resolution=0 sensor_orientation=0 processing_mode=1 "
                        "gpu_device_id=2 model_path=null -> succeeded");
    EXPECT_EQ(calls[4], "k4abt_tracker_set_temporal_smoothing 0.5");
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"k4abt_tracker_shutdown", "k4abt_tracker_destroy", "k4a_device_stop_cameras",
                                        "k4a_device_close"}));
    // A timed-out call hands out no handle and is not counted. Tick 3 gets its capture before the
    // enqueue fails, and that capture must be released too.
    EXPECT_EQ(count(calls, "k4a_capture_release"), count(calls, "k4a_device_get_capture timeout=0 -> succeeded"));
    EXPECT_EQ(count(calls, "k4abt_frame_release"), count(calls, "k4abt_tracker_pop_result timeout=0 -> succeeded"));
    for (const std::string& call : calls) EXPECT_EQ(call.find("invalid"), std::string::npos) << call;
}

TEST(AzureKinectServer, DefaultsReachTheSdk) {
    // The default model path is relative here; the server finds it in its working directory.
    const std::string model = "C:/Program Files/Azure Kinect Body Tracking SDK/tools/dnn_model_2_0_op11.onnx";
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/C:/Program Files/Azure Kinect Body Tracking SDK/tools");
    // The file has to exist for its path to reach the tracker; the test above, with a missing
    // model, expects null instead.
    dir.write(model, "weights");
    const std::string trace = dir.file("trace");
    vyr::test::ProcessOptions options;
    options.env["VYR_K4A_SCRIPT"] = dir.write("camera", "trace " + trace + "\ntick *\n");
    options.workDir = dir.path();

    Published p = publish("azure_kinect_server", {}, options, {"-t", "100"});
    const std::vector<std::string> calls = lines(trace);
    ASSERT_GT(calls.size(), 5u);
    EXPECT_EQ(calls[0], "k4a_device_open 0 -> succeeded");
    EXPECT_EQ(calls[3], "k4abt_tracker_create depth_mode=2 color_resolution=0 sensor_orientation=0 processing_mode=0 "
                        "gpu_device_id=0 model_path=\"" + model + "\" -> succeeded");
    EXPECT_EQ(calls[4], "k4abt_tracker_set_temporal_smoothing 0");
    // One frame every 20 ms. A busy machine delays each tick by what the loop waited for a
    // processor, the reference's (every 100 ms) alike: the difference of the intervals is
    // the difference of the periods. What queued while the servers started arrives at once:
    // time only what follows.
    auto interval = [&](const std::vector<WampTestClient::Event>& events) {
        std::vector<WampTestClient::Event> e;
        for (const auto& event : events)
            if (event.at > p.since + 500ms) e.push_back(event);
        if (e.size() < 2) return 0.0;
        const double ms = std::chrono::duration<double, std::milli>(e.back().at - e.front().at).count();
        // Divides by the distance between ids, not by the number of events, so a lost frame does
        // not lengthen the result: ids 30 and 130 over 2000 ms give 20 ms.
        return ms / static_cast<double>(frameId(e.back().arg) - frameId(e.front().arg));
    };
    const double perFrame = interval(p.central), perReference = interval(p.reference);
    ASSERT_GT(perFrame, 0) << p.server->output();
    ASSERT_GT(perReference, 0) << p.referenceServer->output();
    EXPECT_GT(perFrame, 20 * 0.7);
    // The periods differ by 80 ms and more than 40 passes. If load adds 30 ms to both, 50 and 130
    // ms still differ by 80.
    EXPECT_GT(perReference - perFrame, (100 - 20) * 0.5) << perFrame << " ms, reference " << perReference << " ms";
    RecordProperty("frame_interval_ms", static_cast<int>(perFrame));
    RecordProperty("reference_interval_ms", static_cast<int>(perReference));
}

TEST(AzureKinectServer, UsageListsTheDeviceOptionsAfterTheCommonOnes) {
    Process help(program("azure_kinect_server"), {"--help"});
    ASSERT_EQ(help.waitExit(30000ms), 0) << help.output();
    // Each entry under "Where:": its flag line and its description, wrapped lines joined.
    std::vector<std::pair<std::string, std::string>> entries;  // in the order listed
    std::istringstream in(help.stdoutText().substr(help.stdoutText().find("Where:")));
    for (std::string line; std::getline(in, line);) {
        // Three spaces and a dash open an entry; five spaces continue its description. Other
        // lines, such as blank ones, are skipped, and so is a description before the first flag,
        // which has no entry to join.
        if (line.rfind("   -", 0) == 0)
            entries.push_back({line.substr(3), ""});
        else if (line.rfind("     ", 0) == 0 && !entries.empty())
            entries.back().second += (entries.back().second.empty() ? "" : " ") + line.substr(5);
    }
    using Entries = std::vector<std::pair<std::string, std::string>>;
    const Entries expected = {
        {"-n <string>,  --name <string>", "Device Server name"},
        {"--model_path <string>", "the model file name and location used by the tracker"},
        {"--gpu_id <int>", "the GPU device id to run the tracker"},
        {"--mode <int>", "the processing mode to run the tracker (gpu, cpu, cuda, tensorrt, directml)"},
        {"--id <int>", "id of the device"},
        {"-t <int>,  --time <int>", "time between publications - ms (default 20)"},
        {"--smoothing <int>", "smoothing factor between 0 and 100 (default 0)"},
        {"--,  --ignore_rest", "Ignores the rest of the labeled arguments following this flag."},
    };
    // Nineteen entries, of which the comparison covers indexes 9 to 16; the last two are only
    // counted. Checked first because the iterators below must lie inside the list.
    ASSERT_EQ(entries.size(), 10u + 6u + 3u) << help.stdoutText();
    // The ten common options first (the last of them is "name"), then the six of the camera.
    EXPECT_EQ(entries[0].first, "--password <std::string>");
    EXPECT_EQ(Entries(entries.begin() + 9, entries.begin() + 17), expected);
}

TEST(KinectServers, WithoutASensorWaitForAKeyAndEndWith0) {
    enum Input { key, closed, none };
    struct Case {
        std::string name, program, variable, script;
        std::vector<std::string> args;
        Input input;
        std::string out;  // how standard output begins; it ends with the two abort lines
        // Bounds the text between beginning and end. In the tracker cases the beginning has three
        // lines and the abort text two, so 12 of the 17 are checked by number alone.
        int lines;        // on standard output
        std::string err;
    } cases[] = {
        {"azure, key", "azure_kinect_server", "", "", {}, key, "Open K4A Device id 0 failed!\n", 3, ""},
        {"azure, closed input", "azure_kinect_server", "", "", {"--id", "2"}, closed, "Open K4A Device id 2 failed!\n",
         3, ""},
        {"azure, tracker", "azure_kinect_server", "VYR_K4A_SCRIPT", "fail tracker", {}, none,
         "Open K4A Device id 0 succeeded!\n-------------------------\nBody tracker initialization failed!\n",
         1 + 14 + 2, ""},
        // A processing mode the tracker does not know is passed on, and its creation fails.
        {"azure, mode 9", "azure_kinect_server", "VYR_K4A_SCRIPT", "", {"--mode", "9"}, none,
         "Open K4A Device id 0 succeeded!\n-------------------------\nBody tracker initialization failed!\n",
         1 + 14 + 2, ""},
        {"azure, mode -1", "azure_kinect_server", "VYR_K4A_SCRIPT", "", {"--mode", "-1"}, none,
         "Open K4A Device id 0 succeeded!\n-------------------------\nBody tracker initialization failed!\n",
         1 + 14 + 2, ""},
        {"azure, script unreadable", "azure_kinect_server", "VYR_K4A_SCRIPT", "tick x", {}, none,
         "Open K4A Device id 0 failed!\n", 3, "line 1: not a count"},
        {"kinect2, key", "kinect2_server", "", "", {}, key, "KINECT FAILED\n", 3, ""},
        {"kinect2, closed input", "kinect2_server", "", "", {}, closed, "KINECT FAILED\n", 3, ""},
        {"kinect2, reader", "kinect2_server", "VYR_KINECT20_SCRIPT", "fail open_reader", {}, none, "KINECT FAILED\n", 3,
         ""},
        {"kinect2, script unreadable", "kinect2_server", "VYR_KINECT20_SCRIPT", "body 1", {}, none, "KINECT FAILED\n",
         3, "line 1: 'body 1' outside a frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        vyr::test::ProcessOptions options;
        options.pipeStdin = c.input != none;
        if (!c.variable.empty()) options.env[c.variable] = dir.write("script", c.script);
        // No router is started on this port: the server is expected to give up on the sensor
        // before it connects.
        std::vector<std::string> args = {"-s", "vyr@ws://127.0.0.1:" + std::to_string(vyr::test::freePort()) + "/ws",
                                         "-p", std::to_string(vyr::test::freePort())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process p(program(c.program), args, options);
        ASSERT_TRUE(p.waitForOutput("press a key to continue...", 30000ms)) << p.output();
        if (c.input == key) {
            // No value after 500 ms means the process is still waiting, so the exit that follows
            // is due to the key.
            EXPECT_FALSE(p.waitExit(500ms).has_value()) << "waits for a key";
            p.writeStdin("x");
        } else if (c.input == closed) {
            p.closeStdin();
        }
        EXPECT_EQ(p.waitExit(30000ms), 0) << p.output();
        const std::string out = p.stdoutText();
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        // Without this, a shorter output would make the unsigned subtraction below wrap round to a
        // huge position.
        ASSERT_GE(out.size(), kAbort.size()) << out;
        EXPECT_EQ(out.substr(out.size() - kAbort.size()), kAbort) << out;
        EXPECT_EQ(countOf(out, "\n"), c.lines) << out;
        EXPECT_NE(p.stderrText().find(c.err), std::string::npos) << p.stderrText();
        EXPECT_EQ(p.output().find("starting device"), std::string::npos) << "no server connection";
    }
}

TEST(Kinect2Server, ScriptedBodiesReachBothRouters) {
    TempDir dir;
    const std::string trace = dir.file("trace");
    // Here positions are already metres and orientations run x, y, z, w, so 0 0 0 2 is expected as
    // 0, 0, 0, 1. Body 2 is untracked and not published, and joint 3 drops out for its all-zero
    // orientation. The failed acquisition of frame 1 cannot be seen in the frames, since their ids
    // stay 0; the trace shows it.
    const std::string script = dir.write("sensor", "trace " + trace + R"(
        frame *
        body 1
        joints 0.5 -0.25 2   0 0 0 2   2
        joint 3  0.5 -0.25 2   0 0 0 0   2
        joint 24 0.5 -0.25 2   0 0 0 2   1
        body 2 untracked
        body 4
        joints -1 0.75 3   0 1 0 0   1
        frame 1
        acquire failed
    )");
    // Every frame: id 0, body 1 without its joint 3, body 4.
    const std::vector<uint8_t> expected = frameBytes(
        0, {[] {
                // A lambda called on the spot, because joint 24 of this otherwise uniform body has
                // confidence 1, not 2.
                Body b = uniform(1, 25, {{0, 0, 0, 1}, {0.5f, -0.25f, 2}, 2}, {3});
                b.joints[24].confidence = 1;
                return b;
            }(),
            uniform(4, 25, {{0, 1, 0, 0}, {-1, 0.75f, 3}, 1})});

    vyr::test::ProcessOptions options;
    options.env["VYR_KINECT20_SCRIPT"] = script;
    Published p = publish("kinect2_server", {}, options);
    for (const auto* events : {&p.central, &p.local}) {
        ASSERT_GT(events->size(), 10u) << p.server->output();
        for (const auto& e : *events) {
            EXPECT_EQ(e.argsCount, 1u);
            ASSERT_EQ(e.arg, expected);
        }
    }
    p.server->signal(SIGINT);
    EXPECT_EQ(p.server->waitExit(30000ms), 0) << p.server->output();
    EXPECT_EQ(p.server->stdoutText().rfind("KINECT STARTED\n", 0), 0u) << p.server->output();
    // Each frame names its two tracked bodies, in slot order.
    std::vector<std::string> tracking;
    for (const std::string& line : p.server->stdoutLines())
        if (line.rfind("TRACKING USER ", 0) == 0) tracking.push_back(line);
    ASSERT_GT(tracking.size(), 20u);
    for (size_t i = 0; i < tracking.size(); ++i)
        EXPECT_EQ(tracking[i], i % 2 ? "TRACKING USER 4" : "TRACKING USER 1") << i;

    // Every frame and body went back; the sensor was closed.
    const std::vector<std::string> calls = lines(trace);
    ASSERT_GT(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"IBodyFrameReader::Release", "ICoordinateMapper::Release",
                                        "IKinectSensor::Close -> ok", "IKinectSensor::Release"}));
    EXPECT_EQ(count(calls, "IBodyFrame::Release"), count(calls, "IBodyFrameReader::AcquireLatestFrame -> ok"));
    // Three bodies are scripted, the untracked one included, so a refresh of the six slots hands
    // out three to release.
    EXPECT_EQ(count(calls, "IBody::Release"), 3 * count(calls, "IBodyFrame::GetAndRefreshBodyData 6 -> ok"));
    EXPECT_EQ(count(calls, "IBodyFrameReader::AcquireLatestFrame -> failed"), 1);
}
