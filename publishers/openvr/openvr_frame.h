#pragma once

// OpenVR frame: head-mounted display, both hand controllers with their button flags and the
// generic trackers, each a pose with velocities; and its MessagePack form.

#include <cstdint>
#include <vector>

#include "pose.h"
#include "wamp/message.h"
#include "wamp/msgpack.h"
#include "wamp/rpc.h"

namespace vyd {
namespace types {

// Role of a device without a body role.
constexpr int32_t kNoRole = 12;

struct openvr_device_t {
    bool connected = false;
    bool valid = false;
    pose_t pose;                               // standing tracking space, metres
    double angular_velocity[3] = {0, 0, 0};
    double velocity[3] = {0, 0, 0};
    int32_t index = 0;                         // tracked-device index
    int32_t role = kNoRole;                    // body role of a tracker, 0 to 11
};

struct openvr_frame_t {
    openvr_device_t hmd;
    openvr_device_t right;
    openvr_device_t left;
    std::vector<int32_t> right_buttons;  // trigger, touchpad, grip per controller state read
    std::vector<int32_t> left_buttons;
    std::vector<openvr_device_t> trackers;  // ascending device index
};

// Appends 0xcb and the big-endian IEEE-754 double: 9 bytes.
void packFloat64(vyr::wamp::PackBuffer& pb, double v);
// Appends the array header and each value in its smallest integer form.
void pack(vyr::wamp::PackBuffer& pb, const std::vector<int32_t>& values);
// Appends [connected, valid, pose, [wx, wy, wz, vx, vy, vz], index, role] without its header.
void pack(vyr::wamp::PackBuffer& pb, const openvr_device_t& device);
// Appends [hmd, right, left, [right_buttons], [left_buttons], [tracker, ...]].
void pack(vyr::wamp::PackBuffer& pb, const openvr_frame_t& frame);

}  // namespace types
}  // namespace vyd

namespace vyr {
namespace wamp {

// Appends the frame as one positional argument; returns the bytes packed.
inline uint64_t addArgument(Message& message, const vyd::types::openvr_frame_t& frame) {
    return addPackedArgument(message, frame);
}

// The frame as an argument of the router's own publications.
inline void appendArgument(Message& message, const vyd::types::openvr_frame_t& frame) { addArgument(message, frame); }

}  // namespace wamp
}  // namespace vyr
