// The OpenVR runtime of this build: no hardware, only what a script describes.

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "openvr.h"
#include "openvr_script.h"
#include "script_file.h"

namespace vyr {
namespace openvr_script {

namespace {

// Indices run from 0 to 63: parseDevice refuses a larger one, and GetDeviceToAbsoluteTrackingPose
// leaves pose slots from 64 on zeroed.
constexpr uint32_t kMaxDevices = 64;

// Initialisation errors with a built-in description.
constexpr int32_t kNotInitialised = 1;
constexpr int32_t kNoRuntime = 100;
constexpr int32_t kInterfaceNotFound = 105;

// Input errors (any non-zero value is a failure).
constexpr int32_t kInputNoData = 2;
constexpr int32_t kInputInvalidHandle = 3;
constexpr int32_t kInputWrongSize = 5;
constexpr int32_t kInputInvalidParameter = 11;

// Handles of input source paths, numbered in the order the paths are first asked for.
constexpr uint64_t kFirstHandle = 0x1000;

// Stream formatting drops trailing zeros: 0.5 is recorded as "0.5", where std::to_string would
// give "0.500000".
std::string describeNumber(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// Only digits of the base, at least one.
bool digitsOnly(const std::string& word, bool hex) {
    // The casts keep isdigit and isxdigit defined for bytes above 127, which a signed char would
    // hand over as negative values.
    for (char c : word)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    return !word.empty();
}

// Whole-word decimal numbers; anything else is a fault of the script.
int64_t toInteger(const std::string& word, int64_t min, int64_t max) {
    // The minus is stepped over for the digit check only; strtoll still reads the whole word. So
    // "-5" passes, while "-", "+5" and "5x" are refused.
    const size_t sign = !word.empty() && word[0] == '-' ? 1 : 0;
    if (digitsOnly(word.substr(sign), false)) {
        // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
        // otherwise reject a good number.
        errno = 0;
        const long long v = std::strtoll(word.c_str(), nullptr, 10);
        if (errno != ERANGE && v >= min && v <= max) return v;
    }
    throw std::runtime_error("'" + word + "' is not a number from " + std::to_string(min) + " to " +
                             std::to_string(max));
}

// A mask: decimal, or hexadecimal after 0x.
uint64_t toMask(const std::string& word) {
    // "0x1F" and "31" both give 31. A bare "0x" is too short to count as hexadecimal and fails the
    // decimal check on its x. "-1" fails too, where strtoull alone would wrap it to the largest
    // value.
    const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    const std::string digits = hex ? word.substr(2) : word;
    if (digitsOnly(digits, hex)) {
        errno = 0;
        const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
        if (errno != ERANGE) return v;
    }
    throw std::runtime_error("'" + word + "' is not a mask");
}

float toFloat(const std::string& word) {
    char* end = nullptr;
    const float v = std::strtof(word.c_str(), &end);
    // The whole word must be used up: "1e-3" passes, "1.5m" stops at the m. The empty word needs
    // its own test because end would already stand on the terminator.
    if (word.empty() || *end != '\0') throw std::runtime_error("'" + word + "' is not a number");
    return v;
}

bool toFlag(const std::string& word) { return toInteger(word, 0, 1) == 1; }

// Names are tried first, then plain integers, so "controller" gives 2 and "7" gives 7. A misspelt
// name therefore ends in toInteger's message.
int32_t toNamed(const std::string& word, const std::map<std::string, int32_t>& names) {
    auto it = names.find(word);
    return it != names.end() ? it->second : static_cast<int32_t>(toInteger(word, INT32_MIN, INT32_MAX));
}

const std::map<std::string, int32_t> kClasses = {{"hmd", 1}, {"controller", 2}, {"tracker", 3}, {"reference", 4}};
const std::map<std::string, int32_t> kRoles = {{"left", 1}, {"right", 2}};

// The words of one statement, consumed from the front.
class Words {
public:
    // Everything from the first '#' on is dropped, even in the middle of a word. Without one, find
    // gives npos and substr keeps the whole line.
    explicit Words(const std::string& line) {
        std::istringstream in(line.substr(0, line.find('#')));
        for (std::string w; in >> w;) words.push_back(w);
    }
    bool empty() const { return at == words.size(); }
    // The argument only names the absent piece in the error: "event 400" ends with "missing device
    // index".
    std::string next(const char* what) {
        if (empty()) throw std::runtime_error(std::string("missing ") + what);
        return words[at++];
    }
    // A throw part way leaves the earlier elements written; parseDevice fills a local Device,
    // which is then discarded.
    void vector(float* out, int n, const char* what) {
        for (int i = 0; i < n; ++i) out[i] = toFloat(next(what));
    }

private:
    std::vector<std::string> words;
    size_t at = 0;
};

// The device is built in a local and stored on the last line, so a faulty statement adds nothing
// to runtime.devices. Fields may come in any order, and a repeated field overwrites the earlier
// one.
void parseDevice(Words& words, Runtime& runtime) {
    const uint32_t index = static_cast<uint32_t>(toInteger(words.next("device index"), 0, kMaxDevices - 1));
    if (runtime.devices.count(index)) throw std::runtime_error("device " + std::to_string(index) + " given twice");
    Device device;
    device.deviceClass = toNamed(words.next("device class"), kClasses);
    while (!words.empty()) {
        const std::string field = words.next("field");
        if (field == "connected") {
            device.connected = toFlag(words.next("connected flag"));
        } else if (field == "valid") {
            device.valid = toFlag(words.next("valid flag"));
        } else if (field == "role") {
            device.controllerRole = toNamed(words.next("role"), kRoles);
        } else if (field == "matrix") {
            // Twelve numbers, row by row. The 4th, 8th and 12th are the column that "position"
            // also writes, so the later of the two fields wins there.
            words.vector(&device.matrix[0][0], 12, "matrix element");
        } else if (field == "position") {
            // "position 1 2 3" sets matrix[0][3], [1][3] and [2][3] and leaves the other nine
            // elements alone.
            for (int r = 0; r < 3; ++r) device.matrix[r][3] = toFloat(words.next("position"));
        } else if (field == "velocity") {
            words.vector(device.velocity, 3, "velocity");
        } else if (field == "angular_velocity") {
            words.vector(device.angularVelocity, 3, "angular velocity");
        } else if (field == "buttons") {
            device.buttons = toMask(words.next("button mask"));
        } else if (field == "state") {
            device.stateReadable = toFlag(words.next("state flag"));
        } else {
            throw std::runtime_error("unknown device field '" + field + "'");
        }
    }
    runtime.devices[index] = device;
}

// Statements with an open-ended tail (init_error, interfaces, device) use up every word and return
// early. The others take a fixed number and fall through to the check for leftover words at the
// end.
void parseStatement(Words& words, Runtime& runtime) {
    const std::string keyword = words.next("statement");
    if (keyword == "init_error") {
        // Starts at 1 because VR_InitInternal2 takes 0 for success.
        runtime.initError = static_cast<int32_t>(toInteger(words.next("error code"), 1, INT32_MAX));
        std::string text;
        while (!words.empty()) text += (text.empty() ? "" : " ") + words.next("text");
        runtime.initErrorText = text;
        return;
    }
    if (keyword == "interfaces") {
        // Each such statement replaces the whole set, so the last one counts, and a bare
        // "interfaces" leaves none on offer.
        runtime.interfaces.clear();
        while (!words.empty()) runtime.interfaces.insert(words.next("interface version"));
        return;
    }
    if (keyword == "input_available") {
        runtime.inputAvailable = toFlag(words.next("input flag"));
    } else if (keyword == "device") {
        parseDevice(words, runtime);
        return;
    } else if (keyword == "role_path") {
        const std::string path = words.next("path");
        // A repeated path replaces the earlier index instead of failing as a repeated device does.
        // The index need not belong to a declared device.
        runtime.rolePaths[path] = static_cast<uint32_t>(toInteger(words.next("device index"), 0, UINT32_MAX));
    } else if (keyword == "event") {
        Event event;
        event.type = static_cast<uint32_t>(toInteger(words.next("event type"), 0, UINT32_MAX));
        event.deviceIndex = static_cast<uint32_t>(toInteger(words.next("device index"), 0, UINT32_MAX));
        // Queued in script order; PollNextEvent takes them from the front.
        runtime.events.push_back(event);
    } else {
        throw std::runtime_error("unknown statement '" + keyword + "'");
    }
    if (!words.empty()) throw std::runtime_error("unexpected '" + words.next("") + "'");
}

// The machine's runtime and the session on it.
struct State {
    std::unique_ptr<Runtime> installed;  // in-process, from install()
    std::unique_ptr<Runtime> scripted;   // from VYR_OPENVR_SCRIPT, read at the last initialisation
    // True only between a successful VR_InitInternal2 and the next initialisation, shutdown or
    // uninstall(). While it is true runtime() is not null, which the interface lookups rely on.
    bool active = false;
    // 0 until the first successful initialisation; shutting down leaves it unchanged.
    uint32_t token = 0;
    // The path at position n owns handle kFirstHandle + n, so entries must not be removed or
    // reordered during a session.
    std::vector<std::string> handlePaths;
    // Why the last failing script load failed; a later good load does not clear it.
    std::string scriptFault;
    // Backs the pointer returned by VR_GetVRInitErrorAsEnglishDescription, so the next call
    // changes that text.
    std::string description;

    // An installed runtime hides a scripted one; null when there is neither.
    Runtime* runtime() { return installed ? installed.get() : scripted.get(); }

    // The call list lives in the runtime, so a call made while there is none leaves no trace.
    void record(const std::string& call) {
        Runtime* r = runtime();
        if (r && r->recordCalls) r->calls.push_back(call);
    }

    // Null both without a runtime and for an undeclared index, so callers need a single test.
    const Device* device(uint32_t index) {
        Runtime* r = runtime();
        if (!r) return nullptr;
        auto it = r->devices.find(index);
        return it == r->devices.end() ? nullptr : &it->second;
    }

    // Loads VYR_OPENVR_SCRIPT; an error code when there is no usable script.
    int32_t loadScript() {
        // Dropped before anything can fail, so a failed load leaves no runtime instead of the
        // previous script's.
        scripted.reset();
        const char* path = std::getenv("VYR_OPENVR_SCRIPT");
        // An unset or empty variable counts as a machine without a runtime; a script that is named
        // but unreadable or faulty gives kScriptError.
        if (!path || !*path) return kNoRuntime;
        const std::optional<std::string> text = script_file::read(path);
        if (!text) {
            scriptFault = std::string("VYR_OPENVR_SCRIPT ") + path + ": cannot be read";
            return kScriptError;
        }
        try {
            scripted = std::make_unique<Runtime>(parse(*text));
        } catch (const std::exception& e) {
            scriptFault = std::string("VYR_OPENVR_SCRIPT ") + path + ": " + e.what();
            return kScriptError;
        }
        return 0;
    }
};

// Built on first use and shared by both interface objects and the VR_ functions.
State& state() {
    static State s;
    return s;
}

// Holds no data of its own: answers are looked up in state() at the time of the call, so one
// object can serve successive sessions.
class ScriptedSystem : public vr::IVRSystem {
public:
    void GetDeviceToAbsoluteTrackingPose(vr::ETrackingUniverseOrigin origin, float predictedSeconds,
                                         vr::TrackedDevicePose_t* poses, uint32_t count) override {
        State& s = state();
        // Recorded before the arguments are checked, so a refused call shows up as well.
        s.record("GetDeviceToAbsoluteTrackingPose " + std::to_string(origin) + " " + describeNumber(predictedSeconds) +
                 " " + std::to_string(count));
        if (!poses) return;
        for (uint32_t i = 0; i < count; ++i) {
            vr::TrackedDevicePose_t& pose = poses[i];
            // Each of the count slots is written. One without a device stays zeroed, which reads
            // as not connected and not valid.
            std::memset(&pose, 0, sizeof pose);
            const Device* d = i < kMaxDevices ? s.device(i) : nullptr;
            if (!d) continue;
            std::memcpy(pose.mDeviceToAbsoluteTracking.m, d->matrix, sizeof d->matrix);
            std::memcpy(pose.vVelocity.v, d->velocity, sizeof d->velocity);
            std::memcpy(pose.vAngularVelocity.v, d->angularVelocity, sizeof d->angularVelocity);
            pose.bPoseIsValid = d->valid;
            pose.bDeviceIsConnected = d->connected;
        }
    }

    vr::ETrackedControllerRole GetControllerRoleForTrackedDeviceIndex(vr::TrackedDeviceIndex_t index) override {
        const Device* d = state().device(index);
        return static_cast<vr::ETrackedControllerRole>(d ? d->controllerRole : 0);
    }

    vr::ETrackedDeviceClass GetTrackedDeviceClass(vr::TrackedDeviceIndex_t index) override {
        const Device* d = state().device(index);
        return static_cast<vr::ETrackedDeviceClass>(d ? d->deviceClass : 0);
    }

    bool IsTrackedDeviceConnected(vr::TrackedDeviceIndex_t index) override {
        const Device* d = state().device(index);
        return d && d->connected;
    }

    bool PollNextEvent(vr::VREvent_t* event, uint32_t eventSize) override {
        State& s = state();
        s.record("PollNextEvent " + std::to_string(eventSize));
        Runtime* r = s.runtime();
        // An event leaves the queue only when it is delivered; a null pointer or a wrong size
        // keeps it for the next call. With two queued, good calls return true, true, false.
        if (!event || eventSize != sizeof(vr::VREvent_t) || !r || r->events.empty()) return false;
        std::memset(event, 0, sizeof *event);
        event->eventType = r->events.front().type;
        event->trackedDeviceIndex = r->events.front().deviceIndex;
        r->events.pop_front();
        return true;
    }

    bool GetControllerState(vr::TrackedDeviceIndex_t index, vr::VRControllerState_t* controllerState,
                            uint32_t stateSize) override {
        State& s = state();
        s.record("GetControllerState " + std::to_string(index) + " " + std::to_string(stateSize));
        const Device* d = s.device(index);
        // On failure the caller's structure is left untouched. On success only the pressed mask is
        // filled, and the rest is zero.
        if (!controllerState || stateSize != sizeof(vr::VRControllerState_t) || !d || !d->stateReadable) return false;
        std::memset(controllerState, 0, sizeof *controllerState);
        controllerState->ulButtonPressed = d->buttons;
        return true;
    }

    bool IsInputAvailable() override {
        Runtime* r = state().runtime();
        return r && r->inputAvailable;
    }
};

class ScriptedInput : public vr::IVRInput {
public:
    // Asking again for a path returns its first handle: the first path gets 0x1000, the next new
    // one 0x1001. A path the script does not mention gets a handle too; the miss appears in
    // GetOriginTrackedDeviceInfo as kInputNoData.
    vr::EVRInputError GetInputSourceHandle(const char* path, vr::VRInputValueHandle_t* handle) override {
        State& s = state();
        s.record(std::string("GetInputSourceHandle ") + (path ? path : "(null)"));
        if (!path || !handle) return static_cast<vr::EVRInputError>(kInputInvalidParameter);
        size_t n = 0;
        while (n < s.handlePaths.size() && s.handlePaths[n] != path) ++n;
        // n equals the size only when the search found nothing, and it is then the new entry's
        // position.
        if (n == s.handlePaths.size()) s.handlePaths.push_back(path);
        *handle = kFirstHandle + n;
        return static_cast<vr::EVRInputError>(0);
    }

    vr::EVRInputError GetOriginTrackedDeviceInfo(vr::VRInputValueHandle_t origin, vr::InputOriginInfo_t* info,
                                                 uint32_t infoSize) override {
        State& s = state();
        s.record("GetOriginTrackedDeviceInfo " + std::to_string(origin) + " " + std::to_string(infoSize));
        if (!info || infoSize != sizeof(vr::InputOriginInfo_t)) return static_cast<vr::EVRInputError>(kInputWrongSize);
        // The lower bound comes first because the unsigned subtraction would wrap. With two paths
        // known, 0x1000 and 0x1001 pass and 0x1002 is refused.
        if (origin < kFirstHandle || origin - kFirstHandle >= s.handlePaths.size())
            return static_cast<vr::EVRInputError>(kInputInvalidHandle);
        Runtime* r = s.runtime();
        if (!r) return static_cast<vr::EVRInputError>(kInputNoData);
        auto it = r->rolePaths.find(s.handlePaths[origin - kFirstHandle]);
        if (it == r->rolePaths.end()) return static_cast<vr::EVRInputError>(kInputNoData);
        std::memset(info, 0, sizeof *info);
        info->trackedDeviceIndex = it->second;
        return static_cast<vr::EVRInputError>(0);
    }
};

// VR_GetGenericInterface hands out pointers to these two statics, so callers do not own them.
ScriptedSystem systemInterface;
ScriptedInput inputInterface;

}  // namespace

// Stops at the first faulty statement, so no half-read Runtime is returned. Text without
// statements gives a default one.
Runtime parse(const std::string& text) {
    Runtime runtime;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank and comment lines count too, so the number in an error is the line's real place in
        // the text.
        ++number;
        Words words(line);
        if (words.empty()) continue;
        try {
            parseStatement(words, runtime);
        } catch (const std::exception& e) {
            throw std::runtime_error("line " + std::to_string(number) + ": " + e.what());
        }
    }
    return runtime;
}

// Stores a copy. The reference is to that copy, so changes through it take effect at once, and it
// dangles after the next install() or uninstall().
Runtime& install(const Runtime& runtime) {
    state().installed = std::make_unique<Runtime>(runtime);
    return *state().installed;
}

void uninstall() {
    State& s = state();
    s.installed.reset();
    s.scripted.reset();
    // Cleared together with the runtimes, since an active session promises a runtime to its
    // callers.
    s.active = false;
}

}  // namespace openvr_script
}  // namespace vyr

