// The runtime publisher on a scripted runtime: census, device records, poses, buttons,
// tracker roles, events, and runtimes that fail or lack the input interface.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "openvr_publisher.h"
#include "openvr_script.h"

namespace script = vyr::openvr_script;
using vyd::types::openvr_device_t;
using vyd::types::openvr_frame_t;

namespace {

// connected, valid, orientation, position, angular velocity, velocity, index, role.
std::string describe(const openvr_device_t& d) {
    char text[512];
    // The orientation is printed with six fixed decimals because it is computed from a matrix and
    // may be off in the last digits. The scripted numbers use %g and stay as short as they were
    // written.
    std::snprintf(text, sizeof text, "%d %d q(%.6f %.6f %.6f %.6f) p(%g %g %g) w(%g %g %g) v(%g %g %g) #%d role %d",
                  d.connected, d.valid, d.pose.orientation[0], d.pose.orientation[1], d.pose.orientation[2],
                  d.pose.orientation[3], d.pose.position[0], d.pose.position[1], d.pose.position[2],
                  d.angular_velocity[0], d.angular_velocity[1], d.angular_velocity[2], d.velocity[0], d.velocity[1],
                  d.velocity[2], d.index, d.role);
    return text;
}

// The text of a default record. Its index is 0, which is also a real device id, so only the two
// leading zeros show that there is no device.
const std::string kNoDevice = "0 0 q(0.000000 0.000000 0.000000 1.000000) p(0 0 0) w(0 0 0) v(0 0 0) #0 role 12";

// The order is kept, so comparing the lists also checks the order of the trackers.
std::vector<std::string> describe(const std::vector<openvr_device_t>& devices) {
    std::vector<std::string> out;
    for (const openvr_device_t& d : devices) out.push_back(describe(d));
    return out;
}

// rfind with position 0 matches only at the start of a call. A prefix that ends in a number also
// matches longer numbers, so "GetControllerState 4" would accept device 40 as well.
bool contains(const std::vector<std::string>& calls, const std::string& prefix) {
    for (const std::string& c : calls)
        if (c.rfind(prefix, 0) == 0) return true;
    return false;
}

// Each test parses a script, installs it as the runtime and builds the publisher on it. The
// reference that start returns is the installed runtime, so a test can change devices, roles or
// events between ticks and read back the recorded calls.
class OpenVRPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A script named in the environment of the test run must not take the place of the one a
        // test installs, or of having none.
        unsetenv("VYR_OPENVR_SCRIPT");
        script::uninstall();
    }
    void TearDown() override {
        // The publisher goes first because its destructor still calls the runtime to end the
        // session.
        publisher.reset();
        script::uninstall();
    }

    // Installs the runtime of the script (calls recorded) and builds the publisher on it.
    script::Runtime& start(const std::string& text) { return start(script::parse(text)); }

    script::Runtime& start(script::Runtime runtime) {
        // Recording is switched on before installation, so the calls made by the publisher's
        // constructor are in the list too.
        runtime.recordCalls = true;
        script::Runtime& live = script::install(runtime);
        startPublisher();
        return live;
    }

    void startPublisher() {
        ::testing::internal::CaptureStdout();
        publisher = std::make_unique<vyd::OpenVRPublisher>(20);
        // GoogleTest allows one capture of stdout at a time, so every start and every tick closes
        // the capture it opened.
        printed = ::testing::internal::GetCapturedStdout();
    }

    std::pair<bool, openvr_frame_t> tick() {
        ::testing::internal::CaptureStdout();
        // The result is kept until the capture has been closed, and only then returned.
        auto result = publisher->tick();
        printed = ::testing::internal::GetCapturedStdout();
        return result;
    }

    std::unique_ptr<vyd::OpenVRPublisher> publisher;
    // Holds the output of the latest start or tick only, so it has to be checked before the next
    // one.
    std::string printed;
};

