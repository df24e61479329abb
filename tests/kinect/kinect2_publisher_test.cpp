// kinect2_server's KinectPublisher on a scripted sensor: start sequence, ticks, joints, and
// the runtime's table slots in the stand-in's interfaces.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kinect20_script.h"
#include "kinect2_publisher.h"
#include "support/slots.h"

using vyd::types::kinect_frame_t;
using vyd::types::kinect_joint_t;
using vyr::test::callSlot;

namespace {

// A publisher on the scripted sensor, with what its constructor printed.
struct Started {
    // Owned by pointer, so that reset() runs the destructor while the script's log can still be
    // read.
    std::unique_ptr<vyd::KinectPublisher> publisher;
    std::string out;
};

// The constructor goes through the whole sensor start, so the script has to be in place before it
// runs. Its argument is the same for all tests here; none of them depends on it.
Started start(const std::string& script) {
    vyr::kinect20_script::load(script);
    testing::internal::CaptureStdout();
    Started started;
    started.publisher = std::make_unique<vyd::KinectPublisher>(20.0);
    started.out = testing::internal::GetCapturedStdout();
    return started;
}

std::vector<std::string> callsFrom(size_t from) {
    std::vector<std::string> all = vyr::kinect20_script::calls();
    // An offset at or past the end gives an empty list, which is what a publisher without a sensor
    // is expected to add when it is destroyed.
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

// The sensor, mapper and reader that a started publisher holds.
const std::map<std::string, int> kHeld = {{"IBodyFrameReader", 1}, {"ICoordinateMapper", 1}, {"IKinectSensor", 1}};

// One tick's result together with what it printed, since this publisher reports the users it
// tracks on stdout.
struct Tick {
    bool publish;
    kinect_frame_t frame;
    std::string out;
};

// Capturing around a single tick ties each printed line to its frame. GoogleTest allows one stdout
// capture at a time, so start() must have ended its own before this is called.
Tick tick(vyd::KinectPublisher& p) {
    testing::internal::CaptureStdout();
    auto [publish, frame] = p.tick();
    return {publish, frame, testing::internal::GetCapturedStdout()};
}

// The ids are the sensor's body slots here, so the list shows which slots passed and in what
// order.
std::vector<int32_t> bodyIds(const kinect_frame_t& frame) {
    std::vector<int32_t> ids;
    for (const auto& body : frame.bodies) ids.push_back(body.id);
    return ids;
}

}  // namespace

// Each failing script ends the start one step later than the one before. The destructor then
// releases what was obtained by that point, and without a sensor it makes no call at all.
TEST(Kinect2Publisher, StartSequenceAndRelease) {
    // The entries of the steps that succeeded, so that each case reads as this common beginning
    // followed by the step that failed.
    const std::string sensor = "GetDefaultKinectSensor -> ok", open = "IKinectSensor::Open -> ok",
                      mapper = "IKinectSensor::get_CoordinateMapper -> ok",
                      source = "IKinectSensor::get_BodyFrameSource -> ok";
    // Close is expected even when Open failed: having the sensor is what counts, not whether it
    // opened.
    const std::vector<std::string> closeSensor = {"IKinectSensor::Close -> ok", "IKinectSensor::Release"};
    // The reader and the mapper came from the sensor and go before it; the sensor is closed while
    // its reference is still held. The body frame source is absent because the constructor has
    // already released it.
    const std::vector<std::string> closeAll = {"IBodyFrameReader::Release", "ICoordinateMapper::Release",
                                               "IKinectSensor::Close -> ok", "IKinectSensor::Release"};
    struct Case {
        std::string script;
        bool ok;
        std::vector<std::string> calls;    // made by the constructor
        std::vector<std::string> release;  // made by the destructor
    } cases[] = {
        {"sensor none", false, {"GetDefaultKinectSensor -> failed"}, {}},
        {"fail open", false, {sensor, "IKinectSensor::Open -> failed"}, closeSensor},
        {"fail coordinate_mapper", false, {sensor, open, "IKinectSensor::get_CoordinateMapper -> failed"}, closeSensor},
        {"fail body_frame_source",
         false,
         {sensor, open, mapper, "IKinectSensor::get_BodyFrameSource -> failed"},
         {"ICoordinateMapper::Release", "IKinectSensor::Close -> ok", "IKinectSensor::Release"}},
        // The source goes as soon as the reader was asked for, opened or not.
        {"fail open_reader",
         false,
         {sensor, open, mapper, source, "IBodyFrameSource::OpenReader -> failed", "IBodyFrameSource::Release"},
         {"ICoordinateMapper::Release", "IKinectSensor::Close -> ok", "IKinectSensor::Release"}},
        {"",
         true,
         {sensor, open, mapper, source, "IBodyFrameSource::OpenReader -> ok", "IBodyFrameSource::Release"},
         closeAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Started s = start(c.script);
        // The message does not tell which step failed; only the list of calls does.
        EXPECT_EQ(s.out, c.ok ? "KINECT STARTED\n" : "KINECT FAILED\n");
        EXPECT_EQ(s.publisher->isOk(), c.ok);
        EXPECT_EQ(vyr::kinect20_script::calls(), c.calls);
        const size_t before = vyr::kinect20_script::calls().size();
        s.publisher.reset();
        EXPECT_EQ(callsFrom(before), c.release);
        // Objects drop out of this map when their last reference is released, so empty means that
        // none is left.
        EXPECT_TRUE(vyr::kinect20_script::live().empty());
    }
}

// Frames 0 to 2 fail at acquiring, at the time and at the body data, and each suppresses the whole
// frame. In frame 4 a failure concerns a single body, so the frame is still published with the
// rest. Frame 5 has no bodies and is published too.
TEST(Kinect2Publisher, TicksAndBodySlots) {
    Started s = start(R"(
        frame 0
        acquire failed
        frame 1
        time failed
        frame 2
        body 0
        bodies failed
        frame 3
        body 1
        body 4
        frame 4
        body 0 untracked
        body 1
        tracked failed
        body 2
        joints failed
        body 3
        orientations failed
        body 5
        frame 5
    )");
    ASSERT_TRUE(s.publisher->isOk());
    struct Expected {
        bool publish;
        std::vector<int32_t> bodies;
        // One line for each body that is published; a slot that is skipped leaves no line, even if
        // it was tracked.
        std::string out;
    } ticks[] = {
        {false, {}, ""},
        {false, {}, ""},
        {false, {}, ""},
        {true, {1, 4}, "TRACKING USER 1\nTRACKING USER 4\n"},
        // Untracked, unreadable and unasked slots are skipped.
        {true, {5}, "TRACKING USER 5\n"},
        {true, {}, ""},
        {false, {}, ""},  // no frame scripted: nothing new
    };
    for (size_t n = 0; n < std::size(ticks); ++n) {
        SCOPED_TRACE("tick " + std::to_string(n));
        Tick t = tick(*s.publisher);
        EXPECT_EQ(t.publish, ticks[n].publish);
        // This publisher does not number its frames, so unlike with the Azure one a receiver
        // cannot tell from the id that a tick was lost.
        EXPECT_EQ(t.frame.id, 0);
        EXPECT_EQ(bodyIds(t.frame), ticks[n].bodies);
        EXPECT_EQ(t.out, ticks[n].out);
        // Failed ticks leave the status alone, so it says whether the start succeeded and not
        // whether frames are arriving.
        EXPECT_TRUE(s.publisher->isOk()) << "decided once, at the start";
        // Compared with the exact counts: a frame or body left over would add an entry, and a
        // reader released too often would remove one.
        EXPECT_EQ(vyr::kinect20_script::live(), kHeld) << "frames and bodies released";
    }
}

// The script gives the position, then the orientation as x y z w, then the tracking state. Joint 1
// has 3 0 4 0 with length 5, hence 0.6 0 0.8 0. Joint 4 is not scripted and has the identity
// orientation and state 2.
TEST(Kinect2Publisher, JointConversion) {
    Started s = start(R"(
        frame *
        body 3
        joint 0   0.1 -0.25 1.5   0 0 0 2      2
        joint 1   1 2 3           3 0 4 0      1
        joint 2   0 0 0           0 0 0 0      2
        joint 3   0 0 0           0.5 0.5 0.5 0.5  0
        joint 24  -1 0 4          0 0 0 1.1920929e-05  2
        body 4
        joints 1 1 1              0 0 0 0      1
    )");
    struct Expected {
        int32_t joint;
        float orientation[4];
        float position[3];
        int32_t confidence;
    } expected[] = {
        {0, {0, 0, 0, 1}, {0.1f, -0.25f, 1.5f}, 2},
        {1, {0.6f, 0, 0.8f, 0}, {1, 2, 3}, 1},  // inferred
        {3, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 0}, 0},
        {4, {0, 0, 0, 1}, {0, 0, 0}, 2},
    };
    for (int round = 0; round < 2; ++round) {  // the tick after goes on as before
        Tick t = tick(*s.publisher);
        ASSERT_TRUE(t.publish);
        // Fatal on a mismatch, since the checks below index both bodies.
        ASSERT_EQ(bodyIds(t.frame), (std::vector<int32_t>{3, 4}));
        // The lines are printed again on each tick, not only when a user first appears.
        EXPECT_EQ(t.out, "TRACKING USER 3\nTRACKING USER 4\n");
        EXPECT_TRUE(t.frame.bodies[1].joints.empty()) << "no joint of body 4 has an orientation";
        // Joints 2 and 24 have no length to normalise: left out, the others keep their ids.
        std::vector<int32_t> ids;
        // The gap left by joint 2 shifts the later ones, joint 3 to index 2, so the joints are
        // looked up by id.
        std::map<int32_t, kinect_joint_t> byId;
        for (const kinect_joint_t& j : t.frame.bodies[0].joints) {
            EXPECT_EQ(j.body_id, 3);
            ids.push_back(j.joint_id);
            byId[j.joint_id] = j;
        }
        std::vector<int32_t> kept;
        // The sensor has 25 joints, 0 to 24. The last is one of those left out, so the range ends
        // at 23 and only joint 2 has to be skipped.
        for (int32_t j = 0; j < 24; ++j)
            if (j != 2) kept.push_back(j);
        EXPECT_EQ(ids, kept);
        for (const Expected& e : expected) {
            SCOPED_TRACE("joint " + std::to_string(e.joint));
            const kinect_joint_t& j = byId[e.joint];
            for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(j.orientation[k], e.orientation[k]);
            // Exact equality, because the position goes through no arithmetic; the orientation
            // above is divided by its length and needs a tolerance.
            for (int k = 0; k < 3; ++k) EXPECT_EQ(j.position[k], e.position[k]) << "metres, unchanged";
            EXPECT_EQ(j.confidence, e.confidence);
        }
        EXPECT_EQ(vyr::kinect20_script::live(), kHeld);
    }
}

// The refusal comes from loading the script, before any publisher exists, so a mistyped state
// cannot pass for the publisher's behaviour.
TEST(Kinect20StandIn, TrackingStatesBeyondTheEnumerationAreScriptErrors) {
    // The enumeration holds 0 to 3; a script gives no other value to the publisher.
    struct Case {
        // Kept as text, so that values which are no int32 or no integer at all, such as 2147483648
        // and 2.0, can be written into the script as they stand.
        std::string state;
        int32_t confidence;  // -1: the script is refused
    } cases[] = {{"0", 0}, {"1", 1}, {"3", 3}, {"4", -1}, {"-1", -1}, {"7", -1}, {"2147483648", -1}, {"2.0", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const std::string joint = "joint 5  0 0 1  0 0 0 1  " + c.state;
        const std::string joints = "joints 0 0 1  0 0 0 1  " + c.state;
        if (c.confidence < 0) {
            for (const std::string& line : {joint, joints}) {
                try {
                    vyr::kinect20_script::load("frame *\nbody 0\n" + line);
                    ADD_FAILURE() << "accepted: " << line;
                } catch (const std::invalid_argument& e) {
                    EXPECT_EQ(std::string(e.what()), "line 3: not a tracking state from 0 to 3: " + c.state);
                }
            }
            continue;
        }
        Started s = start("frame *\nbody 0\n" + joint);
        Tick t = tick(*s.publisher);
        ASSERT_TRUE(t.publish);
        ASSERT_EQ(t.frame.bodies.size(), 1u);
        // The index equals the id here because no joint of this body is left out; at() throws if
        // that stops being true.
        EXPECT_EQ(t.frame.bodies[0].joints.at(5).confidence, c.confidence);
        EXPECT_EQ(t.frame.bodies[0].joints.at(4).confidence, 2) << "the other joints as before";
    }
}

// Calls go by position in the table and not by name, and the log then tells which method each
// position reached. Reordering, adding or removing a virtual method in the interfaces breaks this
// test even where all code that calls by name still works.
TEST(Kinect20StandIn, MethodsSitInTheRuntimeSlots) {
    vyr::kinect20_script::load("frame *\nbody 2");
    IKinectSensor* sensor = nullptr;
    ASSERT_EQ(GetDefaultKinectSensor(&sensor), 0);
    ICoordinateMapper* mapper = nullptr;
    IBodyFrameSource* source = nullptr;
    IBodyFrameReader* reader = nullptr;
    IBodyFrame* frame = nullptr;
    // Starts out null, so that the check of body 2 below can tell whether the call filled its
    // entry.
    IBody* bodies[BODY_COUNT] = {};
    TIMESPAN time = 0;
    BOOLEAN tracked = false;
    Joint joints[JointType_Count];
    JointOrientation orientations[JointType_Count];

    EXPECT_EQ(callSlot<HRESULT>(sensor, 6), 0);
    EXPECT_EQ(callSlot<HRESULT>(sensor, 18, &mapper), 0);
    EXPECT_EQ(callSlot<HRESULT>(sensor, 12, &source), 0);
    EXPECT_EQ(callSlot<HRESULT>(source, 8, &reader), 0);
    EXPECT_EQ(callSlot<HRESULT>(reader, 6, &frame), 0);
    EXPECT_EQ(callSlot<HRESULT>(frame, 5, &time), 0);
    EXPECT_EQ(callSlot<HRESULT>(frame, 3, UINT(BODY_COUNT), bodies), 0);
    // Fatal, because the next calls go through this pointer.
    ASSERT_NE(bodies[2], nullptr);
    EXPECT_EQ(callSlot<HRESULT>(bodies[2], 15, &tracked), 0);
    EXPECT_EQ(callSlot<HRESULT>(bodies[2], 3, UINT(JointType_Count), joints), 0);
    EXPECT_EQ(callSlot<HRESULT>(bodies[2], 4, UINT(JointType_Count), orientations), 0);
    EXPECT_EQ(callSlot<HRESULT>(sensor, 7), 0);
    // Release is slot 2 in every COM interface, after QueryInterface and AddRef. The sensor goes
    // last, after all that was obtained through it.
    for (void* object : std::vector<void*>{bodies[2], frame, reader, source, mapper, sensor})
        callSlot<ULONG>(object, 2);

    // The log has the calls in the order made above, so a number that reaches another method shows
    // as a wrong name at its place. The counts 6 and 25 confirm that the arguments arrived as
    // well.
    EXPECT_EQ(vyr::kinect20_script::calls(),
              (std::vector<std::string>{
                  "GetDefaultKinectSensor -> ok", "IKinectSensor::Open -> ok",
                  "IKinectSensor::get_CoordinateMapper -> ok", "IKinectSensor::get_BodyFrameSource -> ok",
                  "IBodyFrameSource::OpenReader -> ok", "IBodyFrameReader::AcquireLatestFrame -> ok",
                  "IBodyFrame::get_RelativeTime -> ok", "IBodyFrame::GetAndRefreshBodyData 6 -> ok",
                  "IBody::get_IsTracked -> tracked", "IBody::GetJoints 25 -> ok",
                  "IBody::GetJointOrientations 25 -> ok", "IKinectSensor::Close -> ok", "IBody::Release",
                  "IBodyFrame::Release", "IBodyFrameReader::Release", "IBodyFrameSource::Release",
                  "ICoordinateMapper::Release", "IKinectSensor::Release"}));
    // Body 2 is the only body released above, so this also shows that no other slot was given an
    // object.
    EXPECT_TRUE(vyr::kinect20_script::live().empty());
}
