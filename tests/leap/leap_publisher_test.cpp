// The synthetic hands, and the controller's hands through a scripted stand-in controller.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_leap_motion_publisher.h"
#include "leap_frame.h"
#include "leap_motion_publisher.h"
#include "leap_script.h"
#include "rotation.h"

using vyd::types::leap_frame_t;
using vyd::types::leap_hand_t;
using vyd::types::pose_t;
namespace script = vyr::leap_script;

namespace {

// Ticks two publishers and checks the frames they return: one that generates swinging hands from
// its own clock, and one that converts the hands of a scripted controller. The script is installed
// with script::use() before the publisher is constructed, and tick() then yields a publish flag
// and a frame. Expected orientations come from the same quaternion code the program uses, and
// expected positions from the same float arithmetic, so values are mostly compared exactly. This
// function gives the expected sideways swing for a clock value in milliseconds.
float syntheticSwing(double elapsed) { return std::sin(static_cast<float>(elapsed) * 0.005f) * 0.2f; }

void expectPose(const pose_t& p, const float q[4], float x, float y, float z, const std::string& what) {
    // Exact comparison without tolerance: callers have to compute the expected values in float, in
    // the same steps as the publisher.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.orientation[i], q[i]) << what << " orientation " << i;
    EXPECT_EQ(p.position[0], x) << what;
    EXPECT_EQ(p.position[1], y) << what;
    EXPECT_EQ(p.position[2], z) << what;
}

const float kIdentity[4] = {0, 0, 0, 1};

// Everything about a synthetic hand but its x.
void expectSyntheticHand(const leap_hand_t& h, int32_t id, float x) {
    const std::string what = "hand " + std::to_string(id);
    EXPECT_EQ(h.id, id);
    EXPECT_EQ(h.is_left, id == 1);
    EXPECT_EQ(h.confidence, 1.0f);
    expectPose(h.palm, kIdentity, x, 0, 0, what + " palm");
    expectPose(h.wrist, kIdentity, x, 0, 0, what + " wrist");
    // The elbow stays at the origin while palm, wrist and bones follow x.
    expectPose(h.elbow, kIdentity, 0, 0, 0, what + " elbow");
    EXPECT_EQ(h.palm_width, 0.1f);
    EXPECT_EQ(h.arm_width, 0.06f);
    // A failed ASSERT_ leaves this helper only, not the calling test, but it does keep the
    // indexing below inside the list.
    ASSERT_EQ(h.fingers.size(), 5u) << what;
    for (int32_t j = 0; j < 5; ++j) {
        const auto& f = h.fingers[j];
        EXPECT_EQ(f.hand_id, id);
        EXPECT_EQ(f.type, j);
        ASSERT_EQ(f.bones.size(), 4u);
        for (int32_t k = 0; k < 4; ++k) {
            const auto& b = f.bones[k];
            EXPECT_EQ(b.hand_id, id);
            EXPECT_EQ(b.finger_type, j);
            EXPECT_EQ(b.index, k);
            expectPose(b.pose, kIdentity, x, 0, 0, what + " bone");
            EXPECT_EQ(b.width, 0.02f);
            EXPECT_EQ(b.length, 0.05f);
        }
    }
}

}  // namespace

TEST(FakeLeapMotionPublisher, FirstTick) {
    vyd::FakeLeapMotionPublisher p(20);
    EXPECT_TRUE(p.isOk());
    auto [publish, frame] = p.tick();
    EXPECT_TRUE(publish);
    EXPECT_EQ(frame.id, 0);
    // Pins the helper to a literal value, sin(0.1) * 0.2, so that the helper and the publisher
    // cannot be wrong in the same way. The first tick already reads 20, not 0.
    EXPECT_FLOAT_EQ(syntheticSwing(20), 0.019966682f);
    ASSERT_EQ(frame.hands.size(), 1u);
    EXPECT_FLOAT_EQ(frame.hands[0].palm.position[0], 0.11996669f);
    expectSyntheticHand(frame.hands[0], 0, syntheticSwing(20) + 0.1f);
    EXPECT_EQ(p.tick().second.id, 1);
}