// The position in this list is the role number: /user/foot/right is 0, /user/waist 8 and
// /user/keyboard 11. The number after the last, 12, means no role.
const char* const kRolePaths[] = {
    "/user/foot/right",  "/user/foot/left",  "/user/shoulder/right", "/user/shoulder/left",
    "/user/elbow/right", "/user/elbow/left", "/user/knee/right",     "/user/knee/left",
    "/user/waist",       "/user/chest",      "/user/camera",         "/user/keyboard",
};

}  // namespace

TEST_F(OpenVRPublisherTest, FailedInitialisationPublishesNothing) {
    struct Case {
        std::string script;  // empty: no runtime at all
        // Maps an interface version to the error that comes in place of the interface. A 0 gives
        // no error of its own, and the publisher must then report 105; 301 is passed on as it is.
        std::map<std::string, int32_t> withheld;
        std::string line;
        // How often the session must be ended: 0 when initialisation itself failed, 1 when it
        // succeeded and the system interface was then missing.
        int shutdowns;
    } cases[] = {
        {"", {}, "OpenVR Init Failed: no OpenVR runtime installed (100)\n", 0},
        {"init_error 108 headset not found (108)\ndevice 0 hmd", {}, "OpenVR Init Failed: headset not found (108)\n",
         0},
        {"interfaces IVRSystem_021 IVRInput_010\ndevice 0 hmd", {}, "OpenVR Init Failed: interface not found (105)\n",
         1},
        // The version is offered, but no interface comes with it: the session is ended again.
        {"device 0 hmd", {{"IVRSystem_022", 0}}, "OpenVR Init Failed: interface not found (105)\n", 1},
        {"device 0 hmd", {{"IVRSystem_022", 301}}, "OpenVR Init Failed: unknown error (301)\n", 1},
    };
    for (const Case& c : cases) {
        script::uninstall();
        // Stays null in the case with no runtime, which has no call list to inspect.
        script::Runtime* live = nullptr;
        if (c.script.empty()) {
            startPublisher();
        } else {
            script::Runtime runtime = script::parse(c.script);
            // The withheld interfaces are set on the parsed runtime before start installs it,
            // because the constructor already asks for them.
            runtime.withheld = c.withheld;
            live = &start(runtime);
        }
        EXPECT_EQ(printed, c.line);
        EXPECT_FALSE(publisher->isOk());
        // The second tick shows that a failed publisher stays quiet and does not repeat its error
        // line.
        for (int i = 0; i < 2; ++i) {
            auto [publish, frame] = tick();
            EXPECT_FALSE(publish);
            EXPECT_EQ(describe(frame.hmd), kNoDevice);
            EXPECT_TRUE(frame.trackers.empty());
            EXPECT_EQ(printed, "");
        }
        // The publisher is destroyed before the calls are counted, so a second shutdown by its
        // destructor would show up as one too many.
        publisher.reset();
        if (!live) continue;
        int shutdowns = 0;
        for (const std::string& call : live->calls) shutdowns += call == "VR_ShutdownInternal";
        EXPECT_EQ(shutdowns, c.shutdowns) << c.line;
        EXPECT_FALSE(vr::VR_IsInterfaceVersionValid(vr::IVRInput_Version)) << "no session left open: " << c.line;
        EXPECT_FALSE(contains(live->calls, "GetDeviceToAbsoluteTrackingPose")) << c.line;
    }
}

