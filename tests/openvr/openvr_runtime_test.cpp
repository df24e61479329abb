// The OpenVR runtime of this build: no runtime without a script, scripted runtimes from
// VYR_OPENVR_SCRIPT or in-process, and the faults a script can have.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <openvr.h>

#include "openvr_script.h"
#include "support/process.h"
#include "support/slots.h"

namespace script = vyr::openvr_script;
using vyr::test::callSlot;

namespace {

// Each case starts on a machine without a runtime.
class OpenVRRuntime : public ::testing::Test {
protected:
    // The variable and the in-process runtime both belong to the whole process, so both are
    // cleared: a value inherited from the shell or left by another test would otherwise give this
    // one a runtime.
    void SetUp() override {
        unsetenv("VYR_OPENVR_SCRIPT");
        script::uninstall();
    }
    // Runs after a failed ASSERT too, which leaves the test body early, so the next test does not
    // depend on this one reaching its end.
    void TearDown() override {
        unsetenv("VYR_OPENVR_SCRIPT");
        script::uninstall();
    }

    // Initialises with the script file; returns the system interface (null on failure).
    vr::IVRSystem* initWith(const std::string& text, vr::EVRInitError& error) {
        // The last argument 1 lets a later call in the same test replace the earlier value. Every
        // call uses the same file name, which the fault texts are compared with.
        setenv("VYR_OPENVR_SCRIPT", dir.write("runtime.txt", text).c_str(), 1);
        // On success the session stays open, and the caller ends it with VR_Shutdown.
        return vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(0));
    }

    // Destroyed with the fixture, after TearDown has unset the variable that names a file in it.
    vyr::test::TempDir dir;
};

// Returns a std::string so that EXPECT_EQ compares the characters and not two pointers.
std::string describe(vr::EVRInitError error) { return vr::VR_GetVRInitErrorAsEnglishDescription(error); }

}  // namespace

TEST_F(OpenVRRuntime, WithoutAScriptThereIsNoRuntime) {
    vr::EVRInitError error{};
    EXPECT_EQ(vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(0)), nullptr);
    EXPECT_EQ(error, 100);
    EXPECT_EQ(describe(error), "no OpenVR runtime installed (100)");
    EXPECT_FALSE(vr::VR_IsInterfaceVersionValid(vr::IVRSystem_Version));
    EXPECT_EQ(vr::VRSystem(), nullptr);
    EXPECT_EQ(vr::VRInput(), nullptr);
    // The same variable still holds 100 from VR_Init, so the 1 expected next must have been
    // written by this call.
    EXPECT_EQ(vr::VR_GetGenericInterface(vr::IVRInput_Version, &error), nullptr);
    EXPECT_EQ(error, 1) << "not initialised";
}

