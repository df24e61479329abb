#pragma once

// OpenVR runtime interface (openvr_api) as openvr_server uses it: the exported functions, the
// inline initialisation and interface accessors built on them, the "IVRSystem_022" and
// "IVRInput_010" operations in the runtime's table slots and the records they fill (only the
// fields read, in records of the runtime's sizes). This build links our own runtime
// (libopenvr_api.a), which has no hardware behind it: without a script, initialisation fails
// as on a machine without a runtime ("no OpenVR runtime installed (100)").
//
// Scripted runtime: VYR_OPENVR_SCRIPT names a text file, read at every initialisation. One
// statement per line, words separated by blanks; '#' starts a comment. Numbers are decimal
// (010 is ten); a button mask is decimal or hexadecimal after 0x.
//
//   init_error <code> [<text>]   initialisation fails with that error (text: its description)
//   interfaces <version>...      the interface versions offered
//                                (default: IVRSystem_022 IVRInput_010)
//   input_available <0|1>        what IsInputAvailable answers (default 1)
//   device <index> <class> [<field> <values>...]...
//                                the device at tracked-device index 0 to 63; class hmd,
//                                controller, tracker, reference or a number. Fields:
//       connected <0|1>          default 1
//       valid <0|1>              the pose is valid; default 1
//       role <left|right|n>      controller role; default 0 (none)
//       matrix <12 numbers>      device to standing space, 3x4 row-major; default identity
//       position <x> <y> <z>     identity rotation, this translation
//       velocity <x> <y> <z>     metres per second; default 0
//       angular_velocity <x> <y> <z>   radians per second; default 0
//       buttons <mask>           pressed-button mask (bit 2 grip, 32 touchpad, 33 trigger)
//       state <0|1>              the controller state can be read; default 1
//   role_path <path> <index>     the input source of that path is the device at index
//   event <type> <index>         a device event (100 activated, 101 deactivated), handed out
//                                by PollNextEvent in file order, once
//
// A script that cannot be read or parsed fails initialisation with error 900, whose
// description names the file, the line and the fault. Unit tests script the runtime
// in-process instead (openvr_script.h).

#include <cstdint>

namespace vr {

typedef uint32_t TrackedDeviceIndex_t;
typedef uint64_t VRInputValueHandle_t;

// Values as numbers; openvr_server names the few it interprets.
enum EVRInitError : int32_t {};
enum EVRApplicationType : int32_t {};
enum ETrackingUniverseOrigin : int32_t {};
enum ETrackedDeviceClass : int32_t {};
enum ETrackedControllerRole : int32_t {};
enum EVRInputError : int32_t {};

struct HmdMatrix34_t {
    float m[3][4];
};

struct HmdVector3_t {
    float v[3];
};

struct TrackedDevicePose_t {
    HmdMatrix34_t mDeviceToAbsoluteTracking;
    HmdVector3_t vVelocity;
    HmdVector3_t vAngularVelocity;
    bool bPoseIsValid;
    bool bDeviceIsConnected;
};

struct VREvent_t {
    uint32_t eventType;
    TrackedDeviceIndex_t trackedDeviceIndex;
    uint8_t unused[56];
};
static_assert(sizeof(VREvent_t) == 64, "event record of 64 bytes");

struct VRControllerState_t {
    uint64_t ulButtonPressed;
    uint8_t unused[56];
};
static_assert(sizeof(VRControllerState_t) == 64, "controller state of 64 bytes");

struct InputOriginInfo_t {
    TrackedDeviceIndex_t trackedDeviceIndex;
    uint8_t unused[140];
};
static_assert(sizeof(InputOriginInfo_t) == 144, "origin information of 144 bytes");

static const char* const IVRSystem_Version = "IVRSystem_022";
static const char* const IVRInput_Version = "IVRInput_010";

// The interfaces are called through their virtual tables; methods that openvr_server never
// calls are kept as placeholders (notUsedN) so that each used method sits in its slot.
class IVRSystem {
public:
    virtual void notUsed0() {}
    virtual void notUsed1() {}
    virtual void notUsed2() {}
    virtual void notUsed3() {}
    virtual void notUsed4() {}
    virtual void notUsed5() {}
    virtual void notUsed6() {}
    virtual void notUsed7() {}
    virtual void notUsed8() {}
    virtual void notUsed9() {}
    virtual void notUsed10() {}
    virtual void GetDeviceToAbsoluteTrackingPose(ETrackingUniverseOrigin origin, float predictedSeconds,
                                                 TrackedDevicePose_t* poses, uint32_t count) = 0;  // 11
    virtual void notUsed12() {}
    virtual void notUsed13() {}
    virtual void notUsed14() {}
    virtual void notUsed15() {}
    virtual void notUsed16() {}
    virtual void notUsed17() {}
    virtual ETrackedControllerRole GetControllerRoleForTrackedDeviceIndex(TrackedDeviceIndex_t index) = 0;  // 18
    virtual ETrackedDeviceClass GetTrackedDeviceClass(TrackedDeviceIndex_t index) = 0;  // 19
    virtual bool IsTrackedDeviceConnected(TrackedDeviceIndex_t index) = 0;  // 20
    virtual void notUsed21() {}
    virtual void notUsed22() {}
    virtual void notUsed23() {}
    virtual void notUsed24() {}
    virtual void notUsed25() {}
    virtual void notUsed26() {}
    virtual void notUsed27() {}
    virtual void notUsed28() {}
    // Takes the next pending event; false when there is none.
    virtual bool PollNextEvent(VREvent_t* event, uint32_t eventSize) = 0;  // 29
    virtual void notUsed30() {}
    virtual void notUsed31() {}
    virtual void notUsed32() {}
    virtual bool GetControllerState(TrackedDeviceIndex_t index, VRControllerState_t* state,
                                    uint32_t stateSize) = 0;  // 33
    virtual void notUsed34() {}
    virtual void notUsed35() {}
    virtual void notUsed36() {}
    virtual void notUsed37() {}
    virtual bool IsInputAvailable() = 0;  // 38

protected:
    ~IVRSystem() = default;
};

class IVRInput {
public:
    virtual void notUsed0() {}
    virtual void notUsed1() {}
    virtual void notUsed2() {}
    virtual EVRInputError GetInputSourceHandle(const char* path, VRInputValueHandle_t* handle) = 0;  // 3
    virtual void notUsed4() {}
    virtual void notUsed5() {}
    virtual void notUsed6() {}
    virtual void notUsed7() {}
    virtual void notUsed8() {}
    virtual void notUsed9() {}
    virtual void notUsed10() {}
    virtual void notUsed11() {}
    virtual void notUsed12() {}
    virtual void notUsed13() {}
    virtual void notUsed14() {}
    virtual void notUsed15() {}
    virtual void notUsed16() {}
    virtual void notUsed17() {}
    virtual void notUsed18() {}
    virtual void notUsed19() {}
    virtual void notUsed20() {}
    virtual void notUsed21() {}
    virtual void notUsed22() {}
    virtual void notUsed23() {}
    virtual EVRInputError GetOriginTrackedDeviceInfo(VRInputValueHandle_t origin, InputOriginInfo_t* info,
                                                     uint32_t infoSize) = 0;  // 24

protected:
    ~IVRInput() = default;
};

extern "C" {
// Starts a session; returns its token (0 on failure, with the error in *error).
uint32_t VR_InitInternal2(EVRInitError* error, EVRApplicationType type, const char* startupInfo);
void VR_ShutdownInternal();
bool VR_IsInterfaceVersionValid(const char* version);
void* VR_GetGenericInterface(const char* version, EVRInitError* error);
uint32_t VR_GetInitToken();
const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error);
}

