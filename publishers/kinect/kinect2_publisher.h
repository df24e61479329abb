#pragma once

// Kinect v2 bodies: the default sensor's latest body frame, 25 joints a tracked body
// (kinect2_server only; azure_kinect_server has its own KinectPublisher).

#include <utility>

#include <Kinect.h>

#include "kinect_frame.h"
#include "publisher.h"

namespace vyd {

// One reference to a runtime object, released with its owner.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    T* get() const { return object; }
    T* operator->() const { return object; }
    explicit operator bool() const { return object != nullptr; }
    // Where a call writes a new reference; drops the current one first.
    T** put() {
        reset();
        return &object;
    }
    void reset() {
        if (object) object->Release();
        object = nullptr;
    }

private:
    T* object = nullptr;
};

class KinectPublisher : public IPublisher<types::kinect_frame_t> {
public:
    // Opens the default sensor and its body frame reader; prints "KINECT STARTED" or
    // "KINECT FAILED". The outcome is in isOk.
    explicit KinectPublisher(double period_ms);
    ~KinectPublisher() override;
    KinectPublisher(const KinectPublisher&) = delete;
    KinectPublisher& operator=(const KinectPublisher&) = delete;

    // The latest body frame's tracked bodies; never waits. The frame id is always 0.
    std::pair<bool, types::kinect_frame_t> tick() override;
    bool isOk() override { return started; }

private:
    double period_ms;  // kept, not used by the tick
    bool started = false;
    ComRef<IKinectSensor> sensor;
    ComRef<ICoordinateMapper> coordinate_mapper;
    ComRef<IBodyFrameReader> body_reader;
};

}  // namespace vyd
