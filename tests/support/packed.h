#pragma once

// Frames and records as the codec writes them, and where a message carries one.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wamp/msgpack.h"

namespace vyr {
namespace test {

// The bytes that the value's own pack() writes.
template <typename T>
std::vector<uint8_t> packed(const T& value) {
    wamp::PackBuffer pb;
    pack(pb, value);
    return std::vector<uint8_t>(pb.begin(), pb.end());
}

}  // namespace test
}  // namespace vyr
