#pragma once

// Scripting the stand-in Leap controller (Leap.h describes the text form and the defaults).

#include <cstdint>
#include <string>
#include <vector>

#include "Leap.h"

namespace vyr {
namespace leap_script {

struct Bone {
    Leap::Matrix basis;
    Leap::Vector nextJoint;
    float width = 0;
    float length = 0;
};

struct Finger {
    int32_t type = 0;
    Bone bones[4];
};

struct Hand {
    int32_t id = 0;
    bool left = false;
    float confidence = 1;
    Leap::Matrix basis;
    Leap::Vector palm;
    Leap::Vector wrist;
    float palmWidth = 0;
    Leap::Matrix armBasis;
    Leap::Vector elbow;
    float armWidth = 0;
    std::vector<Finger> fingers;
};

struct Frame {
    int64_t id = 0;
    std::vector<Hand> hands;
};

// The identity basis, with its x basis vector negated for a left hand.
Leap::Matrix defaultBasis(bool left);

// Parses the text form; throws std::runtime_error "line <n>: <what>" on the first error.
std::vector<Frame> parse(const std::string& text);

// Controllers built from now on serve these frames in turn (an empty list: frames
// without hands), whatever VYR_LEAP_SCRIPT says.
void use(const std::vector<Frame>& frames);
// Controllers built from now on follow VYR_LEAP_SCRIPT again; forgets the policy calls.
void reset();

// The policy calls made on any controller since the last use or reset, in order:
// "set <flag>" or "clear <flag>".
std::vector<std::string> policyCalls();

}  // namespace leap_script
}  // namespace vyr
