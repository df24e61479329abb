// The stand-in Leap controller: its script text, VYR_LEAP_SCRIPT and the handles it gives out.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "Leap.h"
#include "leap_script.h"
#include "support/process.h"

namespace script = vyr::leap_script;

namespace {

// Both the environment variable and the script set with script::use outlive a single test, so the
// fixture clears them after each one. TearDown also runs when an ASSERT has ended the test early.
class LeapScriptTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("VYR_LEAP_SCRIPT");
        // A script left in place would win over VYR_LEAP_SCRIPT in the next test, and its
        // controllers would serve the wrong frames.
        script::reset();
    }
};

// Turns the outcome of a parse into a string so that the error table can compare it directly; ""
// means the text was accepted. An exception that is not a std::runtime_error passes through and
// fails the test.
std::string parseError(const std::string& text) {
    try {
        script::parse(text);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Compares exactly, without a tolerance. That holds because the expected components are small
// whole numbers, which a float stores without rounding.
void expectVector(const Leap::Vector& v, float x, float y, float z, const std::string& what) {
    EXPECT_EQ(v.x, x) << what;
    EXPECT_EQ(v.y, y) << what;
    EXPECT_EQ(v.z, z) << what;
}

// Items attach to the latest one above them: bone 3 belongs to finger 2, and finger 0 to hand 7. A
// basis is nine numbers, three for each of the x, y and z vectors. The tests rely on what is left
// out here too, such as the second frame's hands and hand -4's fingers.
const char* kScript = R"(# two frames
frame 100
hand 7 right confidence 0.5 palm 1 2 3 wrist 4 5 6 palm_width 80   # trailing comment
  finger 2 width 9 length 30
  bone 3 next_joint 7 8 9 basis 0 1 0  -1 0 0  0 0 1
  finger 0
hand -4 left arm_width 60 elbow 0 0 250 arm_basis -1 0 0 0 0 1 0 -1 0 basis -1 0 0 0 1 0 0 0 1

frame 5000000000
)";

}  // namespace

TEST_F(LeapScriptTest, TextFormAndDefaults) {
    const std::vector<script::Frame> frames = script::parse(kScript);
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, 100);
    // This id does not fit in 32 bits, so it shows that ids are parsed and kept as 64-bit numbers.
    EXPECT_EQ(frames[1].id, 5000000000LL);
    EXPECT_TRUE(frames[1].hands.empty());
    ASSERT_EQ(frames[0].hands.size(), 2u);

    const script::Hand& right = frames[0].hands[0];
    EXPECT_EQ(right.id, 7);
    EXPECT_FALSE(right.left);
    EXPECT_EQ(right.confidence, 0.5f);
    expectVector(right.palm, 1, 2, 3, "palm");
    expectVector(right.wrist, 4, 5, 6, "wrist");
    EXPECT_EQ(right.palmWidth, 80);
    // The script gives hand 7 no basis, so this is the default for a right hand.
    expectVector(right.basis.xBasis, 1, 0, 0, "right basis");
    ASSERT_EQ(right.fingers.size(), 2u);
    EXPECT_EQ(right.fingers[0].type, 2);
    // The bone 3 line restates neither width nor length, so it keeps the 9 and 30 of its finger as
    // the other three bones do.
    for (int b = 0; b < 4; ++b) {
        EXPECT_EQ(right.fingers[0].bones[b].width, 9) << "finger fields apply to every bone";
        EXPECT_EQ(right.fingers[0].bones[b].length, 30);
    }
    // A field on a bone line changes that bone alone: bone 2 keeps a zero joint while bone 3 has 7
    // 8 9.
    expectVector(right.fingers[0].bones[2].nextJoint, 0, 0, 0, "bone 2");
    expectVector(right.fingers[0].bones[3].nextJoint, 7, 8, 9, "bone 3");
    expectVector(right.fingers[0].bones[3].basis.yBasis, -1, 0, 0, "bone 3 basis");
    EXPECT_EQ(right.fingers[1].type, 0);
    // Nothing carries over from one finger to the next: finger 2 was 9 wide, yet finger 0, which
    // names no width, has 0.
    EXPECT_EQ(right.fingers[1].bones[0].width, 0);

    const script::Hand& left = frames[0].hands[1];
    EXPECT_EQ(left.id, -4);
    EXPECT_TRUE(left.left);
    EXPECT_EQ(left.confidence, 1) << "default confidence";
    EXPECT_EQ(left.armWidth, 60);
    expectVector(left.elbow, 0, 0, 250, "elbow");
    // The last three of the nine arm_basis numbers, 0 -1 0, form the z vector.
    expectVector(left.armBasis.zBasis, 0, -1, 0, "arm basis");
    expectVector(left.basis.xBasis, -1, 0, 0, "left basis");

    // A left hand's bases default to the left-handed identity.
    const script::Hand plain = script::parse("frame 1\nhand 1 left\nfinger 4\n")[0].hands[0];
    expectVector(plain.basis.xBasis, -1, 0, 0, "default left basis");
    expectVector(plain.armBasis.xBasis, -1, 0, 0, "default left arm basis");
    // The side is given on the hand line, yet it also decides the default basis of the bones below
    // that hand.
    expectVector(plain.fingers[0].bones[1].basis.xBasis, -1, 0, 0, "default left bone basis");
    expectVector(plain.fingers[0].bones[1].basis.yBasis, 0, 1, 0, "default left bone basis");
    // NaN is accepted as a number, which lets a script feed bad bases to the code under test. It
    // needs isnan because NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(script::parse("frame 1\nhand 1 right basis nan 0 0 0 1 0 0 0 1\n")[0].hands[0].basis.xBasis.x));
}

