#pragma once

// Synthetic head-mounted display, controllers and twelve trackers moving along fixed lines,
// for running without a runtime.

#include <utility>

#include "openvr_frame.h"
#include "publisher.h"

namespace vyd {

class FakeOpenVRPublisher : public IPublisher<types::openvr_frame_t> {
public:
    explicit FakeOpenVRPublisher(double period_ms);
    ~FakeOpenVRPublisher() override {}

    std::pair<bool, types::openvr_frame_t> tick() override;
    bool isOk() override { return ok; }

private:
    bool ok = true;
    double period_ms;
    double elapsed_ms = 0;
};

}  // namespace vyd
