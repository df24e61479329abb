#pragma once

// Azure Kinect Body Tracking SDK stand-in: the tracker, body frames and skeletons that
// azure_kinect_server uses, under the SDK's names (see k4a/k4a.h and k4a_script.h).

#include <k4a/k4a.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _k4abt_tracker_t* k4abt_tracker_t;
typedef struct _k4abt_frame_t* k4abt_frame_t;

typedef enum { K4ABT_JOINT_COUNT = 32 } k4abt_joint_id_t;

typedef enum { K4ABT_SENSOR_ORIENTATION_DEFAULT = 0 } k4abt_sensor_orientation_t;

// Holds any int32, as a C enumeration does: a mode outside these reaches the tracker, which refuses it.
typedef enum
#ifdef __cplusplus
    : int32_t
#endif
{
    K4ABT_TRACKER_PROCESSING_MODE_GPU = 0,
    K4ABT_TRACKER_PROCESSING_MODE_CPU = 1,
    K4ABT_TRACKER_PROCESSING_MODE_GPU_CUDA = 2,
    K4ABT_TRACKER_PROCESSING_MODE_GPU_TENSORRT = 3,
    K4ABT_TRACKER_PROCESSING_MODE_GPU_DIRECTML = 4
} k4abt_tracker_processing_mode_t;

typedef struct {
    k4abt_sensor_orientation_t sensor_orientation;
    k4abt_tracker_processing_mode_t processing_mode;
    int32_t gpu_device_id;
    // Null: the tracker's own model.
    const char* model_path;
} k4abt_tracker_configuration_t;

typedef int32_t k4abt_joint_confidence_level_t;

typedef struct {
    k4a_float3_t position;  // millimetres
    k4a_quaternion_t orientation;
    k4abt_joint_confidence_level_t confidence_level;
} k4abt_joint_t;

typedef struct {
    k4abt_joint_t joints[K4ABT_JOINT_COUNT];
} k4abt_skeleton_t;

k4a_result_t k4abt_tracker_create(const k4a_calibration_t* sensor_calibration, k4abt_tracker_configuration_t config,
                                  k4abt_tracker_t* tracker_handle);
void k4abt_tracker_set_temporal_smoothing(k4abt_tracker_t tracker_handle, float smoothing_factor);
k4a_wait_result_t k4abt_tracker_enqueue_capture(k4abt_tracker_t tracker_handle, k4a_capture_t sensor_capture_handle,
                                                int32_t timeout_in_ms);
k4a_wait_result_t k4abt_tracker_pop_result(k4abt_tracker_t tracker_handle, k4abt_frame_t* body_frame_handle,
                                           int32_t timeout_in_ms);
void k4abt_tracker_shutdown(k4abt_tracker_t tracker_handle);
void k4abt_tracker_destroy(k4abt_tracker_t tracker_handle);

uint32_t k4abt_frame_get_num_bodies(k4abt_frame_t body_frame_handle);
k4a_result_t k4abt_frame_get_body_skeleton(k4abt_frame_t body_frame_handle, uint32_t index,
                                           k4abt_skeleton_t* skeleton);
uint32_t k4abt_frame_get_body_id(k4abt_frame_t body_frame_handle, uint32_t index);
void k4abt_frame_release(k4abt_frame_t body_frame_handle);

#ifdef __cplusplus
}
#endif
