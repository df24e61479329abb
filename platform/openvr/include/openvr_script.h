#pragma once

// In-process scripting of the OpenVR runtime of this build (openvr.h describes the file
// format of VYR_OPENVR_SCRIPT, which parse() reads).
//
//   vyr::openvr_script::Runtime runtime;
//   runtime.devices[0].deviceClass = 1;                  // a head-mounted display
//   auto& live = vyr::openvr_script::install(runtime);  // used from the next call on
//   ... live.events.push_back({100, 0}); ...
//   vyr::openvr_script::uninstall();

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vyr {
namespace openvr_script {

// Error code and description prefix of a script that cannot be read or parsed.
constexpr int32_t kScriptError = 900;

struct Device {
    int32_t deviceClass = 0;  // 1 head-mounted display, 2 controller, 3 tracker, 4 tracking reference
    bool connected = true;
    bool valid = true;
    int32_t controllerRole = 0;  // 1 left hand, 2 right hand
    float matrix[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    float velocity[3] = {0, 0, 0};
    float angularVelocity[3] = {0, 0, 0};
    uint64_t buttons = 0;
    bool stateReadable = true;
};

struct Event {
    uint32_t type = 0;
    uint32_t deviceIndex = 0;
};

struct Runtime {
    int32_t initError = 0;      // non-zero: initialisation fails with it
    std::string initErrorText;  // its description; empty: the built-in one
    std::set<std::string> interfaces = {"IVRSystem_022", "IVRInput_010"};
    // Offered versions that VR_GetGenericInterface nevertheless does not hand out, with the error
    // it reports for each (0: none).
    std::map<std::string, int32_t> withheld;
    bool inputAvailable = true;
    std::map<uint32_t, Device> devices;          // by tracked-device index, 0 to 63
    std::map<std::string, uint32_t> rolePaths;   // input source path to device index
    std::deque<Event> events;                    // taken from the front by PollNextEvent

    // With recordCalls set, every runtime call is appended to `calls` as one line: the
    // function or operation name and its arguments, e.g. "GetDeviceToAbsoluteTrackingPose 1 0 64".
    bool recordCalls = false;
    std::vector<std::string> calls;
};

// The runtime of a script text; std::runtime_error "line <n>: <fault>" when a statement is wrong.
Runtime parse(const std::string& text);

// Makes `runtime` the machine's runtime from the next call on, in place of VYR_OPENVR_SCRIPT, and
// returns it: a test may change it between calls. A running session goes on with it.
Runtime& install(const Runtime& runtime);

// Back to VYR_OPENVR_SCRIPT at the next initialisation (or to no runtime at all); ends a session.
void uninstall();

}  // namespace openvr_script
}  // namespace vyr
