/*
 * Polls the OpenVR runtime and turns its table of up to 64 tracked devices into a frame on
 * request. The constructor attaches to the runtime, prints a count of connected devices and
 * resolves the body-role paths to input handles, kept in path order so that a handle's position is
 * the role number. A tick drains the event queue, rebuilds the device-to-role map from those
 * handles, reads the poses in one call and then sorts the devices by class into the frame. A null
 * system pointer marks a failed attach: tick then returns false and the destructor has nothing to
 * shut down.
 */
#include "openvr_publisher.h"

#include <iostream>

#include "rotation.h"

namespace vyd {

namespace {

constexpr uint32_t kMaxDevices = 64;

constexpr int32_t kApplicationOther = 0;
constexpr int32_t kUniverseStanding = 1;

constexpr int32_t kClassHmd = 1;
constexpr int32_t kClassController = 2;
constexpr int32_t kClassTracker = 3;
constexpr int32_t kClassReference = 4;

constexpr int32_t kRoleLeftHand = 1;
constexpr int32_t kRoleRightHand = 2;

constexpr uint32_t kEventActivated = 100;
constexpr uint32_t kEventDeactivated = 101;

// The operand is widened to 64 bits before the shift; shifting a plain int by 32 or 33 would be
// undefined.
constexpr uint64_t kGrip = uint64_t(1) << 2;
constexpr uint64_t kTouchpad = uint64_t(1) << 32;
constexpr uint64_t kTrigger = uint64_t(1) << 33;

// Body-role paths; a tracker's role is the position of its path here.
constexpr const char* kRolePaths[] = {
    "/user/foot/right",  "/user/foot/left",  "/user/shoulder/right", "/user/shoulder/left",
    "/user/elbow/right", "/user/elbow/left", "/user/knee/right",     "/user/knee/left",
    "/user/waist",       "/user/chest",      "/user/camera",         "/user/keyboard",
};

int32_t deviceClass(vr::IVRSystem* system, vr::TrackedDeviceIndex_t i) {
    return static_cast<int32_t>(system->GetTrackedDeviceClass(i));
}

// Trigger, touchpad and grip flags. A flag is 1 when the mask is exactly its button, alone or
// with one of the other two: all three at once, or any other button pressed, leave every flag 0.
void appendButtons(std::vector<int32_t>& flags, uint64_t pressed) {
    // Trigger with grip sets bits 33 and 2 and pushes 1, 0, 1. A call appends three flags and
    // clears nothing, so the vector must start empty to hold one state.
    const uint64_t T = kTrigger, P = kTouchpad, G = kGrip;
    flags.push_back(pressed == T || pressed == (T | G) || pressed == (T | P) ? 1 : 0);
    flags.push_back(pressed == P || pressed == (P | G) || pressed == (P | T) ? 1 : 0);
    flags.push_back(pressed == G || pressed == (G | P) || pressed == (G | T) ? 1 : 0);
}

}  // namespace

// The pose buffer is allocated once and reused by the ticks; its length must stay equal to the
// count given to the runtime there.
OpenVRPublisher::OpenVRPublisher(double period) : period_ms(period), poses(new vr::TrackedDevicePose_t[kMaxDevices]) {
    vr::EVRInitError error{};
    system = vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(kApplicationOther));
    // Returning here leaves ok false and system null, and the later steps would dereference
    // system.
    if (!system) {
        std::cout << "OpenVR Init Failed: " << vr::VR_GetVRInitErrorAsEnglishDescription(error) << std::endl;
        return;
    }
    std::cout << "OpenVR Init OK" << std::endl << "--------------" << std::endl;

    int references = 0, hmds = 0, rights = 0, lefts = 0, trackers = 0;
    // These counts feed the printed summary alone. tick reads the classes again, so a device that
    // appears later still reaches the frames.
    for (vr::TrackedDeviceIndex_t i = 0; i < kMaxDevices; ++i) {
        if (!system->IsTrackedDeviceConnected(i)) continue;
        switch (deviceClass(system, i)) {
            case kClassHmd: ++hmds; break;
            case kClassTracker: ++trackers; break;
            case kClassReference: ++references; break;
            case kClassController:
                switch (static_cast<int32_t>(system->GetControllerRoleForTrackedDeviceIndex(i))) {
                    case kRoleRightHand: ++rights; break;
                    case kRoleLeftHand: ++lefts; break;
                    default: break;
                }
                break;
            default: break;
        }
    }

    vr::VRInputValueHandle_t handle = 0;
    // A handle is pushed for every path, which keeps positions aligned with kRolePaths: the waist
    // handle lands at 8 and so means role 8.
    for (const char* path : kRolePaths) {
        vr::IVRInput* input = vr::VRInput();
        if (!input) {
            // A runtime without this input interface: trackers go without body roles.
            std::cout << "OpenVR input not available: trackers carry no role" << std::endl;
            // An empty list makes updateRoleMap stop right after clearing the map, so trackers
            // keep kNoRole.
            input_sources.clear();
            break;
        }
        input->GetInputSourceHandle(path, &handle);
        input_sources.push_back(handle);
    }
    updateRoleMap();

    std::cout << references << " tracking referential(s) available" << std::endl
              << hmds << " HMD(s) available" << std::endl
              << rights << " right controller(s) available" << std::endl
              << lefts << " left controller(s) available" << std::endl
              << trackers << " tracker(s) available" << std::endl;
    ok = true;
}

