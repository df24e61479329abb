// Leap hand frame wire form and copies.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "leap_frame.h"
#include "support/packed.h"
#include "wamp/bytes.h"

using vyd::types::leap_bone_t;
using vyd::types::leap_finger_t;
using vyd::types::leap_frame_t;
using vyd::types::leap_hand_t;
using vyd::types::pose_t;
using vyr::test::Bytes;
using vyr::test::hex;
using vyr::test::packed;

namespace {

// Checks the MessagePack bytes of a Leap frame against hex text written by hand, then that copies
// share no data and that a frame fits into a publish message as one argument. Expected texts are
// joined from fragments such as Z, ONE and poseAtX(), which end in a space so that they can be
// concatenated.
const std::string Z = "ca 00 00 00 00 ";
const std::string ONE = "ca 3f 80 00 00 ";

// Identity orientation with x position given as float32 bytes.
std::string poseAtX(const std::string& x) { return "97 " + Z + Z + Z + ONE + x + Z + Z; }

// Fields not set here keep their defaults, and the expected bytes count on these being zero widths
// and confidence, identity poses and no fingers.
leap_hand_t hand(int32_t id, bool left) {
    leap_hand_t h;
    h.id = id;
    h.is_left = left;
    return h;
}

}  // namespace

TEST(LeapFrame, PoseForm) {
    EXPECT_EQ(packed(pose_t{}), hex("97" + std::string(" ") + Z + Z + Z + ONE + Z + Z + Z));
    pose_t p;
    const float values[7] = {0.5f, -2, 0.25f, 0.75f, 1.5f, -0.5f, 2};
    std::memcpy(p.orientation, values, sizeof p.orientation);
    std::memcpy(p.position, values + 4, sizeof p.position);
    EXPECT_EQ(packed(p), hex("97 ca 3f 00 00 00 ca c0 00 00 00 ca 3e 80 00 00 ca 3f 40 00 00 "
                             "ca 3f c0 00 00 ca bf 00 00 00 ca 40 00 00 00"));
    // One header byte and seven floats of five bytes each: 1 + 7 * 5 = 36.
    EXPECT_EQ(packed(p).size(), 36u);
}

TEST(LeapFrame, FrameIdsAndHandHeaders) {
    // The ids cover the integer forms: 7 and -1 fit one byte, 200 takes cc, -128 the 16-bit d1 and
    // the lowest int32 the 32-bit d2. Fifteen hands still fit the one-byte header 9f, while
    // sixteen need dc 00 10.
    struct Case {
        int32_t id;
        size_t hands;
        std::string head;  // the bytes up to the first hand
    } cases[] = {
        {7, 0, "92 07 90"},       {0, 0, "92 00 90"},      {-1, 0, "92 ff 90"},
        {200, 0, "92 cc c8 90"},  {-128, 0, "92 d1 ff 80 90"}, {-2147483647 - 1, 0, "92 d2 80 00 00 00 90"},
        {1, 15, "92 01 9f"},      {1, 16, "92 01 dc 00 10"},
    };
    for (const Case& c : cases) {
        leap_frame_t f;
        f.id = c.id;
        f.hands.assign(c.hands, hand(2, false));
        const Bytes bytes = packed(f);
        const Bytes head = hex(c.head);
        // std::equal below reads as many bytes as the head has, so the encoding must be at least
        // that long.
        ASSERT_GE(bytes.size(), head.size()) << c.id;
        EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin())) << c.id << ": " << vyr::test::toHex(bytes);
        // A hand without fingers: header, id, is_left, three floats, three poses, two floats, 90.
        EXPECT_EQ(bytes.size(), head.size() + c.hands * (1 + 1 + 1 + 5 + 3 * 36 + 2 * 5 + 1)) << c.id;
    }
}

TEST(LeapFrame, HandFingerAndBoneFieldsInOrder) {
    leap_frame_t frame;
    frame.id = 5;
    leap_hand_t h = hand(3, true);
    h.confidence = 0.5f;
    h.palm.position[0] = 1;
    h.wrist.position[0] = 2;
    h.elbow.position[0] = -1;
    h.palm_width = 0.25f;
    h.arm_width = 0.75f;
    leap_bone_t bone;
    bone.hand_id = 3;
    bone.finger_type = 4;
    bone.index = 2;
    bone.pose.position[2] = 1.5f;
    bone.width = 0.125f;
    bone.length = 2;
    h.fingers.push_back({3, 4, {bone}});
    frame.hands.push_back(h);
    frame.hands.push_back(hand(-200, false));  // no fingers

    // A hand is an array of nine (99), a finger of three (93) and a bone of six (96). The three
    // hand poses differ in x, 1, 2 and -1, so swapped fields would show. The second hand's id -200
    // is d1 ff 38.
    EXPECT_EQ(packed(frame),
              hex("92 05 92 "
                  "99 03 c3 ca 3f 00 00 00 " +
                  poseAtX("ca 3f 80 00 00 ") + poseAtX("ca 40 00 00 00 ") + poseAtX("ca bf 80 00 00 ") +
                  "ca 3e 80 00 00 ca 3f 40 00 00 "
                  "91 93 03 04 91 96 03 04 02 97 " +
                  Z + Z + Z + ONE + Z + Z + "ca 3f c0 00 00 ca 3e 00 00 00 ca 40 00 00 00 " +
                  "99 d1 ff 38 c2 " + Z + poseAtX(Z) + poseAtX(Z) + poseAtX(Z) + Z + Z + "90"));
}

TEST(LeapFrame, CopiesAreDeep) {
    leap_frame_t source;
    leap_hand_t h = hand(1, false);
    h.fingers.push_back({1, 0, std::vector<leap_bone_t>(4)});
    source.hands.push_back(h);
    const Bytes before = packed(source);

    leap_frame_t copy = source;
    copy.hands[0].fingers[0].bones[3].pose.orientation[0] = 1;
    copy.hands[0].fingers[0].bones[3].length = 9;
    copy.hands[0].fingers.emplace_back();
    EXPECT_EQ(packed(source), before);
    // Shows that the edits do change the encoding; without it the comparison above could pass for
    // edits that are not encoded.
    EXPECT_NE(packed(copy), before);
}

TEST(LeapFrame, AddArgumentAppendsOneEncodedArgument) {
    vyr::wamp::Message message = vyr::wamp::Message::makePublish(vyr::wamp::Id(5), "leap_frame_0");
    leap_frame_t frame;
    frame.id = 9;
    frame.hands.push_back(hand(1, true));
    frame.hands[0].fingers.push_back({1, 2, std::vector<leap_bone_t>(4)});
    const Bytes expected = packed(frame);
    EXPECT_EQ(vyr::wamp::addArgument(message, frame), expected.size());
    vyr::test::expectOneArgument(message, expected);
}
