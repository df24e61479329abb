#pragma once

// Set-up shared by the fuzz targets. Each target is one translation unit, so the
// sanitizer options below are defined once per program.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>

#include "wamp/msgpack.h"

// Undefined behaviour stops the run like a crash does.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace fuzz {

// A property that does not hold stops the run like a crash does.
inline void check(bool condition) {
    if (!condition) std::abort();
}

// Seven fields, shaped like the peer record that comes back as a call result.
struct Record {
    int32_t version = 0;
    std::string name, note, location, url, realm;
    bool flag = false;
    auto fields() { return std::tie(version, name, note, location, url, realm, flag); }
};

inline void pack(vyr::wamp::PackBuffer& pb, const Record& r) {
    vyr::wamp::packFields(pb, r.version, r.name, r.note, r.location, r.url, r.realm, r.flag);
}

// Calls part(begin, end) for each stretch of the input between 0xfe 0xfe separators,
// in order, empty stretches included (an empty input is one empty stretch).
template <typename F>
void forEachPart(const uint8_t* data, size_t size, F&& part) {
    size_t start = 0;
    for (;;) {
        size_t cut = start;
        while (cut + 1 < size && !(data[cut] == 0xfe && data[cut + 1] == 0xfe)) ++cut;
        if (cut + 1 >= size) cut = size;
        part(start, cut);
        if (cut >= size) break;
        start = cut + 2;
    }
}

}  // namespace fuzz