TEST_F(LeapScriptTest, ErrorsNameTheLine) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"hand 1 left", "line 1: hand before any frame"},
        {"frame 1\n\nfinger 0", "line 3: finger before any hand"},
        {"frame 1\nhand 1 left\nbone 0", "line 3: bone before any finger"},
        {"frame x", "line 1: bad frame id 'x'"},
        {"frame", "line 1: missing frame id"},
        {"frame 99999999999999999999", "line 1: bad frame id '99999999999999999999'"},
        {"frame 1\nhand 2147483648 left", "line 2: bad hand id '2147483648'"},
        {"frame 1\nhand 1 middle", "line 2: bad side 'middle'"},
        {"frame 1\nhand 1 left palm 1 2", "line 2: missing palm"},
        {"frame 1\nhand 1 left palm 1 2 z", "line 2: bad palm 'z'"},
        {"frame 1\nhand 1 left size 3", "line 2: unknown hand field 'size'"},
        {"frame 1\nhand 1 left\nfinger 5", "line 3: bad finger type '5'"},
        {"frame 1\nhand 1 left\nfinger 1 palm 1 2 3", "line 3: unknown finger field 'palm'"},
        {"frame 1\nhand 1 left\nfinger 1\nbone 4", "line 4: bad bone type '4'"},
        {"frame 1\nhand 1 left\nfinger 1\nbone 1 width 1e99", "line 4: bad width '1e99'"},
        {"frame 1\nhand 1 left\nfinger 1\nbone 1 basis 1 0 0 0 1 0 0 0", "line 4: missing basis"},
        {"frame 1\nhandle 1", "line 2: unknown item 'handle'"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseError(c.text), c.error) << c.text;
}