TEST_F(OpenVRRuntime, ScriptFileDescribesTheDevices) {
    vr::EVRInitError error{};
    // The script leaves gaps between the device indexes and mixes named and numeric roles. Fields
    // that a statement leaves out take defaults: device 0 counts as connected and valid without
    // saying so, while device 5 switches both off.
    vr::IVRSystem* system = initWith(R"(# a headset, a right controller and a waist tracker
device 0 hmd position 0.5 1.6 -2 velocity 1 2 3 angular_velocity 4 5 6
device 3 controller role right buttons 0x200000004 state 1
device 5 tracker connected 0 valid 0 matrix 0 1 0 7  -1 0 0 8  0 0 1 9
device 6 controller role 7 state 0
device 9 reference
role_path /user/waist 5
event 100 3
event 101 9   # lost
)",
                                     error);
    // Fatal, because everything below calls through this pointer.
    ASSERT_NE(system, nullptr) << describe(error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(vr::VRSystem(), system);

    // The first five rows are the scripted devices; a device that is no controller has role 0, and
    // the number 7 is kept as given. The other rows have no device: a gap (1), the last index (63)
    // and one past the range (64), which must answer with zeros and not fail.
    struct Expected {
        uint32_t index;
        int32_t deviceClass, role;
        bool connected;
    } devices[] = {{0, 1, 0, true}, {3, 2, 2, true}, {5, 3, 0, false}, {6, 2, 7, true},
                   {9, 4, 0, true}, {1, 0, 0, false}, {63, 0, 0, false}, {64, 0, 0, false}};
    for (const Expected& d : devices) {
        EXPECT_EQ(system->GetTrackedDeviceClass(d.index), d.deviceClass) << d.index;
        EXPECT_EQ(system->GetControllerRoleForTrackedDeviceIndex(d.index), d.role) << d.index;
        EXPECT_EQ(system->IsTrackedDeviceConnected(d.index), d.connected) << d.index;
    }

    // As long as the index range 0 to 63, so poses[i] belongs to device i. Entry 1 is checked as
    // well, since a slot without a device must still read as zero and invalid.
    vr::TrackedDevicePose_t poses[64];
    system->GetDeviceToAbsoluteTrackingPose(static_cast<vr::ETrackingUniverseOrigin>(1), 0, poses, 64);
    // A position alone gives an identity rotation with the position in the fourth column. The
    // comparison is exact, so the script's 1.6 must round to the same float as 1.6f.
    const float hmd[3][4] = {{1, 0, 0, 0.5f}, {0, 1, 0, 1.6f}, {0, 0, 1, -2}};
    // The script's twelve matrix numbers are read row by row, so 7, 8 and 9, the fourth of each
    // row, are the position.
    const float tracker[3][4] = {{0, 1, 0, 7}, {-1, 0, 0, 8}, {0, 0, 1, 9}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(poses[0].mDeviceToAbsoluteTracking.m[r][c], hmd[r][c]);
            EXPECT_EQ(poses[5].mDeviceToAbsoluteTracking.m[r][c], tracker[r][c]);
            EXPECT_EQ(poses[1].mDeviceToAbsoluteTracking.m[r][c], 0) << "no device there";
        }
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(poses[0].vVelocity.v[k], k + 1);
        EXPECT_EQ(poses[0].vAngularVelocity.v[k], k + 4);
    }
    EXPECT_TRUE(poses[0].bDeviceIsConnected && poses[0].bPoseIsValid);
    // The flags are joined with "or" so that either one being set fails the check.
    EXPECT_FALSE(poses[5].bDeviceIsConnected || poses[5].bPoseIsValid);
    EXPECT_FALSE(poses[1].bDeviceIsConnected || poses[1].bPoseIsValid);

    vr::VRControllerState_t state{};
    ASSERT_TRUE(system->GetControllerState(3, &state, sizeof state));
    // 0x200000004 is 2 * 16^8 + 4, that is bits 33 and 2. A mask cut to 32 bits would read 4 and
    // fail here.
    EXPECT_EQ(state.ulButtonPressed, (uint64_t(1) << 33) | 4);
    EXPECT_FALSE(system->GetControllerState(6, &state, sizeof state)) << "state 0";
    EXPECT_FALSE(system->GetControllerState(3, &state, 40)) << "wrong record size";
    EXPECT_TRUE(system->IsInputAvailable());

    // Events in file order, each once.
    vr::VREvent_t event{};
    ASSERT_TRUE(system->PollNextEvent(&event, sizeof event));
    EXPECT_EQ(event.eventType, 100u);
    EXPECT_EQ(event.trackedDeviceIndex, 3u);
    // The script line ends in "# lost". The comment must be dropped before the words are counted,
    // as a third word after "event" is a fault.
    ASSERT_TRUE(system->PollNextEvent(&event, sizeof event));
    EXPECT_EQ(event.eventType, 101u);
    EXPECT_EQ(event.trackedDeviceIndex, 9u);
    EXPECT_FALSE(system->PollNextEvent(&event, sizeof event));

    // Role paths: one handle per path, the same on every request; only the scripted one has an origin.
    vr::IVRInput* input = vr::VRInput();
    ASSERT_NE(input, nullptr);
    // All start at 0, so the checks below also show that the calls wrote them and that 0 is not
    // given out as a handle.
    vr::VRInputValueHandle_t waist = 0, chest = 0, again = 0;
    EXPECT_EQ(input->GetInputSourceHandle("/user/waist", &waist), 0);
    EXPECT_EQ(input->GetInputSourceHandle("/user/chest", &chest), 0);
    EXPECT_EQ(input->GetInputSourceHandle("/user/waist", &again), 0);
    EXPECT_NE(waist, 0u);
    EXPECT_NE(waist, chest);
    EXPECT_EQ(waist, again);
    vr::InputOriginInfo_t info{};
    ASSERT_EQ(input->GetOriginTrackedDeviceInfo(waist, &info, sizeof info), 0);
    EXPECT_EQ(info.trackedDeviceIndex, 5u);
    EXPECT_NE(input->GetOriginTrackedDeviceInfo(chest, &info, sizeof info), 0);
    // A handle that no request here returned must be refused, like one whose path has no device.
    EXPECT_NE(input->GetOriginTrackedDeviceInfo(chest + 100, &info, sizeof info), 0);
    // The handle is good but the size is 4 bytes short of the 144 that the record takes.
    EXPECT_NE(input->GetOriginTrackedDeviceInfo(waist, &info, 140), 0);
    vr::VR_Shutdown();
}

