// The synthetic OpenVR publisher's motion at sample points, and the shape of its frames.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_openvr_publisher.h"
#include "support/packed.h"

using vyd::types::openvr_device_t;
using vyd::types::openvr_frame_t;

namespace {

openvr_frame_t frameAfter(double period, int ticks) {
    vyd::FakeOpenVRPublisher publisher(period);
    EXPECT_TRUE(publisher.isOk());
    openvr_frame_t frame;
    for (int i = 0; i < ticks; ++i) {
        auto [publish, f] = publisher.tick();
        EXPECT_TRUE(publish);
        frame = f;
    }
    return frame;
}

// Position, angular velocity and velocity along one axis, the other two zero.
void expectAxis(const openvr_device_t& d, int axis, float position, float angular, float linear, int32_t index,
                int32_t role, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(d.connected);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(std::vector<float>(d.pose.orientation, d.pose.orientation + 4), (std::vector<float>{0, 0, 0, 1}));
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(d.pose.position[k], k == axis ? position : 0);
        EXPECT_FLOAT_EQ(static_cast<float>(d.angular_velocity[k]), k == axis ? angular : 0);
        EXPECT_FLOAT_EQ(static_cast<float>(d.velocity[k]), k == axis ? linear : 0);
    }
    EXPECT_EQ(d.index, index);
    EXPECT_EQ(d.role, role);
}

}  // namespace

TEST(FakeOpenVRPublisher, FirstTickAtTwentyMilliseconds) {
    const openvr_frame_t f = frameAfter(20, 1);
    expectAxis(f.hmd, 2, 1.0199667f, 3.0199666f, 2.0199666f, 0, 12, "hmd");
    expectAxis(f.right, 1, 1.0199667f, 3.0199666f, 2.0199666f, 0, 12, "right");
    expectAxis(f.left, 1, 0.98003334f, 2.9800334f, 1.9800334f, 0, 12, "left");
    ASSERT_EQ(f.trackers.size(), 12u);
    expectAxis(f.trackers[11], 0, 11.019967f, 13.019967f, 12.019967f, 14, 11, "tracker 11");
    // The velocities are float32 sums, widened afterwards.
    EXPECT_EQ(f.hmd.velocity[2], static_cast<double>(2.0199666f));
}

TEST(FakeOpenVRPublisher, MotionAtSamplePoints) {
    struct Case {
        double period;
        int ticks;
        float s;  // 0.2 sin(0.005 t) at the synthetic time t = period x ticks
    } cases[] = {
        {20, 1, 0.019966682f},
        {50, 3, 0.13632776f},          // the clock advances by the period
        {314.159265, 1, 0.2f},         // a quarter period: the top of the swing
        {628.318531, 1, -1.7484556e-08f},  // half a period
        {20, 1000, -0.10127313f},
    };
    for (const Case& c : cases) {
        const openvr_frame_t f = frameAfter(c.period, c.ticks);
        const std::string at = "t = " + std::to_string(c.period * c.ticks);
        expectAxis(f.hmd, 2, c.s + 1, c.s + 3, c.s + 2, 0, 12, "hmd " + at);
        expectAxis(f.right, 1, c.s + 1, c.s + 3, c.s + 2, 0, 12, "right " + at);
        expectAxis(f.left, 1, 1 - c.s, 3 - c.s, 2 - c.s, 0, 12, "left " + at);
        ASSERT_EQ(f.trackers.size(), 12u);
        for (int i = 0; i < 12; ++i)
            expectAxis(f.trackers[i], 0, i + c.s, (i + 2) + c.s, (i + 1) + c.s, i + 3, i,
                       "tracker " + std::to_string(i) + " " + at);
        EXPECT_TRUE(f.right_buttons.empty());
        EXPECT_TRUE(f.left_buttons.empty());
    }
}

TEST(FakeOpenVRPublisher, EncodedShape) {
    const openvr_frame_t f = frameAfter(20, 7);
    const std::vector<uint8_t> bytes = vyr::test::packed(f);
    // 0x96, three devices of 96 bytes, the two empty button arrays, twelve trackers of 96 bytes.
    ASSERT_EQ(bytes.size(), 1 + 3 * 96 + 5 + 12 * 96u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 289, bytes.begin() + 294),
              (std::vector<uint8_t>{0x91, 0x90, 0x91, 0x90, 0x9c}));
    for (int i = 0; i < 12; ++i) {
        const size_t end = 294 + 96 * (i + 1);
        EXPECT_EQ(bytes[end - 2], i + 3) << "index";
        EXPECT_EQ(bytes[end - 1], i) << "role";
    }
}