namespace vr {

using vyr::openvr_script::state;

extern "C" {

uint32_t VR_InitInternal2(EVRInitError* error, EVRApplicationType type, const char* startupInfo) {
    auto& s = state();
    // Cleared first, so a failed attempt also ends the session that was running.
    s.active = false;
    int32_t result = s.installed ? 0 : s.loadScript();
    // Comes after loadScript, which replaces the runtime that holds the call list; recorded
    // earlier, the entry would be lost.
    s.record("VR_InitInternal2 " + std::to_string(type) + " " + (startupInfo ? startupInfo : "(null)"));
    // A result of 0 means a runtime is installed or was just loaded, so the pointer is not null
    // here.
    if (result == 0 && s.runtime()->initError != 0) result = s.runtime()->initError;
    if (error) *error = static_cast<EVRInitError>(result);
    if (result != 0) return 0;
    s.active = true;
    s.handlePaths.clear();
    // 0 is the failure return, so the count skips it when it wraps.
    if (++s.token == 0) s.token = 1;
    return s.token;
}

void VR_ShutdownInternal() {
    state().record("VR_ShutdownInternal");
    // The runtime itself stays, so its recorded calls and error text can still be read.
    state().active = false;
}

bool VR_IsInterfaceVersionValid(const char* version) {
    auto& s = state();
    s.record(std::string("VR_IsInterfaceVersionValid ") + (version ? version : "(null)"));
    // active is tested first because it guards the use of runtime().
    return s.active && version && s.runtime()->interfaces.count(version) > 0;
}

void* VR_GetGenericInterface(const char* version, EVRInitError* error) {
    auto& s = state();
    s.record(std::string("VR_GetGenericInterface ") + (version ? version : "(null)"));
    int32_t result = 0;
    void* found = nullptr;
    if (!s.active) {
        result = vyr::openvr_script::kNotInitialised;
    } else if (!version || !s.runtime()->interfaces.count(version)) {
        result = vyr::openvr_script::kInterfaceNotFound;
    } else if (s.runtime()->withheld.count(version)) {
        // A withheld interface passes VR_IsInterfaceVersionValid, yet asking for it yields the
        // error code stored for it.
        result = s.runtime()->withheld.at(version);
    } else if (std::strcmp(version, IVRSystem_Version) == 0) {
        // Converted to the interface type before it becomes void*, because the caller can only
        // cast back to that type.
        found = static_cast<IVRSystem*>(&vyr::openvr_script::systemInterface);
    } else if (std::strcmp(version, IVRInput_Version) == 0) {
        found = static_cast<IVRInput*>(&vyr::openvr_script::inputInterface);
    } else {
        result = vyr::openvr_script::kInterfaceNotFound;  // offered by the script, not built here
    }
    if (error) *error = static_cast<EVRInitError>(result);
    return found;
}

uint32_t VR_GetInitToken() { return state().token; }

const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error) {
    auto& s = state();
    const vyr::openvr_script::Runtime* r = s.runtime();
    // The script's own text is used only for the code the script set; other codes get the built-in
    // wording below.
    if (r && r->initError == error && !r->initErrorText.empty()) {
        s.description = r->initErrorText;
        return s.description.c_str();
    }
    switch (static_cast<int32_t>(error)) {
        case 0: s.description = "no error (0)"; break;
        case vyr::openvr_script::kNotInitialised: s.description = "not initialised (1)"; break;
        case vyr::openvr_script::kNoRuntime: s.description = "no OpenVR runtime installed (100)"; break;
        case vyr::openvr_script::kInterfaceNotFound: s.description = "interface not found (105)"; break;
        case vyr::openvr_script::kScriptError: s.description = s.scriptFault; break;
        // Code 110, for instance, reads "unknown error (110)" unless the script supplied a text
        // for it.
        default: s.description = "unknown error (" + std::to_string(static_cast<int32_t>(error)) + ")";
    }
    return s.description.c_str();
}

}  // extern "C"

}  // namespace vr
