/*
 * Reads tracked bodies from the default sensor through a chain of runtime objects: sensor, body
 * frame source, reader, frame, bodies. The constructor builds the chain once and records whether
 * every link succeeded; each tick then polls the reader and copies what it finds into plain
 * records. A tick without a usable frame returns false with an empty frame, while a frame with
 * nobody in view returns true.
 */
#include "kinect2_publisher.h"

#include <iostream>

namespace vyd {

namespace {

bool succeeded(HRESULT result) { return result >= 0; }

// The body slots of one frame, each released with the owner.
struct BodySlots {
    // All null at first, so the destructor can run even when the refresh call fails or fills only
    // some slots.
    IBody* slots[BODY_COUNT] = {};
    ~BodySlots() {
        for (IBody* body : slots)
            if (body) body->Release();
    }
};

}  // namespace

KinectPublisher::KinectPublisher(double period) : period_ms(period) {
    // The result code is not consulted: a sensor either came back or not.
    GetDefaultKinectSensor(sensor.put());
    if (sensor) {
        ComRef<IBodyFrameSource> source;  // only needed to open the reader
        // The chain stops at the first failure, so each call can rely on the ones before it, and
        // any failure leaves started false.
        started = succeeded(sensor->Open()) && succeeded(sensor->get_CoordinateMapper(coordinate_mapper.put())) &&
                  succeeded(sensor->get_BodyFrameSource(source.put())) && source &&
                  succeeded(source->OpenReader(body_reader.put())) && body_reader;
    }
    std::cout << (started ? "KINECT STARTED" : "KINECT FAILED") << std::endl;
}

KinectPublisher::~KinectPublisher() {
    // The reader and mapper came from the sensor, so they go first. The sensor's own reference
    // goes last because Close is still called through it.
    body_reader.reset();
    coordinate_mapper.reset();
    if (sensor) sensor->Close();
    sensor.reset();
}

std::pair<bool, types::kinect_frame_t> KinectPublisher::tick() {
    types::kinect_frame_t frame;
    ComRef<IBodyFrame> latest;
    // Failure here also covers the ordinary case of no new frame since the last tick.
    if (!body_reader || !succeeded(body_reader->AcquireLatestFrame(latest.put())) || !latest) return {false, frame};
    TIMESPAN time = 0;
    if (!succeeded(latest->get_RelativeTime(&time))) return {false, frame};
    BodySlots bodies;  // released before the frame
    if (!succeeded(latest->GetAndRefreshBodyData(BODY_COUNT, bodies.slots))) return {false, frame};

    for (int32_t i = 0; i < BODY_COUNT; ++i) {
        IBody* body = bodies.slots[i];
        if (!body) continue;
        BOOLEAN tracked = false;
        // Slots exist for untracked bodies too; those carry no pose and are skipped.
        if (!succeeded(body->get_IsTracked(&tracked)) || !tracked) continue;
        Joint joints[JointType_Count];
        JointOrientation orientations[JointType_Count];
        if (!succeeded(body->GetJoints(JointType_Count, joints)) ||
            !succeeded(body->GetJointOrientations(JointType_Count, orientations)))
            continue;
        std::cout << "TRACKING USER " << i << std::endl;

        types::kinect_body_t out;
        // The id is the slot number, so ids can have gaps: bodies in slots 1 and 4 go out as 1 and
        // 4.
        out.id = i;
        out.joints.reserve(JointType_Count);
        for (int32_t j = 0; j < JointType_Count; ++j) {
            types::kinect_joint_t joint;
            joint.body_id = i;
            joint.joint_id = j;
            const Vector4& q = orientations[j].Orientation;
            // No rotation to be had: the joint is left out of its body.
            if (!types::setOrientation(joint, q.x, q.y, q.z, q.w)) continue;
            joint.position[0] = joints[j].Position.X;
            joint.position[1] = joints[j].Position.Y;
            joint.position[2] = joints[j].Position.Z;
            joint.confidence = static_cast<int32_t>(joints[j].TrackingState);
            out.joints.push_back(joint);
        }
        // The body goes out even if some of its joints were dropped, so readers must go by
        // joint_id, not by position in the array.
        frame.bodies.push_back(std::move(out));
    }
    return {true, std::move(frame)};
}

}  // namespace vyd
