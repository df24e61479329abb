#pragma once

// Kinect for Windows runtime 2.0 stand-in: GetDefaultKinectSensor and the body-frame
// interfaces that kinect2_server uses, under the runtime's names and in the runtime's
// table slots, so that the runtime's own library can take this one's place at link time.
// Without a script the machine has no sensor (GetDefaultKinectSensor gives none);
// kinect20_script.h says how a sensor is scripted.
//
// The interfaces are called through their virtual tables; methods that kinect2_server
// never calls are kept as placeholders (notUsedN) so that each used method sits in its slot.

#include <stdint.h>

typedef int32_t HRESULT;  // below 0: failure
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint8_t BOOLEAN;
typedef int64_t TIMESPAN;

enum { BODY_COUNT = 6 };

enum _JointType { JointType_Count = 25 };
typedef enum _JointType JointType;

enum _TrackingState { TrackingState_NotTracked = 0, TrackingState_Inferred = 1, TrackingState_Tracked = 2 };
typedef enum _TrackingState TrackingState;

typedef struct _CameraSpacePoint {
    float X;
    float Y;
    float Z;
} CameraSpacePoint;

typedef struct _Vector4 {
    float x;
    float y;
    float z;
    float w;
} Vector4;

typedef struct _Joint {
    enum _JointType JointType;
    CameraSpacePoint Position;  // metres
    enum _TrackingState TrackingState;
} Joint;

typedef struct _JointOrientation {
    enum _JointType JointType;
    Vector4 Orientation;
} JointOrientation;

class IUnknown {
public:
    virtual HRESULT notUsed0() { return -1; }
    virtual ULONG notUsed1() { return 0; }
    virtual ULONG Release() = 0;  // 2

protected:
    ~IUnknown() = default;
};

class ICoordinateMapper : public IUnknown {
protected:
    ~ICoordinateMapper() = default;
};

class IBody : public IUnknown {
public:
    virtual HRESULT GetJoints(UINT capacity, Joint* joints) = 0;                           // 3
    virtual HRESULT GetJointOrientations(UINT capacity, JointOrientation* orientations) = 0;  // 4
    virtual HRESULT notUsed5() { return -1; }
    virtual HRESULT notUsed6() { return -1; }
    virtual HRESULT notUsed7() { return -1; }
    virtual HRESULT notUsed8() { return -1; }
    virtual HRESULT notUsed9() { return -1; }
    virtual HRESULT notUsed10() { return -1; }
    virtual HRESULT notUsed11() { return -1; }
    virtual HRESULT notUsed12() { return -1; }
    virtual HRESULT notUsed13() { return -1; }
    virtual HRESULT notUsed14() { return -1; }
    virtual HRESULT get_IsTracked(BOOLEAN* tracked) = 0;  // 15

protected:
    ~IBody() = default;
};

class IBodyFrame : public IUnknown {
public:
    virtual HRESULT GetAndRefreshBodyData(UINT capacity, IBody** bodies) = 0;  // 3
    virtual HRESULT notUsed4() { return -1; }
    virtual HRESULT get_RelativeTime(TIMESPAN* relativeTime) = 0;  // 5

protected:
    ~IBodyFrame() = default;
};

class IBodyFrameReader : public IUnknown {
public:
    virtual HRESULT notUsed3() { return -1; }
    virtual HRESULT notUsed4() { return -1; }
    virtual HRESULT notUsed5() { return -1; }
    virtual HRESULT AcquireLatestFrame(IBodyFrame** bodyFrame) = 0;  // 6

protected:
    ~IBodyFrameReader() = default;
};

class IBodyFrameSource : public IUnknown {
public:
    virtual HRESULT notUsed3() { return -1; }
    virtual HRESULT notUsed4() { return -1; }
    virtual HRESULT notUsed5() { return -1; }
    virtual HRESULT notUsed6() { return -1; }
    virtual HRESULT notUsed7() { return -1; }
    virtual HRESULT OpenReader(IBodyFrameReader** reader) = 0;  // 8

protected:
    ~IBodyFrameSource() = default;
};

class IKinectSensor : public IUnknown {
public:
    virtual HRESULT notUsed3() { return -1; }
    virtual HRESULT notUsed4() { return -1; }
    virtual HRESULT notUsed5() { return -1; }
    virtual HRESULT Open() = 0;   // 6
    virtual HRESULT Close() = 0;  // 7
    virtual HRESULT notUsed8() { return -1; }
    virtual HRESULT notUsed9() { return -1; }
    virtual HRESULT notUsed10() { return -1; }
    virtual HRESULT notUsed11() { return -1; }
    virtual HRESULT get_BodyFrameSource(IBodyFrameSource** bodyFrameSource) = 0;  // 12
    virtual HRESULT notUsed13() { return -1; }
    virtual HRESULT notUsed14() { return -1; }
    virtual HRESULT notUsed15() { return -1; }
    virtual HRESULT notUsed16() { return -1; }
    virtual HRESULT notUsed17() { return -1; }
    virtual HRESULT get_CoordinateMapper(ICoordinateMapper** coordinateMapper) = 0;  // 18

protected:
    ~IKinectSensor() = default;
};

extern "C" HRESULT GetDefaultKinectSensor(IKinectSensor** defaultKinectSensor);