TEST_F(LeapScriptTest, ControllerServesTheScriptInTurn) {
    script::use(script::parse(kScript));
    Leap::Controller controller;
    // Each call of frame(0) here moves on to the next frame, so the order of these calls matters:
    // with two frames in the script, the third call is back at id 100.
    EXPECT_EQ(controller.frame(0).id(), 100);
    EXPECT_EQ(controller.frame(0).id(), 5000000000LL);
    Leap::Frame again = controller.frame(0);
    EXPECT_EQ(again.id(), 100) << "starts over after the last frame";
    EXPECT_EQ(controller.frame(1).id(), 0) << "no history is kept";
    EXPECT_TRUE(controller.frame(1).hands().begin() == controller.frame(1).hands().end());

    // Handles outlive the controller and the script.
    Leap::HandList hands = again.hands();
    // Dropping the script before the hands are read makes the checks below prove that the list
    // keeps its own data alive.
    script::reset();
    {
        Leap::Controller other;
        EXPECT_EQ(other.frame(0).id(), 0) << "no script: no controller";
    }
    int count = 0;
    for (Leap::HandList::const_iterator it = hands.begin(); it != hands.end(); ++it) ++count;
    EXPECT_EQ(count, 2);
    const Leap::Hand right = hands[0];
    EXPECT_EQ(right.id(), 7);
    EXPECT_EQ(right.confidence(), 0.5f);
    expectVector(right.palmPosition(), 1, 2, 3, "palm");
    Leap::Bone bone;
    EXPECT_EQ(bone.width(), 0) << "a default bone";
    // The distal bone is bone 3 of the script. Its length of 30 comes from the finger line.
    bone = right.fingers()[0].bone(Leap::Bone::TYPE_DISTAL);
    expectVector(bone.nextJoint(), 7, 8, 9, "distal bone");
    EXPECT_EQ(bone.length(), 30);
    EXPECT_EQ(hands[1].arm().width(), 60);
    // A hand without finger lines has an empty list, not five default fingers.
    EXPECT_EQ(hands[1].fingers().begin(), hands[1].fingers().end());

    // Positions outside a list give empty objects, not a crash.
    EXPECT_EQ(hands[2].fingers().begin(), hands[2].fingers().end());
    EXPECT_EQ(hands[-1].palmWidth(), 0);
    EXPECT_EQ(right.fingers()[9].bone(Leap::Bone::TYPE_METACARPAL).width(), 0);
    // The finger is real and its bones are 30 long, so the 0 can come only from the bone index,
    // one past the distal bone.
    EXPECT_EQ(right.fingers()[0].bone(static_cast<Leap::Bone::Type>(4)).length(), 0);
}

TEST_F(LeapScriptTest, ControllerReadsTheFileNamedByTheEnvironment) {
    vyr::test::TempDir dir;
    ::setenv("VYR_LEAP_SCRIPT", dir.write("hands.txt", kScript).c_str(), 1);
    {
        // The variable is set before the controller is built, and the hands come from the file
        // without any call to script::use.
        Leap::Controller controller;
        Leap::Frame f = controller.frame(0);
        EXPECT_EQ(f.id(), 100);
        EXPECT_EQ(f.hands()[1].id(), -4);
    }
    // A script set in-process wins over the file.
    script::use({{3, {}}});
    // The variable still names hands.txt, whose first id is 100, so an id of 3 shows which source
    // was used.
    EXPECT_EQ(Leap::Controller().frame(0).id(), 3);
    // Without this reset the frame with id 3 would hide the unusable files tried next.
    script::reset();

    // A missing or broken file: reported, and no controller.
    for (const std::string& path : {dir.file("missing.txt"), dir.write("broken.txt", "frame 1\nhand 1 up\n"), dir.path()}) {
        ::setenv("VYR_LEAP_SCRIPT", path.c_str(), 1);
        // Capturing has to start before the controller is built, since the message is written
        // during construction.
        testing::internal::CaptureStderr();
        Leap::Controller controller;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_EQ(controller.frame(0).id(), 0) << path;
        EXPECT_TRUE(controller.frame(0).hands().begin() == controller.frame(0).hands().end());
    }
    ::setenv("VYR_LEAP_SCRIPT", dir.file("broken.txt").c_str(), 1);
    // The loop above already wrote broken.txt. This pass checks that the parser's own text, with
    // its line number, reaches the message.
    testing::internal::CaptureStderr();
    Leap::Controller controller;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("line 2: bad side 'up'"), std::string::npos);
}
