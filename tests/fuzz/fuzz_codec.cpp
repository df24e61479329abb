// Received bytes as one MessagePack value: measured, read, indexed as a dictionary and
// dumped. Nothing may read past the bytes, and the measures must agree with each other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "wamp/attributes.h"
#include "wamp/dump.h"
#include "wamp/msgpack.h"
#include "fuzz_common.h"

using namespace vyr::wamp;
using fuzz::check;

namespace {

// Feeds one input to every reader of the codec and aborts on the first disagreement. The measured
// length comes first, and zero stands for bytes that could not be measured; the dump, the typed
// reads and the dictionary index are then held to that number where it is known. A
// std::runtime_error is an accepted outcome for malformed bytes, while any other exception escapes
// and ends the run.
bool tooShort(const uint8_t* data, uint64_t n) {
    try {
        getBytesSize(data, n);
    } catch (const std::range_error&) {
        return true;
    } catch (const std::runtime_error&) {
    }
    return false;
}

template <typename F>
void tryRead(F read, uint64_t measured, bool isKind) {
    // A failed check aborts instead of throwing, so the catch below cannot swallow it. With a
    // known length and the matching kind the read must succeed and agree; otherwise it may return
    // or throw.
    try {
        const uint64_t n = read();
        if (measured && isKind) check(n == measured);
    } catch (const std::runtime_error&) {
        check(!(measured && isKind));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t measured = 0;
    try {
        measured = getBytesSize(data, size);
        check(measured >= 1 && measured <= size);
        // One byte fewer is never enough.
        check(tooShort(data, measured - 1));
    } catch (const std::runtime_error&) {
        measured = 0;
    }

    // The dump never throws and measures like getBytesSize wherever that succeeds.
    std::ostringstream os;
    // Sizes divisible by three dump with an element limit of 0, so 9 bytes use 0 and 10 use
    // dumpMaxElements. The limit must not change the length returned.
    const uint64_t dumped = dumpValue(data, size, os, size % 3 == 0 ? 0 : dumpMaxElements);
    check(dumped <= size);
    if (measured) check(dumped == measured);

    const ValueType type = size ? getValueType(data) : ValueType::Unknown;
    int64_t i64;
    int32_t i32;
    Id id;
    std::string s;
    uint64_t count;
    tryRead([&] { return readInt64(data, size, i64); }, measured, type == ValueType::Int);
    tryRead([&] { return readInt32(data, size, i32); }, measured, type == ValueType::Int);
    tryRead([&] { return readString(data, size, s); }, measured, type == ValueType::String);
    try {
        readId(data, size, id);
    } catch (const std::runtime_error&) {
    }
    try {
        check(readMapHeader(data, size, count) <= size);
    } catch (const std::runtime_error&) {
    }
    try {
        check(readArrayHeader(data, size, count) <= size);
    } catch (const std::runtime_error&) {
    }
    // Here tryRead has already proved that s was filled. Strings are compared, not packed bytes.
    if (size && type == ValueType::String && measured) {
        PackBuffer pb;
        packString(pb, s);
        std::string back;
        readString(reinterpret_cast<const uint8_t*>(pb.data()), pb.size(), back);
        check(back == s);
    }

    MessageAttributesView view;
    try {
        const uint64_t n = view.parse(data, size);
        check(n <= size);
        if (measured) check(n == measured);
        for (const auto& [key, slice] : view.entries) check(slice.offset + slice.size <= n);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
