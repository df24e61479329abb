#pragma once

// Azure Kinect Sensor SDK stand-in: the handles, result codes, records and calls that
// azure_kinect_server uses, under the SDK's names, so that the SDK's own library can take
// this one's place at link time. Without a script the machine has no camera (every
// k4a_device_open fails); k4a_script.h says how a camera is scripted.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _k4a_device_t* k4a_device_t;
typedef struct _k4a_capture_t* k4a_capture_t;

typedef enum { K4A_RESULT_SUCCEEDED = 0, K4A_RESULT_FAILED = 1 } k4a_result_t;

typedef enum {
    K4A_WAIT_RESULT_SUCCEEDED = 0,
    K4A_WAIT_RESULT_FAILED = 1,
    K4A_WAIT_RESULT_TIMEOUT = 2
} k4a_wait_result_t;

typedef enum { K4A_IMAGE_FORMAT_COLOR_MJPG = 0 } k4a_image_format_t;
typedef enum { K4A_COLOR_RESOLUTION_OFF = 0 } k4a_color_resolution_t;
// 0 is "off".
typedef enum { K4A_DEPTH_MODE_NFOV_UNBINNED = 2 } k4a_depth_mode_t;
typedef enum { K4A_FRAMES_PER_SECOND_30 = 2 } k4a_fps_t;
typedef enum { K4A_WIRED_SYNC_MODE_STANDALONE = 0 } k4a_wired_sync_mode_t;

typedef struct {
    k4a_image_format_t color_format;
    k4a_color_resolution_t color_resolution;
    k4a_depth_mode_t depth_mode;
    k4a_fps_t camera_fps;
    bool synchronized_images_only;
    int32_t depth_delay_off_color_usec;
    k4a_wired_sync_mode_t wired_sync_mode;
    uint32_t subordinate_delay_off_master_usec;
    bool disable_streaming_indicator;
} k4a_device_configuration_t;

// Every camera off.
static const k4a_device_configuration_t K4A_DEVICE_CONFIG_INIT_DISABLE_ALL = {
    K4A_IMAGE_FORMAT_COLOR_MJPG, K4A_COLOR_RESOLUTION_OFF, (k4a_depth_mode_t)0, K4A_FRAMES_PER_SECOND_30, false, 0,
    K4A_WIRED_SYNC_MODE_STANDALONE, 0, false};

// The modes the calibration was read for.
typedef struct {
    k4a_depth_mode_t depth_mode;
    k4a_color_resolution_t color_resolution;
} k4a_calibration_t;

typedef union {
    struct {
        float x;
        float y;
        float z;
    } xyz;
    float v[3];
} k4a_float3_t;

// Stored w first.
typedef union {
    struct {
        float w;
        float x;
        float y;
        float z;
    } wxyz;
    float v[4];
} k4a_quaternion_t;

k4a_result_t k4a_device_open(uint32_t index, k4a_device_t* device_handle);
k4a_result_t k4a_device_start_cameras(k4a_device_t device_handle, const k4a_device_configuration_t* config);
k4a_result_t k4a_device_get_calibration(k4a_device_t device_handle, const k4a_depth_mode_t depth_mode,
                                        const k4a_color_resolution_t color_resolution,
                                        k4a_calibration_t* calibration);
// A time-out of 0 returns at once.
k4a_wait_result_t k4a_device_get_capture(k4a_device_t device_handle, k4a_capture_t* capture_handle,
                                         int32_t timeout_in_ms);
void k4a_capture_release(k4a_capture_t capture_handle);
void k4a_device_stop_cameras(k4a_device_t device_handle);
void k4a_device_close(k4a_device_t device_handle);

#ifdef __cplusplus
}
#endif
