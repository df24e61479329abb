// Kinect body frame wire form, quaternion normalisation and the synthetic publisher's script.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_kinect_publisher.h"
#include "kinect_frame.h"
#include "quaternion.h"
#include "support/packed.h"
#include "wamp/bytes.h"

using vyd::types::kinect_body_t;
using vyd::types::kinect_frame_t;
using vyd::types::kinect_joint_t;
using vyr::test::hex;
using vyr::test::packed;

namespace {

// Sets just the fourth orientation value, so the identity rotation (0, 0, 0, 1) relies on the
// struct's other floats defaulting to zero, which the byte comparison in PacksTheDocumentedBytes
// confirms.
kinect_joint_t joint(int32_t body, int32_t id, int32_t confidence = 2) {
    kinect_joint_t j;
    j.body_id = body;
    j.joint_id = id;
    j.orientation[3] = 1;
    j.confidence = confidence;
    return j;
}

// The frame id stays at its default 0 and the joints are identical copies with one-byte integers.
// The size arithmetic in ArrayHeadersAndIntegerForms depends on both.
kinect_frame_t frameWithJoints(size_t joints) {
    kinect_frame_t f;
    f.bodies.push_back({1, std::vector<kinect_joint_t>(joints, joint(1, 0))});
    return f;
}

}  // namespace

// Fixes the nesting: a frame is [id, bodies], a body is [id, joints], a joint is [body id, joint
// id, seven floats, confidence]. Orientation comes before position among the floats, so 3f800000
// (1.0) is the fourth and 3f000000 (0.5) the fifth.
TEST(KinectFrame, PacksTheDocumentedBytes) {
    kinect_frame_t frame;
    frame.id = 7;
    kinect_joint_t j = joint(1, 0);
    j.position[0] = 0.5f;
    frame.bodies.push_back({1, {j}});
    EXPECT_EQ(packed(frame), hex("92 07 91 92 01 91 94 01 00 97 ca 00 00 00 00 ca 00 00 00 00 ca 00 00 00 00 "
                                 "ca 3f 80 00 00 ca 3f 00 00 00 ca 00 00 00 00 ca 00 00 00 00 02"));
    // A frame without bodies still carries its second field, as the empty array 90.
    EXPECT_EQ(packed(kinect_frame_t{}), hex("92 00 90"));
}

TEST(KinectFrame, ArrayHeadersAndIntegerForms) {
    // MessagePack keeps an array length of up to 15 in the header byte itself (9f). From 16 on it
    // is dc plus a big-endian 16-bit length, so 25 joints give 00 19.
    struct Case {
        size_t joints;
        std::string header;  // joints array header, right after "92 00 91 92 01"
    } cases[] = {{15, "9f"}, {16, "dc 00 10"}, {25, "dc 00 19"}, {32, "dc 00 20"}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = packed(frameWithJoints(c.joints));
        std::vector<uint8_t> head = hex("92 00 91 92 01 " + c.header);
        ASSERT_GE(bytes.size(), head.size());
        EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin())) << c.joints;
        // The 40 bytes are 94, two one-byte ids, 97, seven floats of five bytes each and a
        // one-byte confidence: 1 + 2 + 1 + 35 + 1.
        EXPECT_EQ(bytes.size(), head.size() + 40 * c.joints) << "a joint with small ints takes 40 bytes";
    }

    // Negative and wide integers use the int32 rule.
    kinect_frame_t frame;
    frame.id = -1;
    frame.bodies.push_back({300, {joint(-128, 70000, -1)}});
    std::vector<uint8_t> bytes = packed(frame);
    // Here -1 fits one byte (ff), 300 becomes cd 01 2c and 70000 becomes ce 00 01 11 70. -128 is
    // expected in the 16-bit form d1 ff 80, although MessagePack also has an 8-bit form for it.
    std::vector<uint8_t> head = hex("92 ff 91 92 cd 01 2c 91 94 d1 ff 80 ce 00 01 11 70 97");
    ASSERT_GE(bytes.size(), head.size() + 1);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
    // The confidence of -1 comes after the floats, so it must be the last byte of the whole frame.
    EXPECT_EQ(bytes.back(), 0xff);
}

TEST(KinectFrame, AddArgumentAppendsOneEncodedArgument) {
    vyr::wamp::Message message = vyr::wamp::Message::makePublish(vyr::wamp::Id(5), "kinect_frame_0");
    kinect_frame_t frame = frameWithJoints(32);
    const std::vector<uint8_t> expected = packed(frame);
    // The return value is the encoded size of the argument alone, here 8 + 32 * 40 = 1288 bytes,
    // without the rest of the message.
    EXPECT_EQ(vyr::wamp::addArgument(message, frame), expected.size());
    vyr::test::expectOneArgument(message, expected);
}

// Each component is divided by the length: (3, 0, 4, 0) has length 5 and gives 0.6 and 0.8. The
// 1.2e-05 row lies just above the longest length that TooShortThrowsDivisionByZero expects to be
// refused.
TEST(Quaternion, Normalisation) {
    struct Case {
        float x, y, z, w;
        float ex, ey, ez, ew;
    } cases[] = {
        {0, 0, 0, 2, 0, 0, 0, 1},
        {0, 0, 0, 1.2e-05f, 0, 0, 0, 1},
        {3, 0, 4, 0, 0.6f, 0, 0.8f, 0},
        {1, 1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f},
        {0, -2, 0, 0, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        vyd::Quaternion q(c.x, c.y, c.z, c.w);
        EXPECT_FLOAT_EQ(q.x, c.ex);
        EXPECT_FLOAT_EQ(q.y, c.ey);
        EXPECT_FLOAT_EQ(q.z, c.ez);
        EXPECT_FLOAT_EQ(q.w, c.ew);
    }
}

TEST(Quaternion, TooShortThrowsDivisionByZero) {
    // The limit applies to the length, not to single components: four times 1e-6 has length 2e-6
    // and is refused, as is -1e-05 whatever its sign.
    const float tiny[][4] = {{0, 0, 0, 0}, {0, 0, 0, 1.1920929e-05f}, {1e-6f, 1e-6f, 1e-6f, 1e-6f}, {0, -1e-05f, 0, 0}};
    for (const auto& t : tiny) {
        try {
            vyd::Quaternion q(t[0], t[1], t[2], t[3]);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Division by zero");
        }
    }
    // NaN passes the length test and stays NaN.
    vyd::Quaternion q(NAN, 0, 0, 1);
    // One NaN input makes the length NaN, so w becomes NaN too although it went in as 1.
    EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.w));
}

