#pragma once

// Frames from the OpenVR runtime: head-mounted display, hand controllers with their button
// flags, and generic trackers with their body role.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <openvr.h>

#include "openvr_frame.h"
#include "publisher.h"

namespace vyd {

class OpenVRPublisher : public IPublisher<types::openvr_frame_t> {
public:
    // Attaches to the runtime and prints what it finds; on failure prints
    // "OpenVR Init Failed: " and the runtime's description, and every tick returns false.
    explicit OpenVRPublisher(double period_ms);
    ~OpenVRPublisher() override;

    OpenVRPublisher(const OpenVRPublisher&) = delete;
    OpenVRPublisher& operator=(const OpenVRPublisher&) = delete;

    std::pair<bool, types::openvr_frame_t> tick() override;
    bool isOk() override { return ok; }

    // Orientation from the rotation block (unchecked, normalised), position from the translation.
    static types::pose_t toPose(const vr::TrackedDevicePose_t& pose);
    // Tracked-device index to role index, from the role paths' input sources.
    void updateRoleMap();

private:
    bool ok = false;
    double period_ms;
    vr::IVRSystem* system = nullptr;
    std::unique_ptr<vr::TrackedDevicePose_t[]> poses;
    std::map<int32_t, int32_t> role_map;
    std::vector<uint64_t> input_sources;

    void printEvents();
};

}  // namespace vyd
