/*
 * Generates hands whose x follows a sine of an accumulated tick clock, with every finger and bone
 * filled in so that consumers get complete frames. One hand is present throughout and a second
 * joins late in the cycle.
 */
#include "fake_leap_motion_publisher.h"

#include <cmath>

namespace vyd {

namespace {

constexpr double kCycleMs = 30000;
constexpr double kSecondHandAfterMs = 15000;

types::leap_hand_t syntheticHand(int32_t i, float x) {
    types::leap_hand_t hand;
    hand.id = i;
    hand.is_left = i == 1;
    hand.confidence = 1.0f;
    hand.palm.position[0] = x;
    // Copied after the palm's x is set, so both share it; the elbow keeps its default pose at the
    // origin.
    hand.wrist = hand.palm;
    hand.palm_width = 0.1f;
    hand.arm_width = FakeLeapMotionPublisher::kArmWidth;
    for (int32_t j = 0; j < 5; ++j) {
        types::leap_finger_t finger;
        finger.hand_id = i;
        finger.type = j;
        for (int32_t k = 0; k < 4; ++k) {
            types::leap_bone_t bone;
            bone.hand_id = i;
            bone.finger_type = j;
            bone.index = k;
            bone.pose.position[0] = x;
            bone.width = 0.02f;
            bone.length = 0.05f;
            finger.bones.push_back(bone);
        }
        hand.fingers.push_back(std::move(finger));
    }
    return hand;
}

}  // namespace

FakeLeapMotionPublisher::FakeLeapMotionPublisher(double period) : period_ms(period) {}

std::pair<bool, types::leap_frame_t> FakeLeapMotionPublisher::tick() {
    // Tested before the step, so the clock can pass 30000 by up to one period before it restarts.
    if (elapsed_ms > kCycleMs) elapsed_ms = 0;
    elapsed_ms += period_ms;
    const float s = std::sin(static_cast<float>(elapsed_ms) * 0.005f) * 0.2f;

    types::leap_frame_t frame;
    // The id is taken before the increment, so the first frame is 0.
    frame.id = counter;
    // The counter wraps instead of overflowing after 2^31 - 1 frames.
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
    // With s between -0.2 and 0.2, this hand moves from -0.1 to 0.3 and the second from -0.3 to
    // 0.1.
    frame.hands.push_back(syntheticHand(0, s + 0.1f));
    if (elapsed_ms > kSecondHandAfterMs) frame.hands.push_back(syntheticHand(1, s - 0.1f));
    return {true, std::move(frame)};
}

}  // namespace vyd