namespace {

// Keeps the frame's own order, so comparisons against it also check the order in which bodies are
// published.
std::vector<int32_t> bodyIds(const kinect_frame_t& frame) {
    std::vector<int32_t> ids;
    for (const kinect_body_t& b : frame.bodies) ids.push_back(b.id);
    return ids;
}

// Ticks a fresh publisher until its time line reaches `elapsed` (a multiple of the period).
kinect_frame_t frameAt(double period, double elapsed) {
    vyd::FakeKinectPublisher p(period);
    kinect_frame_t f;
    // Runs elapsed / period ticks, 501 for 10020 at period 20, and returns the last frame. Past
    // 60000 the publisher's time line wraps, so larger values would not match the time asked for.
    for (double t = 0; t < elapsed; t += period) f = p.tick().second;
    return f;
}

}  // namespace

TEST(FakeKinectPublisher, FirstTick) {
    vyd::FakeKinectPublisher p(20);
    EXPECT_TRUE(p.isOk());
    auto [publish, frame] = p.tick();
    EXPECT_TRUE(publish);
    EXPECT_EQ(frame.id, 1);
    ASSERT_EQ(bodyIds(frame), std::vector<int32_t>{1});
    ASSERT_EQ(frame.bodies[0].joints.size(), 32u);
    // Time advances before the frame is built, so the first tick already uses 20, not 0. The
    // checks below compare floats exactly, so the sum is formed in double and narrowed once at the
    // end.
    const float x = static_cast<float>(std::sin(20 * 3.14) + 1);
    EXPECT_FLOAT_EQ(x, 0.9681523f);
    for (int j = 0; j < 32; ++j) {
        const kinect_joint_t& joint = frame.bodies[0].joints[j];
        EXPECT_EQ(joint.body_id, 1);
        EXPECT_EQ(joint.joint_id, j);
        EXPECT_EQ(joint.confidence, 2);
        EXPECT_EQ(joint.position[0], x);
        EXPECT_EQ(joint.position[1], 0);
        EXPECT_EQ(joint.position[2], 0);
        EXPECT_EQ(joint.orientation[0], 0);
        EXPECT_EQ(joint.orientation[3], 1);
    }
    EXPECT_EQ(p.tick().second.id, 2);
}

TEST(FakeKinectPublisher, ScriptWindows) {
    // The times sit on the edges of the script: 10000 still has body 1 alone, 10020 adds body 3,
    // and at 20000 body 1 is gone. Order matters as well, as {4, 2, 5} shows.
    struct Case {
        double elapsed;
        std::vector<int32_t> bodies;
    } cases[] = {
        {10000, {1}},       {10020, {1, 3}},    {20000, {3}},       {22020, {3, 5}},
        {25020, {3, 4, 5}}, {37000, {4, 2, 5}}, {40000, {2, 5}},    {50000, {}},
        {55000, {}},        {60000, {}},
    };
    for (const Case& c : cases) {
        kinect_frame_t f = frameAt(20, c.elapsed);
        EXPECT_EQ(bodyIds(f), c.bodies) << c.elapsed;
        for (const kinect_body_t& b : f.bodies) {
            // The body id is the offset that separates bodies in x: at 10020, body 3 is at
            // sin(10020 * 3.14) + 3.
            const float x = static_cast<float>(std::sin(c.elapsed * 3.14) + b.id);
            EXPECT_EQ(b.joints.at(31).position[0], x) << c.elapsed << " body " << b.id;
        }
    }
}

TEST(FakeKinectPublisher, TimeLineWrapsAfterPassing60000) {
    // Period 25 reaches 60000 exactly, which is kept; then 60025, then 25 again.
    vyd::FakeKinectPublisher p(25);
    for (int i = 0; i < 2400; ++i) p.tick();  // elapsed 60000
    kinect_frame_t f = p.tick().second;       // 60025
    EXPECT_TRUE(f.bodies.empty());
    f = p.tick().second;                      // 25
    EXPECT_EQ(bodyIds(f), std::vector<int32_t>{1});
    EXPECT_EQ(f.bodies[0].joints[0].position[0], static_cast<float>(std::sin(25 * 3.14) + 1));
    EXPECT_EQ(f.id, 2402) << "the frame counter does not restart";

    // Period 20: 3001 ticks per cycle, the 3002nd is back at 20.
    vyd::FakeKinectPublisher q(20);
    kinect_frame_t first = q.tick().second;
    // With the first tick this makes 3001, ending at 60020. The next one starts again at 20 and
    // not at 40, so its x equals the first exactly.
    for (int i = 0; i < 3000; ++i) q.tick();
    kinect_frame_t again = q.tick().second;
    EXPECT_EQ(again.bodies[0].joints[0].position[0], first.bodies[0].joints[0].position[0]);
}
