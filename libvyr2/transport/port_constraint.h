#pragma once

// Command-line check of a TCP port option: a value outside 1 to 65535 is a parse error,
// which TCLAP prints with the usage before it ends the program with status 1.
//
//   vyr::transport::PortConstraint portRange;
//   TCLAP::ValueArg<int> port("p", "port", "Gateway port", false, 9998, &portRange);

#include <string>

#include <tclap/Constraint.h>

namespace vyr {
namespace transport {

class PortConstraint : public TCLAP::Constraint<int> {
public:
    std::string description() const override { return "a port from 1 to 65535"; }
    // The usage text shows the type, as an unchecked option would.
    std::string shortID() const override { return "int"; }
    bool check(const int& value) const override { return value >= 1 && value <= 65535; }
};

}  // namespace transport
}  // namespace vyr