OpenVRPublisher::~OpenVRPublisher() {
    // VR_Shutdown pairs with a successful VR_Init, hence the test.
    if (system) {
        vr::VR_Shutdown();
        system = nullptr;
    }
}

void OpenVRPublisher::updateRoleMap() {
    // Clearing first drops devices that have lost their role since the last call.
    role_map.clear();
    if (input_sources.empty()) return;
    vr::IVRInput* input = vr::VRInput();
    if (!input) return;
    for (size_t i = 0; i < input_sources.size(); ++i) {
        vr::InputOriginInfo_t info{};
        // Zero is the success code; a source with another result gets no entry. If two sources
        // name the same device, the higher role index overwrites the lower.
        if (input->GetOriginTrackedDeviceInfo(input_sources[i], &info, sizeof info) == 0)
            role_map[static_cast<int32_t>(info.trackedDeviceIndex)] = static_cast<int32_t>(i);
    }
}

types::pose_t OpenVRPublisher::toPose(const vr::TrackedDevicePose_t& pose) {
    const auto& m = pose.mDeviceToAbsoluteTracking.m;
    // Rows of the matrix handed over are the columns of the rotation: its basis vectors.
    Matrix3 basis;
    // The indices are swapped on purpose: m[0][2] goes to basis(2, 0). Copying straight across
    // would give the inverse rotation.
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 3; ++j) basis(j, r) = m[r][j];
    types::pose_t out;
    Quaternion(basis, false).copyTo(out.orientation);
    // Column 3 of the 3x4 matrix is the translation.
    for (int r = 0; r < 3; ++r) out.position[r] = m[r][3];
    return out;
}

void OpenVRPublisher::printEvents() {
    vr::VREvent_t event{};
    // Runs until the queue is empty, so several events can be printed in one tick.
    while (system->PollNextEvent(&event, sizeof event)) {
        if (event.eventType == kEventActivated) {
            switch (deviceClass(system, event.trackedDeviceIndex)) {
                case kClassHmd: std::cout << "New HMD at id "; break;
                case kClassController: std::cout << "New controller at id "; break;
                case kClassTracker: std::cout << "New tracker at id "; break;
                default: std::cout << "New device at id "; break;
            }
        } else if (event.eventType == kEventDeactivated) {
            std::cout << "Lost device at id ";
        } else {
            // Other event types skip the line below, which would print an id with no text before
            // it.
            continue;
        }
        std::cout << event.trackedDeviceIndex << std::endl;
    }
}

namespace {

// Connection and validity of the pose record; pose and velocities only when both hold.
void fill(types::openvr_device_t& device, const vr::TrackedDevicePose_t& pose, uint32_t index) {
    device.connected = pose.bDeviceIsConnected;
    device.valid = pose.bPoseIsValid;
    if (device.connected && device.valid) {
        device.pose = OpenVRPublisher::toPose(pose);
        for (int k = 0; k < 3; ++k) {
            device.angular_velocity[k] = pose.vAngularVelocity.v[k];
            device.velocity[k] = pose.vVelocity.v[k];
        }
    }
    // The index is set even when the pose is unusable, so the reader can still tell which device
    // the entry belongs to.
    device.index = static_cast<int32_t>(index);
}

}  // namespace

std::pair<bool, types::openvr_frame_t> OpenVRPublisher::tick() {
    types::openvr_frame_t frame;  // hmd, right and left: not connected, default pose, index 0, no role
    if (!system) return {false, frame};
    // Events are drained before the input test, so they are printed even on ticks that deliver no
    // frame.
    printEvents();
    if (!system->IsInputAvailable()) return {false, frame};

    // Roles can be reassigned while the runtime runs, so the map is rebuilt before trackers look
    // themselves up.
    updateRoleMap();
    // A prediction time of 0.0f asks for poses as of now, not extrapolated to a later display
    // time.
    system->GetDeviceToAbsoluteTrackingPose(static_cast<vr::ETrackingUniverseOrigin>(kUniverseStanding), 0.0f,
                                            poses.get(), kMaxDevices);
    for (vr::TrackedDeviceIndex_t i = 0; i < kMaxDevices; ++i) {
        const vr::TrackedDevicePose_t& pose = poses[i];
        switch (deviceClass(system, i)) {
            case kClassHmd: fill(frame.hmd, pose, i); break;
            case kClassController: {
                const int32_t role = static_cast<int32_t>(system->GetControllerRoleForTrackedDeviceIndex(i));
                // A controller without a hand role has no slot in the frame and is left out.
                if (role != kRoleRightHand && role != kRoleLeftHand) break;
                fill(role == kRoleRightHand ? frame.right : frame.left, pose, i);
                vr::VRControllerState_t state{};
                // If the state can't be read, the button vector gets no flags, which differs from
                // three zeros for a state without these buttons.
                if (system->GetControllerState(i, &state, sizeof state))
                    appendButtons(role == kRoleRightHand ? frame.right_buttons : frame.left_buttons,
                                  state.ulButtonPressed);
                break;
            }
            case kClassTracker: {
                types::openvr_device_t tracker;
                fill(tracker, pose, i);
                auto role = role_map.find(static_cast<int32_t>(i));
                // A tracker at device index 5 mapped from the waist source gets role 8; one
                // without an entry gets 12.
                tracker.role = role != role_map.end() ? role->second : types::kNoRole;
                frame.trackers.push_back(tracker);
                break;
            }
            default: break;
        }
    }
    return {true, std::move(frame)};
}

}  // namespace vyd
