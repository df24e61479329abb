#pragma once

// Rotation as a unit quaternion (x, y, z, w).

namespace vyd {

// Throws std::runtime_error with the given text; never returns.
[[noreturn]] void throwRuntimeError(const char* message);

struct Quaternion {
    float x = 0;
    float y = 0;
    float z = 0;
    float w = 1;

    Quaternion() = default;
    // Normalises the components; throws "Division by zero" when they have (almost) no length.
    Quaternion(const float& x, const float& y, const float& z, const float& w);
};

}  // namespace vyd
