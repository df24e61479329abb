/*
 * Packs OpenVR frames into positional MessagePack arrays. The public device overload writes only
 * the elements, and packDevice puts the header in front for the display, the controllers and each
 * tracker. Poses are packed through their own overload, velocities as 64-bit floats.
 */
#include "openvr_frame.h"

#include <cstring>

namespace vyd {
namespace types {

using vyr::wamp::PackBuffer;

namespace {

// A device with its own array header.
void packDevice(PackBuffer& pb, const openvr_device_t& device) {
    vyr::wamp::packArrayHeader(pb, 6);
    pack(pb, device);
}

}  // namespace

void packFloat64(PackBuffer& pb, double v) {
    uint64_t bits;
    // Copying the bytes gets at the bit pattern without breaking aliasing rules.
    std::memcpy(&bits, &v, sizeof bits);
    pb.push_back(static_cast<char>(0xcb));
    // MessagePack wants the most significant byte first after the 0xcb marker: 1.0 becomes cb 3f
    // f0 and six zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8) pb.push_back(static_cast<char>(bits >> shift));
}

void pack(PackBuffer& pb, const std::vector<int32_t>& values) {
    vyr::wamp::packArrayHeader(pb, values.size());
    for (int32_t v : values) vyr::wamp::packInt32(pb, v);
}

void pack(PackBuffer& pb, const openvr_device_t& device) {
    vyr::wamp::packBool(pb, device.connected);
    vyr::wamp::packBool(pb, device.valid);
    pack(pb, device.pose);
    // Angular and linear velocity share one array, angular first, so together they are a single
    // element of the device's six.
    vyr::wamp::packArrayHeader(pb, 6);
    for (double v : device.angular_velocity) packFloat64(pb, v);
    for (double v : device.velocity) packFloat64(pb, v);
    vyr::wamp::packInt32(pb, device.index);
    vyr::wamp::packInt32(pb, device.role);
}

void pack(PackBuffer& pb, const openvr_frame_t& frame) {
    vyr::wamp::packArrayHeader(pb, 6);
    packDevice(pb, frame.hmd);
    packDevice(pb, frame.right);
    packDevice(pb, frame.left);
    // Each button vector travels wrapped in an array of one.
    vyr::wamp::packArrayHeader(pb, 1);
    pack(pb, frame.right_buttons);
    vyr::wamp::packArrayHeader(pb, 1);
    pack(pb, frame.left_buttons);
    vyr::wamp::packArrayHeader(pb, frame.trackers.size());
    for (const openvr_device_t& tracker : frame.trackers) packDevice(pb, tracker);
}

}  // namespace types
}  // namespace vyd
