#pragma once

// Synthetic bodies on a 60-second script, for running without a sensor.

#include <cstdint>
#include <utility>

#include "kinect_frame.h"
#include "publisher.h"

namespace vyd {

class FakeKinectPublisher : public IPublisher<types::kinect_frame_t> {
public:
    explicit FakeKinectPublisher(double period_ms);
    ~FakeKinectPublisher() override {}

    std::pair<bool, types::kinect_frame_t> tick() override;
    bool isOk() override { return true; }

private:
    int32_t counter = 0;
    double period_ms;
    double elapsed_ms = 0;
};

}  // namespace vyd
