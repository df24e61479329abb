/*
 * Turns hex text into byte vectors and back, and builds larger inputs from smaller ones, so the
 * codec tests can state both input and expected output as readable strings. hex and toHex are
 * inverses for lower-case text with single blanks, which lets a test compare toHex output directly
 * with a literal. The functions are inline because several test sources include this header.
 */
#pragma once

// Hex byte strings for the codec tests: "cd 01 00" <-> bytes.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wamp/msgpack.h"

namespace vyr::test {

using Bytes = std::vector<uint8_t>;

// Parses hex digits; blanks are ignored.
inline Bytes hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        // Digits pair up across blanks: for "cd", `high` holds 12 until 13 arrives, giving 0xcd. A
        // single digit left at the end yields no byte.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
    std::string out;
    char digits[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, i ? " %02x" : "%02x", p[i]);
        out += digits;
    }
    return out;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
inline std::string toHex(const wamp::PackBuffer& pb) {
    return toHex(reinterpret_cast<const uint8_t*>(pb.data()), pb.size());
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes repeat(const Bytes& unit, size_t n) {
    Bytes out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// `levels` arrays nested in one another around an innermost `inner` value (0x91 per level).
inline Bytes nestedArrays(size_t levels, const Bytes& inner = {0x90}) {
    // The default `inner` is itself an empty array, so `levels` = 2 gives 91 91 90, three arrays
    // in all.
    Bytes out(levels, 0x91);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

}  // namespace vyr::test
