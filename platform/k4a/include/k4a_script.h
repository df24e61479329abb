#pragma once

// Scripted Azure Kinect camera for the k4a / k4abt stand-in.
//
// Without a script the machine has no camera. A program gets a scripted camera from the
// file named by the environment variable VYR_K4A_SCRIPT (read once, at the first call into
// the layer); a test in the same process calls k4a_script::load with the same text, which
// takes precedence over the environment. A script that cannot be read leaves the machine
// without a camera and says why on standard error.
//
// Format: one directive a line, words separated by blanks, '#' starts a comment.
//
//   devices <n>            cameras attached (1 when the line is missing): opening index n
//                          or above fails, and so does opening an open camera again
//   fail <step>            that step fails: start_cameras, calibration or tracker
//   trace <path>           append a line to <path> for every call, as calls() shows them
//   tick <n>               the following lines describe tick n, that is the (n+1)-th
//                          k4a_device_get_capture call (counted from 0)
//   tick *                 ... every tick that has no block of its own; a tick without any
//                          block gets no capture (time-out)
//   capture <outcome>      in a tick: k4a_device_get_capture gives failed or timeout
//   enqueue <outcome>      in a tick: k4abt_tracker_enqueue_capture gives failed or timeout
//   result <outcome>       in a tick: k4abt_tracker_pop_result gives failed or timeout
//   body <id>              in a tick: one more body in the tick's result (id as uint32),
//                          32 joints at (0, 0, 0) mm, orientation w x y z = 1 0 0 0,
//                          confidence 2
//   skeleton failed        the last body's k4abt_frame_get_body_skeleton fails
//   joints <x y z> <w x y z> <confidence>
//                          every joint of the last body: position in mm, orientation
//                          stored w first, confidence level
//   joint <j> <x y z> <w x y z> <confidence>
//                          joint j (0..31) of the last body
//
// The tracker holds the last capture queued; a pop takes it and gives that tick's result.
// A processing mode outside 0..4 fails the tracker's creation.
//
//   devices 1
//   tick *
//   body 7
//   joints 100 -200 1500  1 0 0 0  2
//   tick 2
//   capture timeout

#include <string>
#include <vector>

namespace vyr {
namespace k4a_script {

// Scripts the camera from `text` and starts a new record (calls and handle counts).
// Throws std::invalid_argument naming the line that cannot be read.
void load(const std::string& text);

// Calls into the layer since load, one line each ("k4a_device_open 0 -> succeeded"). Only a
// script loaded here keeps them; one from the environment writes them to its trace file.
std::vector<std::string> calls();

// Handles handed out and not yet closed, destroyed or released.
struct Live {
    int devices = 0;
    int trackers = 0;
    int captures = 0;
    int frames = 0;
};
Live live();

}  // namespace k4a_script
}  // namespace vyr
