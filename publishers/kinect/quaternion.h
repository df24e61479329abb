#pragma once

// Rotation as a unit quaternion (x, y, z, w).

namespace vyd {

// Throws std::runtime_error with the given text; never returns.
[[noreturn]] void throwRuntimeError(const char* message);

struct Matrix3;

struct Quaternion {
    float x = 0;
    float y = 0;
    float z = 0;
    float w = 1;

    Quaternion() = default;
    // Normalises the components; throws "Division by zero" when they have (almost) no length.
    Quaternion(const float& x, const float& y, const float& z, const float& w);
    // The rotation whose basis vectors are the rows of m (rotation.h, publishers/leap). Checked:
    // throws unless m is a rotation. Unchecked: converts anything and normalises the result.
    Quaternion(const Matrix3& m, bool check);

    // Divides the components by their length in place; "Division by zero" when they have
    // (almost) none, leaving them unchanged.
    void normalize();

    // Writes the components to `xyzw` in that order.
    void copyTo(float (&xyzw)[4]) const {
        xyzw[0] = x;
        xyzw[1] = y;
        xyzw[2] = z;
        xyzw[3] = w;
    }
};

}  // namespace vyd