TEST_F(OpenVRPublisherTest, CensusAndRolePaths) {
    // Devices 3, 8 and 10 are disconnected and not counted. Controller 7 has no hand and device 20
    // is of another class, so neither appears in any line. Device 63 takes the last of the 64
    // places and must still be found, which makes two trackers with device 9.
    script::Runtime& live = start(R"(
device 0 reference
device 1 reference
device 2 hmd
device 3 hmd connected 0
device 4 controller role right
device 5 controller role right
device 6 controller role left
device 7 controller role 0
device 8 controller role left connected 0
device 9 tracker
device 10 tracker connected 0
device 63 tracker
device 20 7
)");
    EXPECT_TRUE(publisher->isOk());
    EXPECT_EQ(printed,
              "OpenVR Init OK\n--------------\n"
              "2 tracking referential(s) available\n1 HMD(s) available\n2 right controller(s) available\n"
              "1 left controller(s) available\n2 tracker(s) available\n");
    ASSERT_EQ(live.calls.at(0), "VR_InitInternal2 0 (null)") << "application type other";
    // Collects the paths in the order they were looked up. The prefix with its space is 21
    // characters long, so substr(21) leaves the path alone.
    std::vector<std::string> lookups;
    for (const std::string& call : live.calls)
        if (call.rfind("GetInputSourceHandle ", 0) == 0) lookups.push_back(call.substr(21));
    // Whole lists are compared: each path is looked up once, in the order that gives the role
    // numbers.
    EXPECT_EQ(lookups, std::vector<std::string>(std::begin(kRolePaths), std::end(kRolePaths)));

    // The destructor ends the session.
    publisher.reset();
    EXPECT_EQ(live.calls.back(), "VR_ShutdownInternal");
}

TEST_F(OpenVRPublisherTest, TickFillsTheFrame) {
    script::Runtime& live = start(R"(
device 0 reference
device 1 hmd position 1 2 3 velocity 0.5 0.25 -1 angular_velocity 4 -8 0.125
device 2 controller role right matrix 0 -1 0 0.5  1 0 0 0.25  0 0 1 -1 buttons 0x200000000
device 3 controller role left matrix 2 0 0 -0.5  0 2 0 0  0 0 2 0 buttons 4
device 4 controller role 0 buttons 0x200000000
device 5 tracker position 5 0 0 velocity 1 1 1
device 6 tracker connected 0 valid 0 position 6 0 0
device 7 tracker valid 0 position 7 0 0 velocity 1 1 1
device 8 tracker position 8 0 0
device 9 tracker position 9 0 0
role_path /user/waist 5
role_path /user/foot/right 6
role_path /user/chest 8
role_path /user/keyboard 8
)");
    // Drops the calls made during construction, so the checks below see those of this tick only.
    live.calls.clear();
    auto [publish, frame] = tick();
    ASSERT_TRUE(publish);
    // Identity rotation: orientation (0, 0, 0, 1), the translation as position.
    EXPECT_EQ(describe(frame.hmd), "1 1 q(0.000000 0.000000 0.000000 1.000000) p(1 2 3) w(4 -8 0.125) v(0.5 0.25 -1) #1 role 12");
    // A quarter turn about z (the columns of the rotation are the device's axes).
    EXPECT_EQ(describe(frame.right), "1 1 q(0.000000 0.000000 0.707107 0.707107) p(0.5 0.25 -1) w(0 0 0) v(0 0 0) #2 role 12");
    // Unchecked conversion: a scaled identity is no rotation, and still gives the unit quaternion.
    EXPECT_EQ(describe(frame.left), "1 1 q(0.000000 0.000000 0.000000 1.000000) p(-0.5 0 0) w(0 0 0) v(0 0 0) #3 role 12");
    // Device 2 holds the trigger and device 3 the grip. Device 4 presses the trigger too, but it
    // has no hand and adds nothing to either list.
    EXPECT_EQ(frame.right_buttons, (std::vector<int32_t>{1, 0, 0}));
    EXPECT_EQ(frame.left_buttons, (std::vector<int32_t>{0, 0, 1}));
    // Connected and valid are reported separately, and a pose is taken only when both hold: 6 and
    // 7 keep the default position although the script gives one. Role and index are filled in
    // regardless. Device 8 is bound to both chest (9) and keyboard (11), and the later path wins.
    EXPECT_EQ(describe(frame.trackers),
              (std::vector<std::string>{
                  "1 1 q(0.000000 0.000000 0.000000 1.000000) p(5 0 0) w(0 0 0) v(1 1 1) #5 role 8",
                  "0 0 q(0.000000 0.000000 0.000000 1.000000) p(0 0 0) w(0 0 0) v(0 0 0) #6 role 0",
                  "1 0 q(0.000000 0.000000 0.000000 1.000000) p(0 0 0) w(0 0 0) v(0 0 0) #7 role 12",
                  "1 1 q(0.000000 0.000000 0.000000 1.000000) p(8 0 0) w(0 0 0) v(0 0 0) #8 role 11",
                  "1 1 q(0.000000 0.000000 0.000000 1.000000) p(9 0 0) w(0 0 0) v(0 0 0) #9 role 12",
              }));

    EXPECT_TRUE(contains(live.calls, "GetDeviceToAbsoluteTrackingPose 1 0 64"));
    EXPECT_TRUE(contains(live.calls, "GetControllerState 2 64"));
    EXPECT_TRUE(contains(live.calls, "GetControllerState 3 64"));
    EXPECT_FALSE(contains(live.calls, "GetControllerState 4")) << "a controller without a hand role";
    EXPECT_TRUE(contains(live.calls, "PollNextEvent 64"));
    EXPECT_TRUE(contains(live.calls, "GetOriginTrackedDeviceInfo 4096 144"));

    // Role assignments are looked up again on every tick; a tracker that is gone is not listed.
    live.rolePaths.erase("/user/waist");
    live.rolePaths["/user/camera"] = 5;
    live.devices.erase(9);
    auto next = tick().second;
    // Devices 5 to 8 remain. The list is packed in order of id, so a position in it does not
    // belong to one device for good.
    ASSERT_EQ(next.trackers.size(), 4u);
    // Device 5 has moved from the waist, role 8, to the camera, role 10.
    EXPECT_EQ(next.trackers[0].role, 10);
    EXPECT_EQ(next.trackers[3].index, 8);

    // No head-mounted display.
    live.devices.erase(1);
    // Each tick starts from a fresh frame, so the headset's last record does not linger once the
    // device is gone.
    EXPECT_EQ(describe(tick().second.hmd), kNoDevice);
}

