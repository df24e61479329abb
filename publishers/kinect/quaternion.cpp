/*
 * Builds unit quaternions: the component constructor stores its values, then scales them by their
 * length.
 */
#include "quaternion.h"

#include <cmath>
#include <stdexcept>

namespace vyd {

namespace {
// 100 times the single-precision machine epsilon.
constexpr float kMinLength = 1.1920929e-05f;
}  // namespace

void throwRuntimeError(const char* message) { throw std::runtime_error(message); }

Quaternion::Quaternion(const float& qx, const float& qy, const float& qz, const float& qw) : x(qx), y(qy), z(qz), w(qw) {
    normalize();
}

void Quaternion::normalize() {
    float n = std::sqrt(x * x + y * y + z * z + w * w);
    if (n <= kMinLength) throwRuntimeError("Division by zero");
    // One length serves all four divisions: (0, 0, 0, 2) has length 2 and becomes (0, 0, 0, 1).
    x /= n;
    y /= n;
    z /= n;
    w /= n;
}

}  // namespace vyd
