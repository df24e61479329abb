#pragma once

// A rigid pose: the orientation and position that the Leap and OpenVR frames carry.

#include "wamp/msgpack.h"

namespace vyd {
namespace types {

struct pose_t {
    float orientation[4] = {0, 0, 0, 1};  // unit quaternion x, y, z, w
    float position[3] = {0, 0, 0};        // x, y, z in metres
};

// Appends [qx, qy, qz, qw, px, py, pz]: always 36 bytes.
void pack(vyr::wamp::PackBuffer& pb, const pose_t& pose);

}  // namespace types
}  // namespace vyd