TEST_F(OpenVRRuntime, ScriptFaultsFailTheInitialisation) {
    struct Case {
        std::string text, fault;
    } cases[] = {
        {"device 0 hmd\nbogus 1", "line 2: unknown statement 'bogus'"},
        {"device 64 hmd", "line 1: '64' is not a number from 0 to 63"},
        {"device 1 tracker\n\ndevice 1 hmd", "line 3: device 1 given twice"},
        {"device 2 controller role", "line 1: missing role"},
        {"device 2 controller role sideways", "line 1: 'sideways' is not a number"},
        {"device 2 tracker matrix 1 0 0 0 0 1 0 0 0 0 1", "line 1: missing matrix element"},
        {"device 2 tracker velocity 1 x 3", "line 1: 'x' is not a number"},
        {"device 2 tracker colour red", "line 1: unknown device field 'colour'"},
        {"device 2 controller buttons -1", "line 1: '-1' is not a mask"},
        {"input_available 2", "line 1: '2' is not a number from 0 to 1"},
        {"event 100", "line 1: missing device index"},
        {"event 100 1 2", "line 1: unexpected '2'"},
        {"init_error 0", "line 1: '0' is not a number from 1"},
        // Hexadecimal is for masks only; a mask is a whole word of its base's digits.
        {"device 0x3 hmd", "line 1: '0x3' is not a number from 0 to 63"},
        {"event 0x64 1", "line 1: '0x64' is not a number from 0 to 4294967295"},
        {"device 2 controller role +2", "line 1: '+2' is not a number"},
        {"device 2 controller buttons 0x", "line 1: '0x' is not a mask"},
        {"device 2 controller buttons 0x1g", "line 1: '0x1g' is not a mask"},
        {"device 2 controller buttons 0x-1", "line 1: '0x-1' is not a mask"},
        {"device 2 controller buttons 0x10000000000000000", "line 1: '0x10000000000000000' is not a mask"},
        {"device 2 controller buttons 1e3", "line 1: '1e3' is not a mask"},
    };
    for (const Case& c : cases) {
        vr::EVRInitError error{};
        EXPECT_EQ(initWith(c.text, error), nullptr) << c.text;
        // Every fault has this one code; only the description tells them apart.
        EXPECT_EQ(error, script::kScriptError) << c.text;
        const std::string text = describe(error);
        // rfind with position 0 can match only at the start, so this checks that the description
        // begins with the variable's name and the file's path.
        EXPECT_EQ(text.rfind("VYR_OPENVR_SCRIPT " + dir.file("runtime.txt") + ": ", 0), 0u) << text;
        EXPECT_NE(text.find(c.fault), std::string::npos) << text;
        // The same text must also be refused when it is parsed directly, without a file or an
        // initialisation.
        EXPECT_THROW(script::parse(c.text), std::runtime_error) << c.text;
    }

    // Only the path is made; no file of this name is written. Nothing is parsed, so the
    // description has no line number.
    setenv("VYR_OPENVR_SCRIPT", dir.file("missing.txt").c_str(), 1);
    vr::EVRInitError error{};
    EXPECT_EQ(vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(0)), nullptr);
    EXPECT_EQ(describe(error), "VYR_OPENVR_SCRIPT " + dir.file("missing.txt") + ": cannot be read");
}

