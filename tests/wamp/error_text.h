#pragma once

// The text of what a call throws, for tables of error cases.

#include <exception>
#include <functional>
#include <string>

namespace vyr::test {

// Runs f and returns the what() of the std::exception it throws ("" if none).
inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace vyr::test
