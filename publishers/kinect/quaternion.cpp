#include "quaternion.h"

#include <cmath>
#include <stdexcept>

namespace vyd {

namespace {
// 100 times the single-precision machine epsilon.
constexpr float kMinLength = 1.1920929e-05f;
}  // namespace

void throwRuntimeError(const char* message) { throw std::runtime_error(message); }

Quaternion::Quaternion(const float& qx, const float& qy, const float& qz, const float& qw) {
    float n = std::sqrt(qx * qx + qy * qy + qz * qz + qw * qw);
    if (n <= kMinLength) throwRuntimeError("Division by zero");
    x = qx / n;
    y = qy / n;
    z = qz / n;
    w = qw / n;
}

}  // namespace vyd
