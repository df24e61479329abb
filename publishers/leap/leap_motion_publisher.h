#pragma once

// Hands from the Leap Motion controller, one frame per tick.

#include <utility>

#include "Leap.h"
#include "leap_frame.h"
#include "publisher.h"

namespace vyd {

// The pose of a Leap position (millimetres) and basis, checked as a rotation. A left hand's
// basis is left-handed: its x basis vector is negated first. Throws the texts of the
// checked Quaternion(const Matrix3&, bool) when the basis is not a rotation.
types::pose_t toPose(const Leap::Vector& position, const Leap::Matrix& basis, bool is_left);

class LeapMotionPublisher : public IPublisher<types::leap_frame_t> {
public:
    // hmd: optimise for a head-mounted display; background: frames also while in the background.
    LeapMotionPublisher(double period_ms, bool hmd, bool background);
    ~LeapMotionPublisher() override;
    LeapMotionPublisher(const LeapMotionPublisher&) = delete;
    LeapMotionPublisher& operator=(const LeapMotionPublisher&) = delete;

    // The newest frame; a hand whose bases are not rotations is left out of it.
    std::pair<bool, types::leap_frame_t> tick() override;
    bool isOk() override { return ok; }

private:
    double period_ms;
    bool ok = false;
    Leap::Controller* controller = nullptr;
};

}  // namespace vyd