TEST_F(OpenVRPublisherTest, ButtonFlags) {
    // The masks of trigger, touchpad and grip: bits 33, 32 and 2. In the scripts they appear as
    // 0x200000000, 0x100000000 and 4.
    const uint64_t T = uint64_t(1) << 33, P = uint64_t(1) << 32, G = 4;
    struct Case {
        uint64_t pressed;
        std::vector<int32_t> flags;  // trigger, touchpad, grip
    } cases[] = {
        // A flag is 1 for its button alone or with one of the other two.
        {0, {0, 0, 0}},
        {T, {1, 0, 0}},
        {P, {0, 1, 0}},
        {G, {0, 0, 1}},
        {T | G, {1, 0, 1}},
        {T | P, {1, 1, 0}},
        {P | G, {0, 1, 1}},
        // Not a test of each bit alone: all three at once, or another button too, give no flag.
        {T | P | G, {0, 0, 0}},
        {T | 1, {0, 0, 0}},
        {G | (uint64_t(1) << 7), {0, 0, 0}},
        {P | G | (uint64_t(1) << 63), {0, 0, 0}},
        {2 | (uint64_t(1) << 7), {0, 0, 0}},
    };
    script::Runtime& live = start("device 2 controller role right");
    for (const Case& c : cases) {
        // The state is changed in the installed runtime, so a single publisher goes through all
        // the cases.
        live.devices[2].buttons = c.pressed;
        EXPECT_EQ(tick().second.right_buttons, c.flags) << std::hex << c.pressed;
    }

    // A failed state read appends nothing.
    live.devices[2].stateReadable = false;
    auto frame = tick().second;
    EXPECT_TRUE(frame.right_buttons.empty());
    EXPECT_EQ(frame.right.index, 2) << "the record is still filled";
}

