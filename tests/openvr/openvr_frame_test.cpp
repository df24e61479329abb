// OpenVR frame wire form: float32 poses, float64 velocities, defaults, wrapped button arrays.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "openvr_frame.h"
#include "support/packed.h"
#include "wamp/bytes.h"

using vyd::types::openvr_device_t;
using vyd::types::openvr_frame_t;
using vyr::test::hex;
using vyr::test::packed;

namespace {

// Every copy is followed by a space, so the result can be joined directly with more hex text:
// times("ca", 2) gives "ca ca ".
std::string times(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text + " ";
    return out;
}

// MessagePack: 97 opens an array of seven and ca marks a float32. Three zeros, then 3f 80 00 00,
// which is 1.0, form the identity orientation; the last three zeros are the position.
const std::string kDefaultPose = "97 " + times("ca 00 00 00 00", 3) + "ca 3f 80 00 00 " + times("ca 00 00 00 00", 3);
// A device record as the default constructor leaves it, without its array header.
const std::string kDefaultDevice = "c2 c2 " + kDefaultPose + "96 " + times("cb 00 00 00 00 00 00 00 00", 6) + "00 0c";

// The sizes are compared first, since bytes.end() - tail.size() would otherwise point before the
// beginning.
bool endsWith(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& tail) {
    return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

}  // namespace

TEST(OpenVRFrame, PackFloat64) {
    struct Case {
        double value;
        std::string bytes;
    } cases[] = {
        {1.0, "cb 3f f0 00 00 00 00 00 00"},
        {-2.5, "cb c0 04 00 00 00 00 00 00"},
        {0.1, "cb 3f b9 99 99 99 99 99 9a"},  // not a float32 value: all 52 fraction bits
        {0.0, "cb 00 00 00 00 00 00 00 00"},
        {-std::numeric_limits<double>::infinity(), "cb ff f0 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        // The buffer starts with one byte so that the check also shows that packFloat64 appends
        // and leaves earlier content in place.
        vyr::wamp::PackBuffer pb = {'x'};
        vyd::types::packFloat64(pb, c.value);
        EXPECT_EQ(std::vector<uint8_t>(pb.begin() + 1, pb.end()), hex(c.bytes)) << c.value;
    }
    vyr::wamp::PackBuffer pb;
    vyd::types::packFloat64(pb, std::nan(""));
    ASSERT_EQ(pb.size(), 9u);
    // NaN never equals itself and its sign may vary, so the test looks at the first byte after the
    // cb tag with the sign bit masked off. The seven bits left all belong to the exponent and must
    // be set.
    EXPECT_EQ(static_cast<uint8_t>(pb[1]) & 0x7f, 0x7f) << "NaN written as it is";
}

TEST(OpenVRFrame, DefaultsEncodeAsNoDevice) {
    // The record ends in 00 0c: index 0 and role 12, which stands for no role.
    EXPECT_EQ(packed(openvr_device_t{}), hex(kDefaultDevice));
    EXPECT_EQ(packed(openvr_frame_t{}),
              hex("96 " + times("96 " + kDefaultDevice, 3) + "91 90 91 90 90"));
}

// The fields set here hold values that differ from their neighbours', so two fields written in the
// wrong order would change the bytes.
TEST(OpenVRFrame, DeviceFieldsInOrder) {
    openvr_device_t d;
    d.connected = true;
    d.valid = false;
    d.pose.orientation[0] = 0.5f;
    d.pose.orientation[3] = -1;
    d.pose.position[2] = 2;
    d.angular_velocity[0] = 1;
    d.velocity[2] = -2.5;
    d.index = 63;
    d.role = 11;
    // Index 63 and role 11 are small enough for a single byte each, 3f and 0b.
    EXPECT_EQ(packed(d), hex("c3 c2 97 ca 3f 00 00 00 " + times("ca 00 00 00 00", 2) + "ca bf 80 00 00 " +
                             times("ca 00 00 00 00", 2) + "ca 40 00 00 00 96 cb 3f f0 00 00 00 00 00 00 " +
                             times("cb 00 00 00 00 00 00 00 00", 4) + "cb c0 04 00 00 00 00 00 00 3f 0b"));

    // Index and role by the int32 rule.
    d.index = 200;
    d.role = -1;
    // 200 is above 127 and needs the tag cc before c8, while -1 fits in the single byte ff. Only
    // the tail is compared because the other fields have not changed.
    EXPECT_TRUE(endsWith(packed(d), hex("cc c8 ff")));
}

TEST(OpenVRFrame, ButtonAndTrackerArrays) {
    // 15 and 16 trackers lie on either side of a header change: 9f holds the count 15 in one byte,
    // while 16 needs dc and the two-byte count 00 10.
    struct Case {
        std::vector<int32_t> right, left;
        size_t trackers;
        std::string tail;  // what follows the three fixed devices
    } cases[] = {
        {{1, 0, 0}, {}, 0, "91 93 01 00 00 91 90 90"},
        {{0, 1, 0, 1, 0, 1}, {0, 0, 1}, 0, "91 96 00 01 00 01 00 01 91 93 00 00 01 90"},
        {{}, {}, 15, "91 90 91 90 9f"},
        {{}, {}, 16, "91 90 91 90 dc 00 10"},
    };
    for (const Case& c : cases) {
        openvr_frame_t frame;
        frame.right_buttons = c.right;
        frame.left_buttons = c.left;
        frame.trackers.resize(c.trackers);
        const std::string fixed = "96 " + times("96 " + kDefaultDevice, 3);
        std::string expected = fixed + c.tail;
        // The trackers follow their header as complete device records, each with its own 96.
        for (size_t i = 0; i < c.trackers; ++i) expected += " 96 " + kDefaultDevice;
        EXPECT_EQ(packed(frame), hex(expected)) << c.tail;
    }
}

TEST(OpenVRFrame, AddArgumentAppendsOneEncodedArgument) {
    openvr_frame_t frame;
    frame.right_buttons = {1, 0, 0};
    frame.trackers.resize(3);
    frame.trackers[2].index = 7;
    vyr::wamp::Message message = vyr::wamp::Message::makePublish(vyr::wamp::Id(5), "openvr_frame_0");
    const std::vector<uint8_t> expected = packed(frame);
    // The return value is the encoded size of the argument alone, not that of the whole message.
    EXPECT_EQ(vyr::wamp::addArgument(message, frame), expected.size());
    vyr::test::expectOneArgument(message, expected);
}
