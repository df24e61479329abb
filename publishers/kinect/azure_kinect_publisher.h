#pragma once

// Azure Kinect bodies: the depth camera's captures through the body tracker, 32 joints a
// body (azure_kinect_server only; kinect2_server has its own KinectPublisher).

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <k4a/k4a.h>
#include <k4abt.h>

#include "kinect_frame.h"
#include "publisher.h"

namespace vyd {

namespace k4a_owner {
// Stops the cameras, then closes the device.
struct CloseDevice {
    void operator()(k4a_device_t device) const;
};
// Shuts the tracker down, then destroys it.
struct DestroyTracker {
    void operator()(k4abt_tracker_t tracker) const;
};
}  // namespace k4a_owner

class KinectPublisher : public IPublisher<types::kinect_frame_t> {
public:
    // smoothing is a factor (0..1); model_path is used when the file can be opened, else the
    // tracker's own model. Prints its progress; the outcome is in isOk.
    KinectPublisher(float smoothing, int device_id, int processing_mode, int gpu_id, std::string model_path);
    ~KinectPublisher() override {}
    KinectPublisher(const KinectPublisher&) = delete;
    KinectPublisher& operator=(const KinectPublisher&) = delete;

    // The tracker's newest bodies; never waits. The frame id counts every tick.
    std::pair<bool, types::kinect_frame_t> tick() override;
    bool isOk() override { return ok; }

private:
    int32_t counter = 0;
    bool ok = false;
    // Released in the reverse order: the tracker first.
    std::unique_ptr<std::remove_pointer_t<k4a_device_t>, k4a_owner::CloseDevice> device;
    std::unique_ptr<std::remove_pointer_t<k4abt_tracker_t>, k4a_owner::DestroyTracker> tracker;
};

}  // namespace vyd
