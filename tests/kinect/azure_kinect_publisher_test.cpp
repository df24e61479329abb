// azure_kinect_server's KinectPublisher on a scripted camera: start-up, ticks and joints.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "azure_kinect_publisher.h"
#include "k4a_script.h"
#include "support/process.h"

using vyd::types::kinect_frame_t;
using vyd::types::kinect_joint_t;

namespace {

// Separator line of the publisher's banners. It ends in a newline, so the texts below can put it
// between paragraphs without adding one.
const std::string kRule = "-------------------------\n";
// Compared whole with the constructor's output, right after the line that the device opened. A
// change of wording in the publisher has to be made here too.
const std::string kTrackerFailed =
    kRule + "Body tracker initialization failed!\n" + kRule + "Make sure the Azure Kinect SDK are installed.\n" +
    "  Azure Kinect SDK v1.4.1\n" + "  Azure Kinect Body Tracking SDK v1.1.1\n" + kRule +
    "Make sure the Kinect is plugged to a USB3 plug or hub.\n" + kRule +
    "If you use a specific processing mode (CUDA, TENSORRT), please copy the specific dlls next to this "
    "executable.\n" +
    "(The specific dlls may be found inside \"C:/Program Files/Azure Kinect Body Tracking SDK/tools/\")\n" + kRule +
    "If the DNN model is not found, copy it next to this executable.\n" + kRule;
// Printed instead of the failure text once the tracker exists, so a start shows one of the two and
// not both.
const std::string kReady =
    kRule + "For better performance, specify Nvidia card for this executable inside the Nvidia Control Panel\n" + kRule;

// The log entry up to its result: the cases append " -> succeeded" or " -> failed". Every field is
// spelled out, so a configuration field that the publisher leaves unset or changes shows up as a
// different line.
const std::string kStart =
    "k4a_device_start_cameras color_format=0 color_resolution=0 depth_mode=2 camera_fps=2 "
    "synchronized_images_only=0 depth_delay_off_color_usec=0 wired_sync_mode=0 "
    "subordinate_delay_off_master_usec=0 disable_streaming_indicator=0";
// Depth mode and color resolution have to be those of kStart, since a calibration holds for the
// mode the cameras run in. trackerLine repeats the same two values, because the tracker is created
// from this calibration.
const std::string kCalibration = "k4a_device_get_calibration depth_mode=2 color_resolution=0";

// The constructor's arguments in their order. The cases fill it by position, so {0.25f, 1, 4, 2,
// ""} means smoothing 0.25, device 1, mode 4, GPU 2 and no model; reordering the fields would
// silently change the cases.
struct Settings {
    float smoothing = 0;
    int id = 0;
    int mode = 0;
    int gpu = 0;
    std::string model;
};

// A publisher on the scripted camera, with what its constructor printed.
struct Started {
    // Held by pointer so that a test can destroy it with reset() at a chosen moment and look at
    // the calls its destructor makes.
    std::unique_ptr<vyd::KinectPublisher> publisher;
    std::string out;
};

// The script has to be loaded first, because the constructor already opens the device. Loading
// also starts a new call log, which is why the tests can compare calls() as a whole for each case.
// A start that fails still returns a publisher, with isOk() false.
Started start(const std::string& script, const Settings& s = {}) {
    vyr::k4a_script::load(script);
    testing::internal::CaptureStdout();
    Started started;
    started.publisher = std::make_unique<vyd::KinectPublisher>(s.smoothing, s.id, s.mode, s.gpu, s.model);
    started.out = testing::internal::GetCapturedStdout();
    return started;
}

// The calls made since `from`.
std::vector<std::string> callsFrom(size_t from) {
    std::vector<std::string> all = vyr::k4a_script::calls();
    // The clamp keeps the iterator inside the log: with 6 calls logged, `from` 4 gives the last
    // two, and 6 or more gives an empty list.
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

// The script counts the handles that are open. Called once the publisher is gone, this finds a
// handle that some path forgot to give back, also after a start that stopped halfway.
void expectNothingLive() {
    const vyr::k4a_script::Live live = vyr::k4a_script::live();
    EXPECT_EQ(live.devices, 0);
    EXPECT_EQ(live.trackers, 0);
    EXPECT_EQ(live.captures, 0);
    EXPECT_EQ(live.frames, 0);
}

// The expected log entry without its result. The model goes in as given, so callers pass null as a
// bare word and a path with its quotes: trackerLine(4, 2, "null") ends in "processing_mode=4
// gpu_device_id=2 model_path=null".
std::string trackerLine(int mode, int gpu, const std::string& model) {
    return "k4abt_tracker_create depth_mode=2 color_resolution=0 sensor_orientation=0 processing_mode=" +
           std::to_string(mode) + " gpu_device_id=" + std::to_string(gpu) + " model_path=" + model;
}

// Keeps the frame's order, so comparing the list also checks that bodies come out in the tracker's
// order.
std::vector<int32_t> bodyIds(const kinect_frame_t& frame) {
    std::vector<int32_t> ids;
    for (const auto& body : frame.bodies) ids.push_back(body.id);
    return ids;
}

}  // namespace

// Each failing case stops the constructor at a later step, and the lists show that no further step
// is tried and that the destructor undoes just what was reached. The device id is an int that the
// camera takes as uint32, so -1 appears in the log as 4294967295 while the printed message still
// says -1.
TEST(AzureKinectPublisher, StartUpAndRelease) {
    // What the destructor owes once the device is open but no tracker exists. The cameras stop
    // before the device closes, and the stop is expected even where starting the cameras was the
    // step that failed.
    const std::vector<std::string> release = {"k4a_device_stop_cameras", "k4a_device_close"};
    struct Case {
        std::string name, script;
        Settings settings;
        std::string out;
        bool ok;
        std::vector<std::string> calls;    // made by the constructor
        std::vector<std::string> release;  // made by the destructor
    } cases[] = {
        {"no camera", "devices 0", {0, 0, 0, 0, ""}, "Open K4A Device id 0 failed!\n", false, {"k4a_device_open 0 -> failed"}, {}},
        {"no fourth camera",
         "devices 3",
         {0, 3, 0, 0, ""},
         "Open K4A Device id 3 failed!\n",
         false,
         {"k4a_device_open 3 -> failed"},
         {}},
        {"negative id", "", {0, -1, 0, 0, ""}, "Open K4A Device id -1 failed!\n", false, {"k4a_device_open 4294967295 -> failed"}, {}},
        {"cameras",
         "fail start_cameras",
         {0, 0, 0, 0, ""},
         "Open K4A Device id 0 succeeded!\nStart K4A cameras failed!\n",
         false,
         {"k4a_device_open 0 -> succeeded", kStart + " -> failed"},
         release},
        {"calibration",
         "fail calibration",
         {0, 0, 0, 0, ""},
         "Open K4A Device id 0 succeeded!\nGet depth camera calibration failed!\n",
         false,
         {"k4a_device_open 0 -> succeeded", kStart + " -> succeeded", kCalibration + " -> failed"},
         release},
        {"tracker",
         "fail tracker",
         {0, 0, 0, 0, ""},
         "Open K4A Device id 0 succeeded!\n" + kTrackerFailed,
         false,
         {"k4a_device_open 0 -> succeeded", kStart + " -> succeeded", kCalibration + " -> succeeded",
          trackerLine(0, 0, "null") + " -> failed"},
         release},
        {"mode the tracker refuses",
         "",
         {0, 0, 7, 1, ""},
         "Open K4A Device id 0 succeeded!\n" + kTrackerFailed,
         false,
         {"k4a_device_open 0 -> succeeded", kStart + " -> succeeded", kCalibration + " -> succeeded",
          trackerLine(7, 1, "null") + " -> failed"},
         release},
        {"ready",
         "devices 2",
         {0.25f, 1, 4, 2, ""},
         "Open K4A Device id 1 succeeded!\n" + kReady,
         true,
         {"k4a_device_open 1 -> succeeded", kStart + " -> succeeded", kCalibration + " -> succeeded",
          trackerLine(4, 2, "null") + " -> succeeded", "k4abt_tracker_set_temporal_smoothing 0.25"},
         {"k4abt_tracker_shutdown", "k4abt_tracker_destroy", "k4a_device_stop_cameras", "k4a_device_close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started s = start(c.script, c.settings);
        EXPECT_EQ(s.out, c.out);
        EXPECT_EQ(s.publisher->isOk(), c.ok);
        EXPECT_EQ(vyr::k4a_script::calls(), c.calls);
        // Marks the end of the constructor's calls, so that what the destructor adds can be
        // compared separately.
        const size_t before = vyr::k4a_script::calls().size();
        // Destroyed here and not at the end of the scope, because the checks below need the log
        // after the destructor has run.
        s.publisher.reset();
        EXPECT_EQ(callsFrom(before), c.release);
        expectNothingLive();
    }
}

// The publisher does no range check of its own: a bad mode shows only as a failed tracker
// creation, with the same message as any other tracker failure.
TEST(AzureKinectPublisher, ProcessingModeReachesTheTrackerUnchecked) {
    // The tracker knows modes 0 to 4; any other int reaches it as given and fails its creation.
    struct Case {
        int mode;
        bool ok;
    } cases[] = {{0, true},  {1, true},   {4, true},          {5, false},
                 {9, false}, {-1, false}, {INT32_MAX, false}, {INT32_MIN, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        Settings settings;
        settings.mode = c.mode;
        Started s = start("", settings);
        // The parentheses matter: the device line is common to both outcomes, and only the text
        // after it depends on the mode.
        EXPECT_EQ(s.out, "Open K4A Device id 0 succeeded!\n" + (c.ok ? kReady : kTrackerFailed));
        EXPECT_EQ(s.publisher->isOk(), c.ok);
        const std::vector<std::string> calls = vyr::k4a_script::calls();
        // Guards the index below. The calls are open, start, calibration and tracker; a successful
        // start adds a fifth for the smoothing, so the count is a lower bound.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(calls[3], trackerLine(c.mode, 0, "null") + (c.ok ? " -> succeeded" : " -> failed"));
        s.publisher.reset();
        expectNothingLive();
    }
}

// The publisher tries the path before it hands it on. One that it cannot read as a file is
// replaced by null and the start still succeeds, so a wrong path gives no failure here.
TEST(AzureKinectPublisher, ModelPathProbeAndSmoothing) {
    vyr::test::TempDir dir;
    // The content does not matter, since the scripted tracker does not load it; the file only has
    // to exist and be readable while the publisher starts.
    const std::string model = dir.write("model.onnx", "weights");
    struct Case {
        std::string model;
        float smoothing;
        // A path is logged in quotes and null without them, so a file that happened to be called
        // null could not pass for a missing model.
        std::string expected;  // model_path as the tracker got it
    } cases[] = {
        {model, 0.0f, "\"" + model + "\""},
        {dir.file("missing.onnx"), 0.5f, "null"},
        {"", 1.0f, "null"},
        // A directory opens, but is no model file: as if it could not be opened.
        {dir.path(), 0.0f, "null"},
        {dir.path() + "/", 0.0f, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        Settings settings;
        settings.model = c.model;
        settings.smoothing = c.smoothing;
        Started s = start("", settings);
        ASSERT_TRUE(s.publisher->isOk()) << s.out;
        const std::vector<std::string> calls = vyr::k4a_script::calls();
        // Exactly five: the four of the start-up and the smoothing, which is sent even when it is
        // 0.
        ASSERT_EQ(calls.size(), 5u);
        EXPECT_EQ(calls[3], trackerLine(0, 0, c.expected) + " -> succeeded");
        char smoothing[32];
        // %g gives the short form that the log uses, 0.5 and 0, where std::to_string would give
        // 0.500000 and 0.000000.
        std::snprintf(smoothing, sizeof smoothing, "%g", c.smoothing);
        EXPECT_EQ(calls[4], std::string("k4abt_tracker_set_temporal_smoothing ") + smoothing);
    }
}

// Ticks 0 to 7 have their own section in the script, each stopping one step later or in another
// way; the ninth tick has none and falls back to "tick *" with body 1. All waits have timeout 0,
// so a tick does not block when the camera has nothing yet.
TEST(AzureKinectPublisher, TicksWithoutFramesAndFrameIds) {
    Started s = start(R"(
        tick *
        body 1
        tick 0
        capture failed
        tick 1
        capture timeout
        tick 2
        enqueue failed
        tick 3
        enqueue timeout
        tick 4
        result failed
        tick 5
        result timeout
        tick 6
        tick 7
        body 5
        skeleton failed
        body 6
        body 8
        skeleton failed
    )");
    ASSERT_TRUE(s.publisher->isOk());
    struct Expected {
        bool publish;
        std::vector<int32_t> bodies;
        // The order is part of the check: the capture is released right after the enqueue,
        // whatever its result, and before a result is popped; a body's id is read only once its
        // skeleton was. An empty list means that the calls are not compared, as for the last tick.
        std::vector<std::string> calls;
    } ticks[] = {
        {false, {}, {"k4a_device_get_capture timeout=0 -> failed"}},
        {false, {}, {"k4a_device_get_capture timeout=0 -> timeout"}},
        {false,
         {},
         {"k4a_device_get_capture timeout=0 -> succeeded", "k4abt_tracker_enqueue_capture timeout=0 -> failed",
          "k4a_capture_release"}},
        {false,
         {},
         {"k4a_device_get_capture timeout=0 -> succeeded", "k4abt_tracker_enqueue_capture timeout=0 -> timeout",
          "k4a_capture_release"}},
        {false,
         {},
         {"k4a_device_get_capture timeout=0 -> succeeded", "k4abt_tracker_enqueue_capture timeout=0 -> succeeded",
          "k4a_capture_release", "k4abt_tracker_pop_result timeout=0 -> failed"}},
        {false,
         {},
         {"k4a_device_get_capture timeout=0 -> succeeded", "k4abt_tracker_enqueue_capture timeout=0 -> succeeded",
          "k4a_capture_release", "k4abt_tracker_pop_result timeout=0 -> timeout"}},
        // A result without bodies is published.
        {true,
         {},
         {"k4a_device_get_capture timeout=0 -> succeeded", "k4abt_tracker_enqueue_capture timeout=0 -> succeeded",
          "k4a_capture_release", "k4abt_tracker_pop_result timeout=0 -> succeeded",
          "k4abt_frame_get_num_bodies -> 0", "k4abt_frame_release"}},
        // Bodies whose skeleton cannot be read are left out.
        {true,
         {6},
         {"k4a_device_get_capture timeout=0 -> succeeded", "k4abt_tracker_enqueue_capture timeout=0 -> succeeded",
          "k4a_capture_release", "k4abt_tracker_pop_result timeout=0 -> succeeded",
          "k4abt_frame_get_num_bodies -> 3", "k4abt_frame_get_body_skeleton 0 -> failed",
          "k4abt_frame_get_body_skeleton 1 -> succeeded", "k4abt_frame_get_body_id 1 -> 6",
          "k4abt_frame_get_body_skeleton 2 -> failed", "k4abt_frame_release"}},
        {true, {1}, {}},
    };
    for (size_t n = 0; n < std::size(ticks); ++n) {
        SCOPED_TRACE("tick " + std::to_string(n));
        const size_t before = vyr::k4a_script::calls().size();
        auto [publish, frame] = s.publisher->tick();
        EXPECT_EQ(publish, ticks[n].publish);
        // A timeout counts like a failure: the status is false from tick 0 to 5 and true again at
        // tick 6. A caller must not take one false for the end of the publisher.
        EXPECT_EQ(s.publisher->isOk(), ticks[n].publish) << "the status follows the last tick";
        // The first published frame here has id 6, so receivers see gaps where ticks gave nothing.
        EXPECT_EQ(frame.id, static_cast<int32_t>(n)) << "every tick counts, published or not";
        EXPECT_EQ(bodyIds(frame), ticks[n].bodies);
        if (!ticks[n].calls.empty()) {
            EXPECT_EQ(callsFrom(before), ticks[n].calls);
        }
        // Checked after each tick and not just at the end, so a leak is reported at the tick whose
        // path caused it.
        EXPECT_EQ(vyr::k4a_script::live().captures, 0);
        EXPECT_EQ(vyr::k4a_script::live().frames, 0);
    }
}

// The script gives position in millimetres, then the orientation as w x y z, then the confidence.
// Joint 2 has w 0, x 3, y 0, z 4: its length is 5, so it comes out as x 0.6, y 0, z 0.8, w 0, and
// its position 1 2 3 as 0.001 0.002 0.003. Joint 8 is not scripted and shows the defaults.
TEST(AzureKinectPublisher, JointConversion) {
    // Body 4294967295 (an id the tracker gives as uint32) holds joints worth looking at; body 2
    // has no orientation on any joint.
    Started s = start(R"(
        tick *
        body 4294967295
        joint 0   0 0 1500       1 0 0 0       2
        joint 1   100 -250 3000  2 0 0 0       1
        joint 2   1 2 3          0 3 0 4       3
        joint 3   5 5 5          0 0 0 0       2
        joint 4   0 0 0          0.5 0.5 0.5 0.5  0
        joint 5   0 0 0          0 0 1 0       -1
        joint 6   0 0 0          0 0 0 1.1920929e-05  2
        joint 7   0 0 0          nan 0 0 0     2
        body 2
        joints 10 20 30          0 0 0 0       2
    )");
    ASSERT_TRUE(s.publisher->isOk());
    struct Expected {
        int32_t joint;
        // The components are in another order than in the script, where w comes first. Joint 5,
        // scripted as 0 0 1 0, is therefore y = 1.
        float orientation[4];  // x, y, z, w
        float position[3];
        // Passed through without a range check, as the values 3 and -1 show.
        int32_t confidence;
    } expected[] = {
        {0, {0, 0, 0, 1}, {0, 0, 1.5f}, 2},
        {1, {0, 0, 0, 1}, {0.1f, -0.25f, 3.0f}, 1},
        {2, {0.6f, 0, 0.8f, 0}, {0.001f, 0.002f, 0.003f}, 3},
        // Joints 3 and 6 have no length to normalise: left out.
        {4, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 0}, 0},
        {5, {0, 1, 0, 0}, {0, 0, 0}, -1},
        {7, {0, 0, 0, NAN}, {0, 0, 0}, 2},
        {8, {0, 0, 0, 1}, {0, 0, 0}, 2},
    };
    for (int round = 0; round < 2; ++round) {  // the tick after goes on as before
        auto [publish, frame] = s.publisher->tick();
        ASSERT_TRUE(publish);
        // The id keeps its 32 bits but becomes signed, so 4294967295 arrives as -1. Fatal on a
        // mismatch, because both bodies are indexed below.
        ASSERT_EQ(bodyIds(frame), (std::vector<int32_t>{-1, 2}));
        // A body that loses all its joints is still published, with an empty list.
        EXPECT_TRUE(frame.bodies[1].joints.empty());
        // Joints 3 and 6 are left out; the others keep their ids, in order.
        std::vector<int32_t> ids;
        // Looked up by id, because an index into the list is no joint id once joints are left out:
        // joint 7 sits at index 5.
        std::map<int32_t, kinect_joint_t> byId;
        for (const kinect_joint_t& j : frame.bodies[0].joints) {
            EXPECT_EQ(j.body_id, -1);
            ids.push_back(j.joint_id);
            byId[j.joint_id] = j;
        }
        std::vector<int32_t> kept;
        // The tracker has 32 joints, 0 to 31, so 30 remain.
        for (int32_t j = 0; j < 32; ++j)
            if (j != 3 && j != 6) kept.push_back(j);
        EXPECT_EQ(ids, kept);
        for (const Expected& e : expected) {
            SCOPED_TRACE("joint " + std::to_string(e.joint));
            // A missing id would yield a zeroed joint here; the comparison of the ids above is
            // what reports it as missing.
            const kinect_joint_t& j = byId[e.joint];
            for (int k = 0; k < 4; ++k) {
                // NaN equals nothing, itself included, so it needs its own check. The w in the
                // table serves as the mark for all four components: one NaN makes the length NaN,
                // and dividing by it spreads to the rest.
                if (std::isnan(e.orientation[3]))
                    EXPECT_TRUE(std::isnan(j.orientation[k]));
                else
                    EXPECT_FLOAT_EQ(j.orientation[k], e.orientation[k]);
            }
            // Compared with a tolerance, since the conversion to metres rounds.
            for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(j.position[k], e.position[k]);
            EXPECT_EQ(j.confidence, e.confidence);
        }
    }
    EXPECT_EQ(vyr::k4a_script::live().frames, 0);
}