TEST(FakeLeapMotionPublisher, ClockAndSecondHand) {
    // Period 20: the clock runs 20, 40, ..., 30000, 30020, then 20 again.
    struct Case {
        int tick;  // 1-based
        double elapsed;
        size_t hands;
    } cases[] = {
        {750, 15000, 1}, {751, 15020, 2}, {1500, 30000, 2}, {1501, 30020, 2}, {1502, 20, 1}, {2252, 15020, 2},
    };
    vyd::FakeLeapMotionPublisher p(20);
    int done = 0;
    for (const Case& c : cases) {
        leap_frame_t f;
        // One publisher serves all the cases and cannot go back, so the cases must be listed in
        // ascending tick order.
        while (done < c.tick) {
            f = p.tick().second;
            ++done;
        }
        EXPECT_EQ(f.id, c.tick - 1) << "the frame id does not restart with the clock";
        ASSERT_EQ(f.hands.size(), c.hands) << c.tick;
        const float s = syntheticSwing(c.elapsed);
        expectSyntheticHand(f.hands[0], 0, s + 0.1f);
        if (c.hands == 2) expectSyntheticHand(f.hands[1], 1, s - 0.1f);
    }

    // Period 50 advances the clock by 50 a tick.
    vyd::FakeLeapMotionPublisher q(50);
    q.tick();
    EXPECT_EQ(q.tick().second.hands[0].palm.position[0], syntheticSwing(100) + 0.1f);
}