namespace detail {

// The interfaces fetched in the current session; a new token drops them.
struct InterfaceCache {
    uint32_t token = 0;
    IVRSystem* system = nullptr;
    IVRInput* input = nullptr;

    void reset(uint32_t newToken) {
        token = newToken;
        system = nullptr;
        input = nullptr;
    }

    template <typename T>
    T* get(T*& kept, const char* version) {
        if (token != VR_GetInitToken()) reset(VR_GetInitToken());
        if (!kept) {
            EVRInitError error{};
            kept = static_cast<T*>(VR_GetGenericInterface(version, &error));
        }
        return kept;
    }
};

inline InterfaceCache& interfaces() {
    static InterfaceCache cache;
    return cache;
}

}  // namespace detail

inline IVRSystem* VRSystem() { return detail::interfaces().get(detail::interfaces().system, IVRSystem_Version); }
inline IVRInput* VRInput() { return detail::interfaces().get(detail::interfaces().input, IVRInput_Version); }

// Starts a session and returns its "IVRSystem_022" interface; null with *error set on failure,
// without a session: 105 when the runtime does not offer that version, or offers it and gives
// no interface without saying why.
inline IVRSystem* VR_Init(EVRInitError* error, EVRApplicationType type, const char* startupInfo = nullptr) {
    constexpr EVRInitError kInterfaceNotFound = static_cast<EVRInitError>(105);
    EVRInitError result{};
    detail::InterfaceCache& cache = detail::interfaces();
    cache.reset(VR_InitInternal2(&result, type, startupInfo));
    IVRSystem* system = nullptr;
    if (result == 0) {
        if (VR_IsInterfaceVersionValid(IVRSystem_Version)) {
            system = static_cast<IVRSystem*>(VR_GetGenericInterface(IVRSystem_Version, &result));
            if (!system && result == 0) result = kInterfaceNotFound;
        } else {
            result = kInterfaceNotFound;
        }
        if (system) {
            cache.system = system;
        } else {
            VR_ShutdownInternal();
        }
    }
    if (error) *error = result;
    return system;
}

inline void VR_Shutdown() { VR_ShutdownInternal(); }

}  // namespace vr
