#pragma once

// Leap hand frame: the record leap_server publishes, and its MessagePack form.

#include <cstdint>
#include <vector>

#include "pose.h"
#include "wamp/message.h"
#include "wamp/msgpack.h"
#include "wamp/rpc.h"

namespace vyd {
namespace types {

struct leap_bone_t {
    int32_t hand_id = 0;
    int32_t finger_type = 0;
    int32_t index = 0;  // bone number 0 to 3
    pose_t pose;        // bone basis; position of the bone's next joint
    float width = 0;    // metres
    float length = 0;   // metres
};

struct leap_finger_t {
    int32_t hand_id = 0;
    int32_t type = 0;
    std::vector<leap_bone_t> bones;
};

struct leap_hand_t {
    int32_t id = 0;
    bool is_left = false;
    float confidence = 0;
    pose_t palm;
    pose_t wrist;
    pose_t elbow;
    float palm_width = 0;  // metres
    float arm_width = 0;   // metres
    std::vector<leap_finger_t> fingers;
};

struct leap_frame_t {
    int32_t id = 0;
    std::vector<leap_hand_t> hands;
};

// Appends the bones array (header and elements).
void pack(vyr::wamp::PackBuffer& pb, const std::vector<leap_bone_t>& bones);
// Appends a hand's fields from is_left on, fingers included; the caller has written the
// hand's array header and id.
void pack(vyr::wamp::PackBuffer& pb, const leap_hand_t& hand);
// Appends the whole frame: [id, [[id, is_left, confidence, palm, wrist, elbow, palm_width,
// arm_width, [[hand_id, type, [bone...]]...]]...]].
void pack(vyr::wamp::PackBuffer& pb, const leap_frame_t& frame);

}  // namespace types
}  // namespace vyd

namespace vyr {
namespace wamp {

// Appends the frame as one positional argument; returns the bytes packed.
inline uint64_t addArgument(Message& message, const vyd::types::leap_frame_t& frame) {
    return addPackedArgument(message, frame);
}

// The frame as an argument of the router's own publications.
inline void appendArgument(Message& message, const vyd::types::leap_frame_t& frame) { addArgument(message, frame); }

}  // namespace wamp
}  // namespace vyr
