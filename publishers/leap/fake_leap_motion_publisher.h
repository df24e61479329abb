#pragma once

// Synthetic hands on a 30-second cycle, for running without a controller.

#include <cstdint>
#include <utility>

#include "leap_frame.h"
#include "publisher.h"

namespace vyd {

class FakeLeapMotionPublisher : public IPublisher<types::leap_frame_t> {
public:
    // Forearm width of the synthetic hands, in metres.
    static constexpr float kArmWidth = 0.06f;

    explicit FakeLeapMotionPublisher(double period_ms);
    ~FakeLeapMotionPublisher() override {}

    // A right hand swinging along x; a left hand 0.2 m lower in x joins it for the second
    // half of each cycle.
    std::pair<bool, types::leap_frame_t> tick() override;
    bool isOk() override { return ok; }

private:
    int32_t counter = 0;
    double period_ms;
    double elapsed_ms = 0;
    bool ok = true;
};

}  // namespace vyd
