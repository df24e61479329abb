#pragma once

// Kinect body frame: the record every Kinect device server publishes, and its MessagePack form.

#include <cstdint>
#include <vector>

#include "wamp/message.h"
#include "wamp/msgpack.h"
#include "wamp/rpc.h"

namespace vyd {
namespace types {

struct kinect_joint_t {
    int32_t body_id = 0;
    int32_t joint_id = 0;
    float orientation[4] = {0, 0, 0, 0};  // x, y, z, w
    float position[3] = {0, 0, 0};        // x, y, z in metres
    int32_t confidence = 0;
};

struct kinect_body_t {
    int32_t id = 0;
    std::vector<kinect_joint_t> joints;
};

struct kinect_frame_t {
    int32_t id = 0;
    std::vector<kinect_body_t> bodies;
};

// Sets the joint's orientation to (x, y, z, w) normalised. False, and the joint unchanged, when
// they have (almost) no length to normalise ("Division by zero").
bool setOrientation(kinect_joint_t& joint, float x, float y, float z, float w);

// Appends the joints array (header and elements).
void pack(vyr::wamp::PackBuffer& pb, const std::vector<kinect_joint_t>& joints);
// Appends the whole frame: [id, [[body id, [joints...]]...]].
void pack(vyr::wamp::PackBuffer& pb, const kinect_frame_t& frame);

}  // namespace types
}  // namespace vyd

namespace vyr {
namespace wamp {

// Appends the frame as one positional argument; returns the bytes packed.
inline uint64_t addArgument(Message& message, const vyd::types::kinect_frame_t& frame) {
    return addPackedArgument(message, frame);
}

// The frame as an argument of the router's own publications.
inline void appendArgument(Message& message, const vyd::types::kinect_frame_t& frame) { addArgument(message, frame); }

}  // namespace wamp
}  // namespace vyr