TEST_F(OpenVRRuntime, NumbersAreDecimalAndMasksMayBeHexadecimal) {
    // The value that each case's statement set.
    using Field = uint64_t (*)(const script::Runtime&);
    // Reads the key itself instead of looking up the expected one, so a wrongly parsed index shows
    // up as a number: "010" taken as octal would give 8.
    const Field index = [](const script::Runtime& r) -> uint64_t { return r.devices.begin()->first; };
    const Field role = [](const script::Runtime& r) -> uint64_t { return r.devices.at(1).controllerRole; };
    const Field buttons = [](const script::Runtime& r) { return r.devices.at(1).buttons; };
    // Packs both numbers of the event into one value: "0100 07" gives 100 * 100 + 7 = 10007, where
    // an octal reading would give 64 * 100 + 7 = 6407.
    const Field event = [](const script::Runtime& r) -> uint64_t {
        return r.events.at(0).type * 100 + r.events.at(0).deviceIndex;
    };
    const Field rolePath = [](const script::Runtime& r) -> uint64_t { return r.rolePaths.at("/user/waist"); };
    const Field initError = [](const script::Runtime& r) -> uint64_t { return r.initError; };
    // A leading zero does not change the base, so "010" is ten and "09" is legal. A mask turns
    // hexadecimal only with 0x or 0X: 0X1f is 16 + 15 = 31. The two longest masks are the same
    // number, 2^64 - 1, in both notations.
    struct Case {
        std::string text;
        Field field;
        uint64_t value;
    } cases[] = {
        {"device 010 hmd", index, 10},
        {"device 09 tracker", index, 9},
        {"device 1 controller role 010", role, 10},
        {"device 1 controller buttons 010", buttons, 10},
        {"device 1 controller buttons 0x200000004", buttons, (uint64_t(1) << 33) | 4},
        {"device 1 controller buttons 0X1f", buttons, 31},
        {"device 1 controller buttons 0xFFFFFFFFFFFFFFFF", buttons, UINT64_MAX},
        {"device 1 controller buttons 18446744073709551615", buttons, UINT64_MAX},
        {"event 0100 07", event, 100 * 100 + 7},
        {"role_path /user/waist 010", rolePath, 10},
        {"init_error 0108", initError, 108},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        script::Runtime runtime;
        // The runtime is declared outside the macro because the macro puts its statement in a
        // block of its own.
        ASSERT_NO_THROW(runtime = script::parse(c.text));
        EXPECT_EQ(c.field(runtime), c.value);
    }
}

TEST_F(OpenVRRuntime, InitialisationErrorsAndMissingInterfaces) {
    vr::EVRInitError error{};
    // The words after the code, up to the end of the line, become the description. The device on
    // the next line does not make the initialisation succeed.
    EXPECT_EQ(initWith("init_error 108 headset not found (108)\ndevice 0 hmd", error), nullptr);
    EXPECT_EQ(error, 108);
    EXPECT_EQ(describe(error), "headset not found (108)");
    EXPECT_EQ(initWith("init_error 301", error), nullptr);
    // With no words in the script a general text with the code is used, and the previous script's
    // description is gone.
    EXPECT_EQ(describe(error), "unknown error (301)");

    // Without the system interface the session is ended again and the error is 105.
    script::Runtime runtime = script::parse("interfaces IVRSystem_021 IVRInput_010");
    runtime.recordCalls = true;
    // The calls are read from the reference that install returns, not from the local variable. The
    // environment still names the "init_error 301" script, so the 105 below also shows that an
    // installed runtime takes precedence.
    script::Runtime& live = script::install(runtime);
    EXPECT_EQ(vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(0)), nullptr);
    EXPECT_EQ(error, 105);
    EXPECT_EQ(describe(error), "interface not found (105)");
    // The script offers version 021 while 022 is asked for. The failed version check leads
    // straight to the shutdown, with no attempt to fetch the interface.
    EXPECT_EQ(live.calls, (std::vector<std::string>{"VR_InitInternal2 0 (null)",
                                                     "VR_IsInterfaceVersionValid IVRSystem_022",
                                                     "VR_ShutdownInternal"}));

    // The system version offered, but no interface given: the session is ended again, with the
    // runtime's error or else 105.
    for (int32_t given : {0, 108}) {
        script::Runtime offered;
        // The version check still succeeds for a withheld interface; only the fetch fails, with
        // this error. A value of 0 stands for a runtime that gives no interface and reports no
        // error either.
        offered.withheld[vr::IVRSystem_Version] = given;
        offered.recordCalls = true;
        script::Runtime& withheld = script::install(offered);
        EXPECT_EQ(vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(0)), nullptr);
        EXPECT_EQ(error, given ? given : 105);
        EXPECT_EQ(withheld.calls, (std::vector<std::string>{"VR_InitInternal2 0 (null)",
                                                             "VR_IsInterfaceVersionValid IVRSystem_022",
                                                             "VR_GetGenericInterface IVRSystem_022",
                                                             "VR_ShutdownInternal"}));
        // Nothing was said about the input interface, so it is the ended session that makes its
        // version invalid.
        EXPECT_FALSE(vr::VR_IsInterfaceVersionValid(vr::IVRInput_Version)) << "no session";
        EXPECT_EQ(vr::VRSystem(), nullptr);
    }

    // Without the input interface the system is there and the input accessor finds nothing.
    script::install(script::parse("interfaces IVRSystem_022"));
    ASSERT_NE(vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(0)), nullptr);
    EXPECT_EQ(vr::VRInput(), nullptr);
    // The accessor returns only a pointer, so the error is read through a direct request: 105
    // inside a session, where the first test gets 1 without one.
    EXPECT_EQ(vr::VR_GetGenericInterface(vr::IVRInput_Version, &error), nullptr);
    EXPECT_EQ(error, 105);
    vr::VR_Shutdown();
}

