/*
 * Produces a full set of devices from a single sine value per tick: the display moves along z, the
 * controllers along y and the trackers along x. Position and velocities are offsets of that same
 * sine, not derivatives of each other, so consumers can't integrate one into another.
 */
#include "fake_openvr_publisher.h"

#include <cmath>

namespace vyd {

namespace {

constexpr int kTrackers = 12;

// Connected and valid, identity orientation, position and velocities as given.
types::openvr_device_t moving(const float (&position)[3], const float (&angular)[3], const float (&linear)[3],
                              int32_t index, int32_t role) {
    types::openvr_device_t d;
    d.connected = true;
    d.valid = true;
    for (int k = 0; k < 3; ++k) {
        d.pose.position[k] = position[k];
        d.angular_velocity[k] = angular[k];
        d.velocity[k] = linear[k];
    }
    d.index = index;
    d.role = role;
    return d;
}

}  // namespace

FakeOpenVRPublisher::FakeOpenVRPublisher(double period) : period_ms(period) {}

std::pair<bool, types::openvr_frame_t> FakeOpenVRPublisher::tick() {
    elapsed_ms = period_ms + elapsed_ms;
    // Amplitude 0.2 m, period 2 pi / 0.005 ms.
    const float s = std::sin(static_cast<float>(elapsed_ms) * 0.005f) * 0.2f;

    types::openvr_frame_t frame;
    frame.hmd = moving({0, 0, s + 1}, {0, 0, s + 3}, {0, 0, s + 2}, 0, types::kNoRole);
    frame.right = moving({0, s + 1, 0}, {0, s + 3, 0}, {0, s + 2, 0}, 0, types::kNoRole);
    // Mirrors the right controller: at s = 0.1 the right is at 1.1 and the left at 0.9.
    frame.left = moving({0, 1 - s, 0}, {0, 3 - s, 0}, {0, 2 - s, 0}, 0, types::kNoRole);
    for (int i = 0; i < kTrackers; ++i) {
        const float x = static_cast<float>(i);
        // Indices run from 3 to 14 and roles from 0 to 11. At s = 0.1 tracker 2 has position 2.1,
        // linear velocity 3.1 and angular velocity 4.1.
        frame.trackers.push_back(moving({x + s, 0, 0}, {(x + 2) + s, 0, 0}, {(x + 1) + s, 0, 0}, i + 3, i));
    }
    return {true, std::move(frame)};
}

}  // namespace vyd
