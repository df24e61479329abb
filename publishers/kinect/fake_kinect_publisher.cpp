/*
 * Plays a looping script of bodies in place of a sensor: each tick numbers a frame, advances a
 * clock by the period and adds a body for every script row whose time window holds the clock. Time
 * is counted in ticks, not read from a real clock.
 */
#include "fake_kinect_publisher.h"

#include <cmath>
#include <limits>

namespace vyd {

namespace {

struct ScriptRow {
    int32_t body;
    double from;  // exclusive
    double to;    // exclusive
};

// Bodies in the order they are appended to a frame.
constexpr ScriptRow kScript[] = {
    {1, -std::numeric_limits<double>::infinity(), 20000}, {3, 10000, 30000}, {4, 25000, 40000}, {2, 35000, 50000}, {5, 22000, 50000},
};

constexpr int kJoints = 32;
constexpr double kWrapMs = 60000;

}  // namespace

FakeKinectPublisher::FakeKinectPublisher(double period) : period_ms(period) {}

std::pair<bool, types::kinect_frame_t> FakeKinectPublisher::tick() {
    types::kinect_frame_t frame;
    // The counter wraps instead of overflowing after 2^31 - 1 frames.
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
    frame.id = counter;
    // The reset is tested before the step, so a frame's time is never 0 for a positive period.
    // From 50000 to the reset no row matches and frames go out empty.
    if (elapsed_ms > kWrapMs) elapsed_ms = 0;
    elapsed_ms += period_ms;

    for (const ScriptRow& row : kScript) {
        // At 27000 the rows of bodies 3, 4 and 5 match, in that order.
        if (!(elapsed_ms > row.from && elapsed_ms < row.to)) continue;
        types::kinect_body_t body;
        body.id = row.body;
        // The sine adds at most 1 either way, so body 3 stays between 2 and 4 on x.
        const float x = static_cast<float>(std::sin(elapsed_ms * 3.14) + row.body);
        body.joints.resize(kJoints);
        for (int j = 0; j < kJoints; ++j) {
            types::kinect_joint_t& joint = body.joints[j];
            joint.body_id = row.body;
            joint.joint_id = j;
            joint.orientation[3] = 1;
            joint.position[0] = x;
            joint.confidence = 2;
        }
        frame.bodies.push_back(std::move(body));
    }
    return {true, std::move(frame)};
}

}  // namespace vyd
