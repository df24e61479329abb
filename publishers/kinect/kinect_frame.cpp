/*
 * Turns Kinect frames into MessagePack by nested overloads: the frame writes each body's header
 * and id, then hands its joints to the vector overload. Array headers are written before their
 * contents, so every fixed count must match the values that follow.
 */
#include "kinect_frame.h"

#include <stdexcept>

#include "quaternion.h"

namespace vyd {
namespace types {

using vyr::wamp::PackBuffer;

bool setOrientation(kinect_joint_t& joint, float x, float y, float z, float w) {
    // The constructor throws before copyTo runs, which is what keeps the joint unchanged on
    // failure.
    try {
        Quaternion(x, y, z, w).copyTo(joint.orientation);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void pack(PackBuffer& pb, const std::vector<kinect_joint_t>& joints) {
    vyr::wamp::packArrayHeader(pb, joints.size());
    for (const kinect_joint_t& j : joints) {
        // The four elements are body id, joint id, one array of seven floats (orientation, then
        // position) and confidence.
        vyr::wamp::packArrayHeader(pb, 4);
        vyr::wamp::packInt32(pb, j.body_id);
        vyr::wamp::packInt32(pb, j.joint_id);
        vyr::wamp::packArrayHeader(pb, 7);
        for (float v : j.orientation) vyr::wamp::packFloat32(pb, v);
        for (float v : j.position) vyr::wamp::packFloat32(pb, v);
        vyr::wamp::packInt32(pb, j.confidence);
    }
}

void pack(PackBuffer& pb, const kinect_frame_t& frame) {
    vyr::wamp::packArrayHeader(pb, 2);
    vyr::wamp::packInt32(pb, frame.id);
    vyr::wamp::packArrayHeader(pb, frame.bodies.size());
    for (const kinect_body_t& body : frame.bodies) {
        vyr::wamp::packArrayHeader(pb, 2);
        vyr::wamp::packInt32(pb, body.id);
        pack(pb, body.joints);
    }
}

}  // namespace types
}  // namespace vyd
