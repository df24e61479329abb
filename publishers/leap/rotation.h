#pragma once

// Rotation matrices and their conversion to a quaternion (Quaternion(const Matrix3&, bool)).

#include "quaternion.h"

namespace vyd {

// Throws std::out_of_range with the given text; never returns.
[[noreturn]] void throwOutOfRange(const char* message);

// 3x3 float matrix, row-major, all zeros when built. Element access checks both indices.
struct Matrix3 {
    float& operator()(int row, int column);
    float operator()(int row, int column) const;

private:
    float m[3][3] = {};
};

}  // namespace vyd