namespace {

// Fixture: every test scripts its own controller and leaves none behind.
class LeapMotionPublisherTest : public ::testing::Test {
protected:
    // The script is state outside the publisher, shared by the tests of this process. gtest runs
    // TearDown after a failed assertion too.
    void TearDown() override { script::reset(); }
};

// A rotation of the given angle (radians) about an axis, as Leap basis rows.
Leap::Matrix rotation(float ax, float ay, float az, float angle) {
    // The axis may have any length but zero, which would divide by zero here. The result is
    // right-handed: a quarter turn about z gives an xBasis of (0, 1, 0) and a yBasis of (-1, 0,
    // 0).
    const float n = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= n;
    ay /= n;
    az /= n;
    const float c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    // Columns of the rotation matrix are the images of the axes.
    return Leap::Matrix(Leap::Vector(t * ax * ax + c, t * ax * ay + s * az, t * ax * az - s * ay),
                        Leap::Vector(t * ax * ay - s * az, t * ay * ay + c, t * ay * az + s * ax),
                        Leap::Vector(t * ax * az + s * ay, t * ay * az - s * ax, t * az * az + c));
}

Leap::Matrix mirrored(Leap::Matrix m) {
    // Reversing one basis vector turns the determinant from 1 to -1, so a rotation becomes a
    // left-handed basis; applied twice it gives the original back. The matrix is a copy, so the
    // caller's stays as it was.
    m.xBasis = Leap::Vector(-m.xBasis.x, -m.xBasis.y, -m.xBasis.z);
    return m;
}

vyd::Quaternion quaternionOf(const Leap::Matrix& rows) {
    vyd::Matrix3 m;
    const Leap::Vector* r[3] = {&rows.xBasis, &rows.yBasis, &rows.zBasis};
    // The basis vectors are stored as rows. Filling them in as columns would transpose the matrix
    // and give the inverse rotation.
    for (int i = 0; i < 3; ++i) {
        m(i, 0) = r[i]->x;
        m(i, 1) = r[i]->y;
        m(i, 2) = r[i]->z;
    }
    return vyd::Quaternion(m, true);
}

void expectOrientation(const pose_t& p, const vyd::Quaternion& q, const std::string& what) {
    EXPECT_EQ(p.orientation[0], q.x) << what;
    EXPECT_EQ(p.orientation[1], q.y) << what;
    EXPECT_EQ(p.orientation[2], q.z) << what;
    EXPECT_EQ(p.orientation[3], q.w) << what;
}

std::string poseError(const Leap::Matrix& basis, bool left) {
    try {
        vyd::toPose(Leap::Vector(), basis, left);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// A hand with one finger per type in `types`; bone b of a finger sits at (type, b, hand id)
// cm with width b + 1 mm and length 10 * (b + 1) mm.
script::Hand scriptedHand(int32_t id, bool left, const Leap::Matrix& basis, const std::vector<int32_t>& types) {
    script::Hand h;
    h.id = id;
    h.left = left;
    h.confidence = 0.25f * static_cast<float>(id);
    h.basis = basis;
    h.palm = Leap::Vector(100, 200, -300);
    h.wrist = Leap::Vector(100, 150, -250);
    h.palmWidth = 85;
    // The arm turns about another axis than the palms used in these tests, so a mix-up of the two
    // bases shows. Arm and bones are mirrored here for a left hand, but `basis` is taken as given:
    // the caller passes it mirrored.
    h.armBasis = left ? mirrored(rotation(0, 1, 0, 0.5f)) : rotation(0, 1, 0, 0.5f);
    h.elbow = Leap::Vector(-10, 20, 400);
    h.armWidth = 62;
    for (int32_t type : types) {
        script::Finger f;
        f.type = type;
        for (int b = 0; b < 4; ++b) {
            f.bones[b].basis = left ? mirrored(rotation(1, 0, 0, 0.1f * b)) : rotation(1, 0, 0, 0.1f * b);
            f.bones[b].nextJoint = Leap::Vector(10.0f * type, 10.0f * b, 10.0f * id);
            f.bones[b].width = static_cast<float>(b + 1);
            f.bones[b].length = 10.0f * static_cast<float>(b + 1);
        }
        h.fingers.push_back(f);
    }
    return h;
}

}  // namespace

TEST_F(LeapMotionPublisherTest, WithoutControllerFramesHaveNoHands) {
    for (const char* text : {"", "frame 0\n"}) {
        script::use(script::parse(text));
        vyd::LeapMotionPublisher p(20, false, false);
        EXPECT_TRUE(p.isOk());
        // Publishing goes on without hands. The id stays 0 from tick to tick, where the synthetic
        // publisher would count up.
        for (int i = 0; i < 3; ++i) {
            auto [publish, frame] = p.tick();
            EXPECT_TRUE(publish);
            EXPECT_EQ(frame.id, 0);
            EXPECT_TRUE(frame.hands.empty());
        }
    }
}

TEST_F(LeapMotionPublisherTest, PoliciesFollowTheOptions) {
    struct Case {
        bool hmd, background;
        std::vector<std::string> calls;
    } cases[] = {
        {false, false, {"clear 4", "clear 1"}},
        {true, false, {"set 4", "clear 1"}},
        {false, true, {"clear 4", "set 1"}},
        {true, true, {"set 4", "set 1"}},
    };
    for (const Case& c : cases) {
        script::use({});
        vyd::LeapMotionPublisher p(20, c.hmd, c.background);
        // The calls are compared in order: 4 follows the first option and 1 the second, and an
        // option that is off is cleared explicitly, not left alone.
        EXPECT_EQ(script::policyCalls(), c.calls) << c.hmd << c.background;
    }
}

TEST_F(LeapMotionPublisherTest, HandsFingersAndBones) {
    const Leap::Matrix right = rotation(1, 2, 3, 0.7f);
    script::Frame frame;
    frame.id = 41;
    frame.hands.push_back(scriptedHand(4, false, right, {0, 1, 2, 3, 4}));
    // Types 3 and 1 are out of order, so a publisher that used the list position as the type would
    // fail.
    frame.hands.push_back(scriptedHand(2, true, mirrored(right), {3, 1}));
    script::use({frame});

    vyd::LeapMotionPublisher p(20, false, false);
    auto [publish, out] = p.tick();
    EXPECT_TRUE(publish);
    EXPECT_EQ(out.id, 41);
    ASSERT_EQ(out.hands.size(), 2u);
    const vyd::Quaternion palm = quaternionOf(right);
    const vyd::Quaternion arm = quaternionOf(rotation(0, 1, 0, 0.5f));
    for (size_t i = 0; i < 2; ++i) {
        const leap_hand_t& h = out.hands[i];
        const script::Hand& s = frame.hands[i];
        const std::string what = "hand " + std::to_string(s.id);
        EXPECT_EQ(h.id, s.id);
        EXPECT_EQ(h.is_left, s.left);
        EXPECT_EQ(h.confidence, s.confidence);
        // Both hands hold the same rotation: the left hand's basis is mirrored in x.
        expectOrientation(h.palm, palm, what + " palm");
        // The wrist has a position of its own but shares the palm's orientation; the elbow takes
        // the arm's.
        expectOrientation(h.wrist, palm, what + " wrist");
        expectOrientation(h.elbow, arm, what + " elbow");
        // Taken from the output, so for the palm the next check tests just the position; its
        // orientation was compared above.
        const float q[4] = {h.palm.orientation[0], h.palm.orientation[1], h.palm.orientation[2], h.palm.orientation[3]};
        expectPose(h.palm, q, 0.1f, 0.2f, -0.3f, what + " palm");
        expectPose(h.wrist, q, 0.1f, 0.15f, -0.25f, what + " wrist");
        EXPECT_EQ(h.elbow.position[0], -0.01f);
        EXPECT_EQ(h.elbow.position[1], 0.02f);
        EXPECT_EQ(h.elbow.position[2], 0.4f);
        EXPECT_EQ(h.palm_width, 0.085f);
        EXPECT_EQ(h.arm_width, 0.062f);
        ASSERT_EQ(h.fingers.size(), s.fingers.size()) << what;
        for (size_t j = 0; j < s.fingers.size(); ++j) {
            const auto& f = h.fingers[j];
            EXPECT_EQ(f.hand_id, s.id);
            EXPECT_EQ(f.type, s.fingers[j].type) << "fingers in list order";
            ASSERT_EQ(f.bones.size(), 4u);
            for (int b = 0; b < 4; ++b) {
                const auto& bone = f.bones[b];
                const std::string at = what + " finger " + std::to_string(f.type) + " bone " + std::to_string(b);
                EXPECT_EQ(bone.hand_id, s.id) << at;
                EXPECT_EQ(bone.finger_type, f.type) << at;
                EXPECT_EQ(bone.index, b) << at;
                expectOrientation(bone.pose, quaternionOf(rotation(1, 0, 0, 0.1f * b)), at);
                // The expected value is one float division by 1000, millimetres to metres, which
                // exact comparison depends on.
                EXPECT_EQ(bone.pose.position[0], static_cast<float>(10 * f.type) / 1000) << at;
                EXPECT_EQ(bone.pose.position[1], static_cast<float>(10 * b) / 1000) << at;
                EXPECT_EQ(bone.pose.position[2], static_cast<float>(10 * s.id) / 1000) << at;
                EXPECT_EQ(bone.width, static_cast<float>(b + 1) / 1000) << at;
                EXPECT_EQ(bone.length, static_cast<float>(10 * (b + 1)) / 1000) << at;
            }
        }
    }
}

TEST_F(LeapMotionPublisherTest, FrameIdsKeepTheirLow32Bits) {
    // Ids beyond 32 bits wrap: 2147483648 becomes the lowest int32, 4294967295 becomes -1, and
    // 4294967296 + 12 leaves 12.
    struct Case {
        int64_t sensor;
        int32_t published;
    } cases[] = {
        {7, 7}, {2147483647, 2147483647}, {2147483648LL, -2147483647 - 1}, {4294967295LL, -1},
        {4294967296LL + 12, 12}, {-3, -3},
    };
    std::vector<script::Frame> frames;
    for (const Case& c : cases) frames.push_back({c.sensor, {}});
    script::use(frames);
    vyd::LeapMotionPublisher p(20, false, false);
    for (const Case& c : cases) EXPECT_EQ(p.tick().second.id, c.published) << c.sensor;
    EXPECT_EQ(p.tick().second.id, 7) << "the script starts over";
}

TEST_F(LeapMotionPublisherTest, BasisHandedness) {
    const Leap::Matrix rightHanded = rotation(0.3f, -1, 0.2f, 2.0f);
    const Leap::Matrix leftHanded = mirrored(rightHanded);
    Leap::Matrix sheared = rightHanded;
    // Tilting one axis by 0.01 is enough: the basis vectors are no longer at right angles, and the
    // matrix must be refused before its handedness matters.
    sheared.yBasis.x += 0.01f;
    struct Case {
        const char* name;
        Leap::Matrix basis;
        bool left;
        std::string error;
    } cases[] = {
        {"right hand, right-handed basis", rightHanded, false, ""},
        {"left hand, left-handed basis", leftHanded, true, ""},
        {"right hand, left-handed basis", leftHanded, false, "Invalid argument: Matrix is not special"},
        {"left hand, right-handed basis", rightHanded, true, "Invalid argument: Matrix is not special"},
        {"sheared basis", sheared, false, "Invalid argument: Matrix is not orthogonal"},
    };
    for (const Case& c : cases) EXPECT_EQ(poseError(c.basis, c.left), c.error) << c.name;

    // Millimetres to metres; the basis origin plays no part.
    Leap::Matrix withOrigin = rightHanded;
    withOrigin.origin = Leap::Vector(5, 6, 7);
    const pose_t p = vyd::toPose(Leap::Vector(-1500, 0.5f, 250), withOrigin, false);
    expectOrientation(p, quaternionOf(rightHanded), "toPose");
    EXPECT_EQ(p.position[0], -1.5f);
    EXPECT_EQ(p.position[1], 0.0005f);
    EXPECT_EQ(p.position[2], 0.25f);
}

TEST_F(LeapMotionPublisherTest, HandWithABasisThatIsNotARotationIsLeftOut) {
    const Leap::Matrix right = rotation(0, 0, 1, 1.0f);
    script::Hand palmFlipped = scriptedHand(2, false, mirrored(right), {1});
    script::Hand boneSheared = scriptedHand(3, true, mirrored(right), {0, 1});
    // One bad bone, the third of the second finger, has to remove the whole hand and not just the
    // finger.
    boneSheared.fingers[1].bones[2].basis.zBasis.z = 1.5f;
    script::Hand armNaN = scriptedHand(4, false, right, {});
    // Comparisons with NaN are false, so a test of the form "error greater than tolerance" would
    // let this basis through. The hand has no fingers, which leaves the arm as its one defect.
    armNaN.armBasis.yBasis.y = NAN;

    script::Frame frame;
    frame.id = 9;
    frame.hands = {scriptedHand(1, false, right, {0}), palmFlipped, boneSheared, armNaN,
                   scriptedHand(5, true, mirrored(right), {4})};
    script::use({frame});
    vyd::LeapMotionPublisher p(20, false, false);
    auto [publish, out] = p.tick();
    EXPECT_TRUE(publish);
    EXPECT_EQ(out.id, 9);
    std::vector<int32_t> ids;
    for (const leap_hand_t& h : out.hands) ids.push_back(h.id);
    // Hand 5 comes after three rejected ones, so a bad hand must not end the conversion of the
    // frame, and the order of the remaining hands is kept.
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 5}));
    ASSERT_EQ(out.hands.size(), 2u);
    // at() throws when the list is empty, so a hand that lost its finger fails the test too. Type
    // 4 belongs to hand 5 alone, which shows that no fingers were carried over from a rejected
    // hand.
    EXPECT_EQ(out.hands[1].fingers.at(0).type, 4);
}
