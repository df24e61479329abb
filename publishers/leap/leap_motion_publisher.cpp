/*
 * Polls the Leap controller and converts its newest frame into the published record. Each tick
 * walks hands, fingers and bones; toPose turns every position and basis into metres and a
 * quaternion, and throws on a bad basis. The throw passes through toHand up to tick, where it is
 * caught per hand. The controller is configured once in the constructor and owned until the
 * destructor.
 */
#include "leap_motion_publisher.h"

#include <cstdint>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "rotation.h"

namespace vyd {

namespace {

// Millimetres in a metre: a palm 250 above the device is published as 0.25.
constexpr float kMillimetre = 1000;

// Basis vectors go in as rows, the layout that the Quaternion constructor expects; as columns they
// would give the inverse rotation.
void setRow(Matrix3& m, int row, const Leap::Vector& v) {
    m(row, 0) = v.x;
    m(row, 1) = v.y;
    m(row, 2) = v.z;
}

// The hand with its fingers; throws when one of its bases is not a rotation.
types::leap_hand_t toHand(const Leap::Hand& hand) {
    types::leap_hand_t out;
    const bool left = hand.isLeft();
    out.id = hand.id();
    out.is_left = left;
    out.confidence = hand.confidence();
    out.palm = toPose(hand.palmPosition(), hand.basis(), left);
    // The wrist has no basis of its own here and takes the hand's; the elbow takes the arm's.
    out.wrist = toPose(hand.wristPosition(), hand.basis(), left);
    const Leap::Arm arm = hand.arm();
    out.elbow = toPose(arm.elbowPosition(), arm.basis(), left);
    out.palm_width = hand.palmWidth() / kMillimetre;
    out.arm_width = arm.width() / kMillimetre;

    const Leap::FingerList fingers = hand.fingers();
    for (Leap::FingerList::const_iterator it = fingers.begin(); it != fingers.end(); ++it) {
        const Leap::Finger finger = *it;
        types::leap_finger_t f;
        f.hand_id = out.id;
        f.type = finger.type();
        Leap::Bone bone;
        // Bone types are numbered 0 to 3, from the palm outwards, so the loop index serves as both
        // type and published index.
        for (int i = 0; i < 4; ++i) {
            bone = finger.bone(static_cast<Leap::Bone::Type>(i));
            types::leap_bone_t b;
            b.hand_id = out.id;
            b.finger_type = f.type;
            b.index = i;
            // One bad bone basis throws out of toHand, and the partly built hand is discarded with
            // it.
            b.pose = toPose(bone.nextJoint(), bone.basis(), left);
            b.width = bone.width() / kMillimetre;
            b.length = bone.length() / kMillimetre;
            f.bones.push_back(b);
        }
        out.fingers.push_back(std::move(f));
    }
    return out;
}

}  // namespace

types::pose_t toPose(const Leap::Vector& position, const Leap::Matrix& basis, bool is_left) {
    Matrix3 m;
    setRow(m, 0, basis.xBasis);
    setRow(m, 1, basis.yBasis);
    setRow(m, 2, basis.zBasis);
    // Mirroring one axis flips the sign of the determinant: a left hand's -1 becomes 1, without
    // which the check below would reject every left hand.
    if (is_left)
        for (int c = 0; c < 3; ++c) m(0, c) = -m(0, c);
    types::pose_t pose;
    Quaternion(m, true).copyTo(pose.orientation);
    pose.position[0] = position.x / kMillimetre;
    pose.position[1] = position.y / kMillimetre;
    pose.position[2] = position.z / kMillimetre;
    return pose;
}

LeapMotionPublisher::LeapMotionPublisher(double period, bool hmd, bool background) : period_ms(period) {
    controller = new Leap::Controller();
    ok = controller != nullptr;
    if (!controller) return;
    // Both policies are set or cleared explicitly, so the outcome follows the arguments and not
    // the defaults.
    if (hmd) controller->setPolicy(Leap::Controller::POLICY_OPTIMIZE_HMD);
    else controller->clearPolicy(Leap::Controller::POLICY_OPTIMIZE_HMD);
    if (background) controller->setPolicy(Leap::Controller::POLICY_BACKGROUND_FRAMES);
    else controller->clearPolicy(Leap::Controller::POLICY_BACKGROUND_FRAMES);
}

LeapMotionPublisher::~LeapMotionPublisher() { delete controller; }

std::pair<bool, types::leap_frame_t> LeapMotionPublisher::tick() {
    const Leap::Frame frame = controller->frame(0);
    types::leap_frame_t out;
    // Keeps the low 32 bits of the 64-bit id: 4294967301, which is 2^32 + 5, goes out as 5.
    out.id = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(frame.id())));
    const Leap::HandList hands = frame.hands();
    for (Leap::HandList::const_iterator it = hands.begin(); it != hands.end(); ++it) {
        const Leap::Hand hand = *it;
        // The try sits inside the loop so that one failure costs one hand and not the frame.
        try {
            out.hands.push_back(toHand(hand));
        } catch (const std::runtime_error& e) {
            // A basis that is not a rotation spoils the whole hand; the other hands go out.
            if (auto log = spdlog::get("libvyr2_log")) log->debug("leap: hand {} left out: {}", hand.id(), e.what());
        }
    }
    return {true, std::move(out)};
}

}  // namespace vyd
