/*
 * Turns Azure Kinect depth captures into frames of tracked bodies. The constructor opens the
 * device, starts its cameras, reads the calibration and creates the tracker, in that order because
 * each step needs the one before. Each tick then passes one capture to the tracker, takes one
 * result back without waiting, and converts its skeletons. Device and tracker handles belong to
 * the object, while captures and body frames belong to a single tick. Both parts report through
 * ok, which a tick sets anew.
 */
#include "azure_kinect_publisher.h"

#include <filesystem>
#include <fstream>
#include <iostream>

namespace vyd {

// Cameras are stopped while the handle is still valid; closing ends its use.
void k4a_owner::CloseDevice::operator()(k4a_device_t device) const {
    k4a_device_stop_cameras(device);
    k4a_device_close(device);
}

// Shutdown makes the tracker refuse further captures before its memory goes.
void k4a_owner::DestroyTracker::operator()(k4abt_tracker_t tracker) const {
    k4abt_tracker_shutdown(tracker);
    k4abt_tracker_destroy(tracker);
}

namespace {

// As unique_ptr deleters, these two give the SDK references back on every return path of tick.
struct ReleaseCapture {
    void operator()(k4a_capture_t capture) const { k4a_capture_release(capture); }
};
struct ReleaseBodyFrame {
    void operator()(k4abt_frame_t frame) const { k4abt_frame_release(frame); }
};
using Capture = std::unique_ptr<std::remove_pointer_t<k4a_capture_t>, ReleaseCapture>;
using BodyFrame = std::unique_ptr<std::remove_pointer_t<k4abt_frame_t>, ReleaseBodyFrame>;

const char* const kRule = "-------------------------";

void say(const std::string& line) { std::cout << line << std::endl; }

// The model file when it can be opened, else nothing (the tracker's own model). A directory
// opens here but is no model file.
std::string probeModel(const std::string& path) {
    // The error_code form does not throw on a path that cannot be examined; it returns false, and
    // opening the file decides.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return std::string();
    std::ifstream file(path);
    return file.is_open() ? path : std::string();
}

}  // namespace

// Any failing step returns early, and ok is set only after the last one. Handles obtained so far
// are already owned by members, so an early return does not leak them.
KinectPublisher::KinectPublisher(float smoothing, int device_id, int processing_mode, int gpu_id,
                                 std::string model_path) {
    k4a_device_t opened = nullptr;
    const bool isOpen = k4a_device_open(static_cast<uint32_t>(device_id), &opened) == K4A_RESULT_SUCCEEDED;
    say("Open K4A Device id " + std::to_string(device_id) + (isOpen ? " succeeded!" : " failed!"));
    if (!isOpen) return;
    device.reset(opened);

    k4a_device_configuration_t config = K4A_DEVICE_CONFIG_INIT_DISABLE_ALL;
    // Depth only. The calibration call below must name the same depth mode and colour resolution,
    // or the tracker would work from the wrong geometry.
    config.depth_mode = K4A_DEPTH_MODE_NFOV_UNBINNED;
    config.color_resolution = K4A_COLOR_RESOLUTION_OFF;
    if (k4a_device_start_cameras(device.get(), &config) != K4A_RESULT_SUCCEEDED) {
        say("Start K4A cameras failed!");
        return;
    }

    k4a_calibration_t calibration;
    if (k4a_device_get_calibration(device.get(), K4A_DEPTH_MODE_NFOV_UNBINNED, K4A_COLOR_RESOLUTION_OFF,
                                   &calibration) != K4A_RESULT_SUCCEEDED) {
        say("Get depth camera calibration failed!");
        return;
    }

    model_path = probeModel(model_path);
    k4abt_tracker_configuration_t trackerConfig;
    trackerConfig.sensor_orientation = K4ABT_SENSOR_ORIENTATION_DEFAULT;
    trackerConfig.processing_mode = static_cast<k4abt_tracker_processing_mode_t>(processing_mode);
    trackerConfig.gpu_device_id = gpu_id;
    // The pointer refers to the local model_path, which outlives the create call. Null lets the
    // tracker pick its own model.
    trackerConfig.model_path = model_path.empty() ? nullptr : model_path.c_str();
    k4abt_tracker_t created = nullptr;
    if (k4abt_tracker_create(&calibration, trackerConfig, &created) != K4A_RESULT_SUCCEEDED) {
        for (const char* line : {
                 kRule,
                 "Body tracker initialization failed!",
                 kRule,
                 "Make sure the Azure Kinect SDK are installed.",
                 "  Azure Kinect SDK v1.4.1",
                 "  Azure Kinect Body Tracking SDK v1.1.1",
                 kRule,
                 "Make sure the Kinect is plugged to a USB3 plug or hub.",
                 kRule,
                 "If you use a specific processing mode (CUDA, TENSORRT), please copy the specific dlls next to "
                 "this executable.",
                 "(The specific dlls may be found inside \"C:/Program Files/Azure Kinect Body Tracking SDK/tools/\")",
                 kRule,
                 "If the DNN model is not found, copy it next to this executable.",
                 kRule,
             })
            say(line);
        return;
    }
    tracker.reset(created);

    ok = true;
    say(kRule);
    say("For better performance, specify Nvidia card for this executable inside the Nvidia Control Panel");
    say(kRule);
    k4abt_tracker_set_temporal_smoothing(tracker.get(), smoothing);
}

// All three SDK waits have a timeout of 0, so a tick never blocks for data. If a step has nothing
// ready, ok turns false and an empty frame returns with false; a later good tick sets ok again.
// The counter moves on either way, so ids of good frames can have gaps.
std::pair<bool, types::kinect_frame_t> KinectPublisher::tick() {
    types::kinect_frame_t frame;
    frame.id = counter;
    // Wraps instead of overflowing after 2^31 - 1 ticks.
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);