TEST_F(OpenVRRuntime, InterfacesAreFetchedAgainForANewSession) {
    script::Runtime runtime;
    runtime.recordCalls = true;
    script::Runtime& live = script::install(runtime);
    vr::EVRInitError error{};
    ASSERT_NE(vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(0)), nullptr);
    ASSERT_NE(vr::VRInput(), nullptr);
    // The second request in the same session must be served from the pointer kept by the first.
    ASSERT_NE(vr::VRInput(), nullptr);
    vr::VR_Shutdown();
    ASSERT_NE(vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(0)), nullptr);
    ASSERT_NE(vr::VRInput(), nullptr);
    int fetches = 0;
    // Each comparison adds 0 or 1. Three VRInput calls in two sessions must give 2: with no
    // pointer kept it would be 3, and with one kept across the shutdown it would be 1.
    for (const std::string& call : live.calls) fetches += call == "VR_GetGenericInterface IVRInput_010";
    EXPECT_EQ(fetches, 2) << "once per session";
    vr::VR_Shutdown();
}

TEST_F(OpenVRRuntime, OperationsSitInTheirSlots) {
    // One device serves all the slots, with values that differ where slots are neighbours: role 1
    // in slot 18 and class 2 in slot 19, so swapping the two would be noticed.
    script::install(script::parse("device 4 controller role left buttons 4\nrole_path /user/waist 4\nevent 101 4"));
    vr::EVRInitError error{};
    vr::IVRSystem* system = vr::VR_Init(&error, static_cast<vr::EVRApplicationType>(0));
    ASSERT_NE(system, nullptr);
    // Calls go by position in the interface and not by name, so moving a method fails here even
    // though named calls still compile. The argument types are taken as written, which is why the
    // suffixes in 4u, 0.0f and 64u matter.
    EXPECT_EQ(callSlot<int32_t>(system, 18, 4u), 1) << "controller role";
    EXPECT_EQ(callSlot<int32_t>(system, 19, 4u), 2) << "device class";
    EXPECT_TRUE(callSlot<bool>(system, 20, 4u)) << "connected";
    EXPECT_TRUE(callSlot<bool>(system, 38)) << "input available";
    vr::VREvent_t event{};
    ASSERT_TRUE(callSlot<bool>(system, 29, &event, 64u));
    EXPECT_EQ(event.eventType, 101u);
    vr::VRControllerState_t state{};
    ASSERT_TRUE(callSlot<bool>(system, 33, 4u, &state, 64u));
    EXPECT_EQ(state.ulButtonPressed, 4u);
    vr::TrackedDevicePose_t poses[64];
    // Here 64 is the number of poses in the array, while in the event and controller state calls
    // above it is the record's size in bytes.
    callSlot<void>(system, 11, 1, 0.0f, poses, 64u);
    EXPECT_TRUE(poses[4].bDeviceIsConnected);

    void* input = vr::VRInput();
    ASSERT_NE(input, nullptr);
    vr::VRInputValueHandle_t handle = 0;
    // The handle written here is the one passed to slot 24 below, so the two slots are checked as
    // a pair that leads from the path to device 4.
    EXPECT_EQ(callSlot<int32_t>(input, 3, "/user/waist", &handle), 0);
    vr::InputOriginInfo_t info{};
    EXPECT_EQ(callSlot<int32_t>(input, 24, handle, &info, 144u), 0);
    EXPECT_EQ(info.trackedDeviceIndex, 4u);
    vr::VR_Shutdown();
}
