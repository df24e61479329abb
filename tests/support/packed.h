#pragma once

// Frames and records as the codec writes them, and where a message carries one.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "wamp/message.h"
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

// Checks that `expected` is the message's one argument, as built and once serialised and parsed.
inline void expectOneArgument(const wamp::Message& message, const std::vector<uint8_t>& expected) {
    ASSERT_EQ(message.args.size(), 1u);
    ASSERT_EQ(message.args[0].size, expected.size());
    EXPECT_EQ(0, std::memcmp(message.args[0].data, expected.data(), expected.size()));

    const wamp::Message parsed = wamp::Message::parse(message.serialize());
    ASSERT_EQ(parsed.argsCount, 1u);
    EXPECT_EQ(0, std::memcmp(parsed.raw.get() + parsed.argsOffset + 1, expected.data(), expected.size()));
}

}  // namespace test
}  // namespace vyr
