#pragma once

// Scripted Kinect v2 sensor for the Kinect20 stand-in.
//
// Without a script the machine has no sensor: GetDefaultKinectSensor fails and gives none.
// A program gets a scripted sensor from the file named by the environment variable
// VYR_KINECT20_SCRIPT (read once, at the first call into the layer); a test in the same
// process calls kinect20_script::load with the same text, which takes precedence over the
// environment. A script that cannot be read leaves the machine without a sensor and says
// why on standard error.
//
// Format: one directive a line, words separated by blanks, '#' starts a comment. A script,
// even an empty one, attaches a sensor.
//
//   sensor none            no sensor after all, as without a script
//   fail <step>            that start call fails: open, coordinate_mapper,
//                          body_frame_source or open_reader
//   trace <path>           append a line to <path> for every call, as calls() shows them
//   frame <n>              the following lines describe frame n, that is the (n+1)-th
//                          AcquireLatestFrame call (counted from 0)
//   frame *                ... every frame that has no block of its own; a call without
//                          any block gets no new frame
//   acquire failed         in a frame: AcquireLatestFrame has no new frame
//   time failed            in a frame: get_RelativeTime fails
//   bodies failed          in a frame: GetAndRefreshBodyData fails
//   body <slot> [untracked]
//                          in a frame: an IBody in slot 0..5 (other slots stay null),
//                          tracked unless marked, 25 joints at (0, 0, 0) m, orientation
//                          x y z w = 0 0 0 1, tracking state 2
//   tracked failed         the last body's get_IsTracked fails
//   joints failed          the last body's GetJoints fails
//   orientations failed    the last body's GetJointOrientations fails
//   joints <X Y Z> <x y z w> <state>
//                          every joint of the last body: position in metres, orientation,
//                          tracking state 0 to 3 (0 not tracked, 1 inferred, 2 tracked)
//   joint <j> <X Y Z> <x y z w> <state>
//                          joint j (0..24) of the last body
//
// GetAndRefreshBodyData fills only the null slots that the frame has a body for.
//
//   frame *
//   body 1
//   joints 0.1 -0.2 1.5  0 0 0 1  2
//   body 4 untracked
//   frame 2
//   acquire failed

#include <map>
#include <string>
#include <vector>

namespace vyr {
namespace kinect20_script {

// Scripts the sensor from `text` and starts a new record (calls and live objects).
// Throws std::invalid_argument naming the line that cannot be read.
void load(const std::string& text);

// Calls into the layer since load, one line each ("IKinectSensor::Open -> ok"). Only a
// script loaded here keeps them; one from the environment writes them to its trace file.
std::vector<std::string> calls();

// Objects handed out and not yet released, by interface ("IBody" -> 2); kinds with none
// are left out.
std::map<std::string, int> live();

}  // namespace kinect20_script
}  // namespace vyr
