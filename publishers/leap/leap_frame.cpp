/*
 * Writes Leap frames as nested MessagePack arrays, positional and without field names, so the
 * order of the calls is the format. The frame overload opens each hand and writes its id, the hand
 * overload adds the remaining fields and fingers, and bones and poses have overloads of their own.
 */
#include "leap_frame.h"

namespace vyd {
namespace types {

using vyr::wamp::PackBuffer;
using vyr::wamp::packArrayHeader;
using vyr::wamp::packFloat32;
using vyr::wamp::packInt32;

void pack(PackBuffer& pb, const pose_t& pose) {
    packArrayHeader(pb, 7);
    for (float v : pose.orientation) packFloat32(pb, v);
    for (float v : pose.position) packFloat32(pb, v);
}

void pack(PackBuffer& pb, const std::vector<leap_bone_t>& bones) {
    packArrayHeader(pb, bones.size());
    for (const leap_bone_t& b : bones) {
        // The pose counts as one of the six, because it is a nested array.
        packArrayHeader(pb, 6);
        packInt32(pb, b.hand_id);
        packInt32(pb, b.finger_type);
        packInt32(pb, b.index);
        pack(pb, b.pose);
        packFloat32(pb, b.width);
        packFloat32(pb, b.length);
    }
}

// Writes eight elements: is_left, confidence, three poses, two widths and the fingers array.
void pack(PackBuffer& pb, const leap_hand_t& hand) {
    vyr::wamp::packBool(pb, hand.is_left);
    packFloat32(pb, hand.confidence);
    pack(pb, hand.palm);
    pack(pb, hand.wrist);
    pack(pb, hand.elbow);
    packFloat32(pb, hand.palm_width);
    packFloat32(pb, hand.arm_width);
    packArrayHeader(pb, hand.fingers.size());
    for (const leap_finger_t& f : hand.fingers) {
        packArrayHeader(pb, 3);
        packInt32(pb, f.hand_id);
        packInt32(pb, f.type);
        pack(pb, f.bones);
    }
}

void pack(PackBuffer& pb, const leap_frame_t& frame) {
    packArrayHeader(pb, 2);
    packInt32(pb, frame.id);
    packArrayHeader(pb, frame.hands.size());
    for (const leap_hand_t& hand : frame.hands) {
        // Nine is the id below plus the eight elements of the hand overload; adding a field there
        // means raising this count.
        packArrayHeader(pb, 9);
        packInt32(pb, hand.id);
        pack(pb, hand);
    }
}

}  // namespace types
}  // namespace vyd