TEST_F(OpenVRPublisherTest, TwoControllersOfOneHand) {
    // The later one gives the record its flags and index, its pose only when connected and valid.
    start(R"(
device 2 controller role right position 1 0 0 buttons 0x200000000
device 9 controller role right valid 0 position 9 0 0 buttons 4
device 11 controller role left position 11 0 0 buttons 0x100000000
device 12 controller role left position 12 0 0
)");
    auto frame = tick().second;
    // Device 9 is connected but not valid, so it sets the flags and the index while the position
    // (1, 0, 0) stays from device 2.
    EXPECT_EQ(describe(frame.right), "1 0 q(0.000000 0.000000 0.000000 1.000000) p(1 0 0) w(0 0 0) v(0 0 0) #9 role 12");
    // Each controller adds three flags in order of id: the trigger of device 2, then the grip of
    // device 9, whose buttons count although its pose is not valid.
    EXPECT_EQ(frame.right_buttons, (std::vector<int32_t>{1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(describe(frame.left), "1 1 q(0.000000 0.000000 0.000000 1.000000) p(12 0 0) w(0 0 0) v(0 0 0) #12 role 12");
    // Device 12 presses nothing and still adds three zeros, so the list length tells how many
    // controllers were read.
    EXPECT_EQ(frame.left_buttons, (std::vector<int32_t>{0, 1, 0, 0, 0, 0}));
}

TEST_F(OpenVRPublisherTest, DeviceEventsArePrinted) {
    script::Runtime& live = start(R"(
device 0 hmd
device 3 controller role left
device 5 tracker
device 9 reference
event 100 0
event 100 3
event 100 5
event 100 9
event 100 4294967295
event 102 5
event 101 3
)");
    auto [publish, frame] = tick();
    EXPECT_TRUE(publish);
    // All the events are handled in one tick. Type 102 prints nothing. The reference at id 9 and
    // the id 4294967295, which no device has, are both called just a device, and a loss is
    // reported without the kind.
    EXPECT_EQ(printed,
              "New HMD at id 0\nNew controller at id 3\nNew tracker at id 5\nNew device at id 9\n"
              "New device at id 4294967295\nLost device at id 3\n");
    EXPECT_EQ(tick().first, true);
    EXPECT_EQ(printed, "") << "each event once";

    // Without input nothing is published, and events are still printed.
    live.inputAvailable = false;
    // The event is queued after the input has gone, so its line can only come from a tick that
    // publishes nothing.
    live.events.push_back({101, 5});
    auto [quiet, empty] = tick();
    EXPECT_FALSE(quiet);
    EXPECT_EQ(describe(empty.hmd), kNoDevice);
    EXPECT_TRUE(empty.trackers.empty());
    EXPECT_EQ(printed, "Lost device at id 5\n");
}

TEST_F(OpenVRPublisherTest, RuntimeWithoutInputInterface) {
    // Only the system interface is offered. The script still binds device 5 to the waist, so a
    // role other than 12 would show that the binding had been used.
    script::Runtime& live = start(R"(
interfaces IVRSystem_022
device 1 hmd
device 5 tracker
device 6 tracker
role_path /user/waist 5
)");
    // Input is optional at this point: without it the publisher still starts and publishes, and
    // the trackers only lose their roles.
    EXPECT_TRUE(publisher->isOk());
    EXPECT_EQ(printed,
              "OpenVR Init OK\n--------------\nOpenVR input not available: trackers carry no role\n"
              "0 tracking referential(s) available\n1 HMD(s) available\n0 right controller(s) available\n"
              "0 left controller(s) available\n2 tracker(s) available\n");
    auto [publish, frame] = tick();
    ASSERT_TRUE(publish);
    ASSERT_EQ(frame.trackers.size(), 2u);
    EXPECT_EQ(frame.trackers[0].role, 12);
    EXPECT_EQ(frame.trackers[1].role, 12);
    EXPECT_EQ(frame.hmd.index, 1);
    // Neither the role paths nor the devices behind them may be asked for, since both calls belong
    // to the missing interface.
    EXPECT_FALSE(contains(live.calls, "GetInputSourceHandle"));
    EXPECT_FALSE(contains(live.calls, "GetOriginTrackedDeviceInfo"));
}