    k4a_capture_t newest = nullptr;
    if (k4a_device_get_capture(device.get(), &newest, 0) != K4A_WAIT_RESULT_SUCCEEDED) {
        ok = false;
        return {false, std::move(frame)};
    }
    Capture capture(newest);
    // The tracker keeps its own reference to a queued capture, so ours can be released at once.
    const k4a_wait_result_t queued = k4abt_tracker_enqueue_capture(tracker.get(), capture.get(), 0);
    capture.reset();  // whatever the tracker did with it
    if (queued != K4A_WAIT_RESULT_SUCCEEDED) {
        ok = false;
        return {false, std::move(frame)};
    }

    k4abt_frame_t popped = nullptr;
    // Tracking runs asynchronously, so this result may belong to an earlier capture than the one
    // just queued.
    if (k4abt_tracker_pop_result(tracker.get(), &popped, 0) != K4A_WAIT_RESULT_SUCCEEDED) {
        ok = false;
        return {false, std::move(frame)};
    }
    BodyFrame result(popped);
    const uint32_t count = k4abt_frame_get_num_bodies(result.get());
    for (uint32_t i = 0; i < count; ++i) {
        k4abt_skeleton_t skeleton;
        // An unreadable skeleton drops only that body; the others are still converted.
        if (k4abt_frame_get_body_skeleton(result.get(), i, &skeleton) != K4A_RESULT_SUCCEEDED) continue;
        types::kinect_body_t body;
        // The SDK's id is unsigned; its invalid id 0xFFFFFFFF becomes -1 here.
        body.id = static_cast<int32_t>(k4abt_frame_get_body_id(result.get(), i));
        body.joints.reserve(K4ABT_JOINT_COUNT);
        for (int32_t j = 0; j < K4ABT_JOINT_COUNT; ++j) {
            const k4abt_joint_t& in = skeleton.joints[j];
            types::kinect_joint_t joint;
            joint.body_id = body.id;
            // Joints can be left out below, so readers must go by joint_id and not by the position
            // in the list.
            joint.joint_id = j;
            // The SDK stores w first, while setOrientation takes it last.
            const auto& q = in.orientation.wxyz;
            // No rotation to be had: the joint is left out of its body.
            if (!types::setOrientation(joint, q.x, q.y, q.z, q.w)) continue;
            // The SDK gives millimetres and the frame holds metres: 1500 becomes 1.5.
            joint.position[0] = in.position.xyz.x / 1000.0f;
            joint.position[1] = in.position.xyz.y / 1000.0f;
            joint.position[2] = in.position.xyz.z / 1000.0f;
            joint.confidence = static_cast<int32_t>(in.confidence_level);
            body.joints.push_back(joint);
        }
        // A body is kept even if all its joints were left out.
        frame.bodies.push_back(std::move(body));
    }
    ok = true;
    return {true, std::move(frame)};
}

}  // namespace vyd
