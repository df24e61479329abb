// MessagePack writers, readers and getBytesSize.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>

#include "bytes.h"
#include "wamp/msgpack.h"

using namespace vyr::wamp;
using vyr::test::Bytes;
using vyr::test::concat;
using vyr::test::hex;
using vyr::test::nestedArrays;
using vyr::test::toHex;

namespace {

const char* kTooShort = "getBytesSize : buffer too short.";

// Runs f and returns the text of the std::runtime_error it throws ("" if none).
// A range error is reported with the prefix "range: ".
std::string errorOf(const std::function<void()>& f) {
    // std::range_error derives from std::runtime_error, so its handler has to come first;
    // otherwise short input would be reported without the prefix and could not be told from the
    // other errors.
    try {
        f();
    } catch (const std::range_error& e) {
        return std::string("range: ") + e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

const std::string kRangeTooShort = std::string("range: ") + kTooShort;

// Runs one writer on an empty buffer, so the result holds that writer's output and nothing else.
PackBuffer packed(const std::function<void(PackBuffer&)>& writer) {
    PackBuffer pb;
    writer(pb);
    return pb;
}

// Copies into a vector of exactly the encoded length, as the readers take uint8_t pointers and a
// length.
Bytes asBytes(const PackBuffer& pb) { return Bytes(pb.begin(), pb.end()); }

}  // namespace

// ---------------------------------------------------------------- writers

struct Int32Case {
    int32_t value;
    const char* bytes;
};

// Values from 0 up use the unsigned forms, so 128 is cc 80 and not a signed 16-bit value. Negative
// ones use the signed forms, with two exceptions that must be kept: -128 is written as d1 although
// d0 could hold it, and -32768 as d2 although d1 could.
TEST(MsgpackWriters, Int32UsesSmallestFormWithWiderMinus128AndMinus32768) {
    const Int32Case cases[] = {
        {0, "00"},
        {127, "7f"},
        {128, "cc 80"},
        {255, "cc ff"},
        {256, "cd 01 00"},
        {65535, "cd ff ff"},
        {65536, "ce 00 01 00 00"},
        {INT32_MAX, "ce 7f ff ff ff"},
        {-1, "ff"},
        {-32, "e0"},
        {-33, "d0 df"},
        {-127, "d0 81"},
        {-128, "d1 ff 80"},
        {-32767, "d1 80 01"},
        {-32768, "d2 ff ff 80 00"},
        {INT32_MIN, "d2 80 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const PackBuffer pb = packed([&](PackBuffer& b) { packInt32(b, c.value); });
        EXPECT_EQ(toHex(pb), c.bytes);
        EXPECT_EQ(getInt32Size(c.value), pb.size());

        // The size function, the append writer and the array writer have to agree byte for byte,
        // because a caller reserves space with the first and fills it with the last. Eight bytes
        // are enough here, as the longest 32-bit form takes five.
        uint8_t array[8] = {};
        EXPECT_EQ(writeInt32(array, c.value), pb.size());
        EXPECT_EQ(toHex(array, pb.size()), c.bytes);

        const Bytes exact = asBytes(pb);
        int32_t read = 0;
        EXPECT_EQ(readInt32(exact.data(), exact.size(), read), exact.size());
        EXPECT_EQ(read, c.value);
    }
}

struct Int64Case {
    int64_t value;
    const char* bytes;
};

// The widened -128 and -32768 appear here too, but -2147483648 does stay in the 32-bit form d2; d3
// starts one below it. On the positive side 4294967295 still fits ce, and one more needs the
// nine-byte cf.
TEST(MsgpackWriters, Int64) {
    const Int64Case cases[] = {
        {127, "7f"},
        {-128, "d1 ff 80"},
        {-32768, "d2 ff ff 80 00"},
        {4294967295LL, "ce ff ff ff ff"},
        {4294967296LL, "cf 00 00 00 01 00 00 00 00"},
        {INT64_MAX, "cf 7f ff ff ff ff ff ff ff"},
        {-2147483648LL, "d2 80 00 00 00"},
        {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
        {INT64_MIN, "d3 80 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const PackBuffer pb = packed([&](PackBuffer& b) { packInt64(b, c.value); });
        EXPECT_EQ(toHex(pb), c.bytes);
        const Bytes exact = asBytes(pb);
        int64_t read = 0;
        EXPECT_EQ(readInt64(exact.data(), exact.size(), read), exact.size());
        EXPECT_EQ(read, c.value);
    }
}

struct UInt64Case {
    uint64_t value;
    const char* bytes;
};

// Each pair of neighbours is the last value of one form and the first of the next: 127 and 128,
// 255 and 256, 65535 and 65536, 4294967295 and 4294967296. Here too getUInt64Size, packUInt64 and
// writeUInt64 must give the same length.
TEST(MsgpackWriters, UInt64AndItsArrayWriter) {
    const UInt64Case cases[] = {
        {0, "00"},
        {127, "7f"},
        {128, "cc 80"},
        {255, "cc ff"},
        {256, "cd 01 00"},
        {65535, "cd ff ff"},
        {65536, "ce 00 01 00 00"},
        {4294967295ULL, "ce ff ff ff ff"},
        {4294967296ULL, "cf 00 00 00 01 00 00 00 00"},
        {Id::kMax, "cf 00 20 00 00 00 00 00 00"},
        {UINT64_MAX, "cf ff ff ff ff ff ff ff ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const PackBuffer pb = packed([&](PackBuffer& b) { packUInt64(b, c.value); });
        EXPECT_EQ(toHex(pb), c.bytes);
        EXPECT_EQ(getUInt64Size(c.value), pb.size());
        uint8_t array[16] = {};
        EXPECT_EQ(writeUInt64(array, c.value), pb.size());
        EXPECT_EQ(toHex(array, pb.size()), c.bytes);
    }
}

TEST(MsgpackWriters, RandomIntegersRoundTripThroughTheReaders) {
    // The fixed seed makes each run use the same numbers, so a failure can be repeated.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        // Spread the magnitudes over every form.
        const int shift = int(rng() % 64);
        // The right shift keeps the sign: a shift of 60 leaves -8 to 7, a shift of 0 the full
        // range. Without it nearly all random values would need the nine-byte form and the short
        // ones would go untested.
        const int64_t v64 = int64_t(rng()) >> shift;
        const int32_t v32 = int32_t(v64);
        const uint64_t u64 = rng() >> shift;

        const Bytes b32 = asBytes(packed([&](PackBuffer& b) { packInt32(b, v32); }));
        const Bytes b64 = asBytes(packed([&](PackBuffer& b) { packInt64(b, v64); }));
        const Bytes bu = asBytes(packed([&](PackBuffer& b) { packUInt64(b, u64); }));

        int32_t r32 = 0;
        int64_t r64 = 0, ru = 0;
        ASSERT_EQ(readInt32(b32.data(), b32.size(), r32), b32.size());
        ASSERT_EQ(readInt64(b64.data(), b64.size(), r64), b64.size());
        // Unsigned values are read back through readInt64. One above INT64_MAX comes out negative
        // with the same 64 bits, so the cast to uint64_t below restores it.
        ASSERT_EQ(readInt64(bu.data(), bu.size(), ru), bu.size());
        ASSERT_EQ(r32, v32);
        ASSERT_EQ(r64, v64);
        ASSERT_EQ(uint64_t(ru), u64);
        ASSERT_EQ(getBytesSize(b64.data(), b64.size()), b64.size());
        ASSERT_EQ(getBytesSize(bu.data(), bu.size()), bu.size());
    }
}

// Floats are written as ca and the four IEEE 754 bytes, highest first: 1.0f is 3f 80 00 00.
TEST(MsgpackWriters, Float32BoolAndFields) {
    EXPECT_EQ(toHex(packed([](PackBuffer& b) { packFloat32(b, 1.0f); })), "ca 3f 80 00 00");
    EXPECT_EQ(toHex(packed([](PackBuffer& b) { packFloat32(b, -2.5f); })), "ca c0 20 00 00");
    EXPECT_EQ(toHex(packed([](PackBuffer& b) { packBool(b, true); })), "c3");
    EXPECT_EQ(toHex(packed([](PackBuffer& b) { packBool(b, false); })), "c2");

    // The peer record after its 0x97 header: int, five strings, bool.
    PackBuffer pb;
    // packFields writes the fields one after the other without an array header, so the header for
    // seven elements is added by hand. Only then is the buffer a single value that getBytesSize
    // can measure to its end.
    pb.push_back(char(0x97));
    packFields(pb, 2, "kinect_frame_0", "", "lab", "ws://10.0.0.1:6671/ws", "kinect_frame_0.realm", true);
    EXPECT_EQ(toHex(pb),
              "97 02 ae 6b 69 6e 65 63 74 5f 66 72 61 6d 65 5f 30 a0 a3 6c 61 62 "
              "b5 77 73 3a 2f 2f 31 30 2e 30 2e 30 2e 31 3a 36 36 37 31 2f 77 73 "
              "b4 6b 69 6e 65 63 74 5f 66 72 61 6d 65 5f 30 2e 72 65 61 6c 6d c3");
    EXPECT_EQ(getBytesSize(reinterpret_cast<const uint8_t*>(pb.data()), pb.size()), pb.size());
    pb.clear();
    packFields(pb, -1, "a", "b", "c", "d", "e", false);
    EXPECT_EQ(toHex(pb), "ff a1 61 a1 62 a1 63 a1 64 a1 65 c2");
}

TEST(MsgpackWriters, AppendWritersKeepWhatIsAlreadyThere) {
    PackBuffer pb{'x'};
    packInt32(pb, 300);
    packString(pb, "ab");
    EXPECT_EQ(toHex(pb), "78 cd 01 2c a2 61 62");
    // growBuffer appends zero bytes and returns the address of the first new one. The buffer held
    // 1 + 3 + 3 = 7 bytes, so the pointer is compared with data() + 7, taken after the growth.
    char* p = growBuffer(pb, 3);
    EXPECT_EQ(p, pb.data() + 7);
    EXPECT_EQ(toHex(pb), "78 cd 01 2c a2 61 62 00 00 00");
}

struct StringCase {
    size_t length;
    const char* header;
};

// The length picks the header: up to 31 it sits in the first byte, up to 255 it takes one extra
// byte, up to 65535 two, and beyond that four. So 31 gives bf and 32 gives d9 20.
TEST(MsgpackWriters, StringHeadersByLength) {
    const StringCase cases[] = {
        {0, "a0"},
        {1, "a1"},
        {31, "bf"},
        {32, "d9 20"},
        {255, "d9 ff"},
        {256, "da 01 00"},
        {65535, "da ff ff"},
        {65536, "db 00 01 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string s(c.length, 'x');
        // As 7 is odd, i * 7 runs through all 256 byte values before it repeats, so the longer
        // strings contain each of them. The codec must count bytes and leave the content alone.
        for (size_t i = 0; i < s.size(); ++i) s[i] = char(i * 7);  // any byte, including 0 and quotes
        const PackBuffer pb = packed([&](PackBuffer& b) { packString(b, s); });
        const size_t headerLength = hex(c.header).size();
        // This check is fatal because the comparisons below read the header and the text from the
        // buffer and need it to be that long.
        ASSERT_EQ(pb.size(), headerLength + c.length);
        EXPECT_EQ(toHex(reinterpret_cast<const uint8_t*>(pb.data()), headerLength), c.header);
        EXPECT_EQ(std::memcmp(pb.data() + headerLength, s.data(), s.size()), 0);
        EXPECT_EQ(getStringSize(s), pb.size());

        Bytes array(pb.size());
        EXPECT_EQ(writeString(array.data(), s), pb.size());
        EXPECT_EQ(array, asBytes(pb));

        // The old content must be replaced; with length 0 a reader that only appended would leave
        // "old".
        std::string read = "old";
        EXPECT_EQ(readString(array.data(), array.size(), read), array.size());
        EXPECT_EQ(read, s);
        EXPECT_EQ(getBytesSize(array.data(), array.size()), array.size());
    }
}

struct HeaderCase {
    uint64_t count;
    const char* array;
    const char* map;
};

// Arrays and maps change form at the same counts, 16 and 65536. Only the header is written and no
// elements, so even 4294967295 costs just five bytes, and the header readers must accept a count
// with nothing behind it.
TEST(MsgpackWriters, ArrayAndMapHeaders) {
    const HeaderCase cases[] = {
        {0, "90", "80"},
        {15, "9f", "8f"},
        {16, "dc 00 10", "de 00 10"},
        {65535, "dc ff ff", "de ff ff"},
        {65536, "dd 00 01 00 00", "df 00 01 00 00"},
        {4294967295ULL, "dd ff ff ff ff", "df ff ff ff ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const PackBuffer a = packed([&](PackBuffer& b) { packArrayHeader(b, c.count); });
        const PackBuffer m = packed([&](PackBuffer& b) { packMapHeader(b, c.count); });
        EXPECT_EQ(toHex(a), c.array);
        EXPECT_EQ(toHex(m), c.map);
        EXPECT_EQ(getArrayHeaderSize(c.count), a.size());
        EXPECT_EQ(getMapHeaderSize(c.count), m.size());
        uint8_t array[8];
        EXPECT_EQ(writeArrayHeader(array, c.count), a.size());
        EXPECT_EQ(toHex(array, a.size()), c.array);
        // Reuses the same small array; the map header overwrites the array header checked just
        // before.
        EXPECT_EQ(writeMapHeader(array, c.count), m.size());
        EXPECT_EQ(toHex(array, m.size()), c.map);

        uint64_t count = 0;
        const Bytes ab = asBytes(a), mb = asBytes(m);
        EXPECT_EQ(readArrayHeader(ab.data(), ab.size(), count), ab.size());
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(readMapHeader(mb.data(), mb.size(), count), mb.size());
        EXPECT_EQ(count, c.count);
    }
}

// 4294967296 is the first count that does not fit the four count bytes; cut to 32 bits it would be
// written as 0. The size functions and both kinds of writers refuse it.
TEST(MsgpackWriters, TooManyElementsFailBeforeWriting) {
    const uint64_t tooMany = 4294967296ULL;
    PackBuffer pb{'x'};
    EXPECT_EQ(errorOf([&] { packArrayHeader(pb, tooMany); }), "array too large");
    EXPECT_EQ(errorOf([&] { packMapHeader(pb, tooMany); }), "map too large");
    EXPECT_EQ(errorOf([&] { getArrayHeaderSize(tooMany); }), "array too large");
    EXPECT_EQ(errorOf([&] { getMapHeaderSize(tooMany); }), "map too large");
    uint8_t array[8];
    EXPECT_EQ(errorOf([&] { writeArrayHeader(array, UINT64_MAX); }), "array too large");
    EXPECT_EQ(errorOf([&] { writeMapHeader(array, UINT64_MAX); }), "map too large");
    // Only the initial 'x' is left, so the append writers check the count before they touch the
    // buffer.
    EXPECT_EQ(pb.size(), 1u);
}

TEST(MsgpackWriters, CompositeMapsInKeyOrder) {
    // Byte-wise key order, shorter first on a common prefix.
    const std::map<std::string, std::string> strings{{"b", "2"}, {"ab", "3"}, {"a", "1"}, {"B", ""}};
    EXPECT_EQ(toHex(packed([&](PackBuffer& b) { packStringMap(b, strings); })),
              "84 a1 42 a0 a1 61 a1 31 a2 61 62 a1 33 a1 62 a1 32");

    // The inner maps follow the same rule as the outer one, and an empty inner map is written as
    // 80, not left out.
    const std::map<std::string, std::map<std::string, std::string>> roles{
        {"subscriber", {}}, {"publisher", {{"x", "y"}}}};
    const PackBuffer rolesBytes = packed([&](PackBuffer& b) { packStringMapMap(b, roles); });
    EXPECT_EQ(toHex(rolesBytes),
              "82 a9 70 75 62 6c 69 73 68 65 72 81 a1 78 a1 79 aa 73 75 62 73 63 72 69 62 65 72 80");

    // An empty list keeps its key and becomes 90. Each Id takes its own smallest form: 1 is one
    // byte, 300 is cd 01 2c, and 2^53 needs all nine.
    const std::map<std::string, std::list<Id>> ids{{"exact", {Id(1), Id(300)}}, {"prefix", {}},
                                                   {"wildcard", {Id(Id::kMax)}}};
    EXPECT_EQ(toHex(packed([&](PackBuffer& b) { packIdListMap(b, ids); })),
              "83 a5 65 78 61 63 74 92 01 cd 01 2c a6 70 72 65 66 69 78 90 "
              "a8 77 69 6c 64 63 61 72 64 91 cf 00 20 00 00 00 00 00 00");

    EXPECT_EQ(toHex(packed([](PackBuffer& b) { packStringMap(b, {}); })), "80");
}

// ---------------------------------------------------------------- readers

struct ReadIntCase {
    const char* bytes;
    int64_t as64;
    int32_t as32;
};

// readInt32 does not refuse a value that is too large; it keeps the low 32 bits. So 4294967301,
// which is 2^32 + 5, reads as 5, and ce ff ff ff ff reads as -1. Callers that care about the range
// have to use readInt64.
TEST(MsgpackReaders, IntegersInEveryForm) {
    const ReadIntCase cases[] = {
        {"00", 0, 0},
        {"7f", 127, 127},
        {"ff", -1, -1},
        {"e0", -32, -32},
        {"cc ff", 255, 255},
        {"cd ff ff", 65535, 65535},
        {"ce ff ff ff ff", 4294967295LL, -1},
        {"cf 00 00 00 01 00 00 00 05", 4294967301LL, 5},
        {"cf ff ff ff ff ff ff ff ff", -1, -1},
        {"d0 80", -128, -128},
        {"d0 7f", 127, 127},
        {"d1 ff 80", -128, -128},
        {"d2 80 00 00 00", INT32_MIN, INT32_MIN},
        {"d3 80 00 00 00 00 00 00 00", INT64_MIN, 0},
        {"d3 ff ff ff ff ff ff ff ff", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes b = hex(c.bytes);
        // No case expects 99, so a reader that returned the right length but left its output alone
        // would fail.
        int32_t v32 = 99;
        int64_t v64 = 99;
        EXPECT_EQ(readInt32(b.data(), b.size(), v32), b.size());
        EXPECT_EQ(readInt64(b.data(), b.size(), v64), b.size());
        EXPECT_EQ(v32, c.as32);
        EXPECT_EQ(v64, c.as64);
        // Bytes after the value are not consumed.
        const Bytes longer = concat(b, hex("c0 c0"));
        // Two nil bytes follow the value; the returned length must still be that of the value
        // alone.
        EXPECT_EQ(readInt64(longer.data(), longer.size(), v64), b.size());
    }
}

struct ReadIdCase {
    const char* bytes;
    uint64_t id;        // when error is empty
    const char* error;  // "" for success
};

// The limit 2^53 is inclusive and depends on the value, not on the form: d3 may carry it just as
// cf may. Negative numbers are refused with the same "too big" text, while a value of another type
// gets the error of the integer reader.
TEST(MsgpackReaders, IdRange) {
    const ReadIdCase cases[] = {
        {"00", 0, ""},
        {"cd 30 39", 12345, ""},
        {"cf 00 20 00 00 00 00 00 00", Id::kMax, ""},
        {"d3 00 20 00 00 00 00 00 00", Id::kMax, ""},
        {"d0 05", 5, ""},
        {"cf 00 20 00 00 00 00 00 01", 0, "WAMP id too big"},
        {"cf ff ff ff ff ff ff ff ff", 0, "WAMP id too big"},
        {"d0 ff", 0, "WAMP id too big"},
        {"ff", 0, "WAMP id too big"},
        {"d3 80 00 00 00 00 00 00 00", 0, "WAMP id too big"},
        {"c3", 0, "expecting integer value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes b = hex(c.bytes);
        Id id;
        size_t n = 0;
        EXPECT_EQ(errorOf([&] { n = readId(b.data(), b.size(), id); }), c.error);
        // Length and id are only checked when no error is expected; `n` keeps its 0 if readId
        // throws.
        if (!*c.error) {
            EXPECT_EQ(n, b.size());
            EXPECT_EQ(id.value(), c.id);
        }
    }
}

// Longer headers than needed are accepted: d9 00 is as good an empty string as a0. In the last
// case the expected string is built with an explicit length of 4, since it contains a zero byte at
// which a plain literal would stop.
TEST(MsgpackReaders, StringsAreCopiedAsTheyAre) {
    struct Case {
        const char* bytes;
        std::string value;
    } cases[] = {
        {"a0", ""},
        {"d9 00", ""},
        {"da 00 02 61 62", "ab"},
        {"db 00 00 00 01 78", "x"},
        {"a4 22 0a 00 ff", std::string("\"\n\0\xff", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes b = hex(c.bytes);
        std::string s = "previous";
        EXPECT_EQ(readString(b.data(), b.size(), s), b.size());
        EXPECT_EQ(s, c.value);
    }
}

// In the one-byte forms the count is in the low four bits of the header: 8f is a map of 15, 9a an
// array of 10.
TEST(MsgpackReaders, MapAndArrayHeadersOfOtherForms) {
    uint64_t count = 0;
    const Bytes fix = hex("8f");
    EXPECT_EQ(readMapHeader(fix.data(), 1, count), 1u);
    EXPECT_EQ(count, 15u);
    const Bytes arr = hex("9a");
    EXPECT_EQ(readArrayHeader(arr.data(), 1, count), 1u);
    EXPECT_EQ(count, 10u);
}

enum class Reader { Int32, Int64, Id, String, Map, Array };

struct ReaderErrorCase {
    Reader reader;
    const char* bytes;
    std::string error;
};

// Calls the reader that the table names. The output variables stay unset on purpose of the test's
// scope: only the text of the error is looked at, with its "range: " prefix for short input.
std::string runReader(Reader r, const Bytes& b) {
    return errorOf([&] {
        int32_t i32;
        int64_t i64;
        Id id;
        std::string s;
        uint64_t count;
        switch (r) {
            case Reader::Int32: readInt32(b.data(), b.size(), i32); break;
            case Reader::Int64: readInt64(b.data(), b.size(), i64); break;
            case Reader::Id: readId(b.data(), b.size(), id); break;
            case Reader::String: readString(b.data(), b.size(), s); break;
            case Reader::Map: readMapHeader(b.data(), b.size(), count); break;
            case Reader::Array: readArrayHeader(b.data(), b.size(), count); break;
        }
    });
}

// The two kinds of failure must stay distinguishable: a wrong type is a plain runtime_error, while
// missing bytes are a range_error. The readers convert nothing, so a float is no integer and a
// binary value (c4) is no string. In "a5 67 77" the header asks for five bytes and finds two.
TEST(MsgpackReaders, RejectOtherKindsAndShortInput) {
    const ReaderErrorCase cases[] = {
        {Reader::Int32, "c0", "expecting integer value"},
        {Reader::Int32, "ca 3f 80 00 00", "expecting integer value"},
        {Reader::Int64, "a1 31", "expecting integer value"},
        {Reader::Int64, "c1", "expecting integer value"},
        {Reader::String, "01", "inconsistent data while parsing string"},
        {Reader::String, "c4 01 61", "inconsistent data while parsing string"},
        {Reader::Map, "90", "inconsistent data while parsing map"},
        {Reader::Map, "a0", "inconsistent data while parsing map"},
        {Reader::Array, "80", "inconsistent data while parsing array"},
        {Reader::Array, "05", "inconsistent data while parsing array"},
        // Nothing at all.
        {Reader::Int32, "", kRangeTooShort},
        {Reader::Id, "", kRangeTooShort},
        {Reader::String, "", kRangeTooShort},
        {Reader::Map, "", kRangeTooShort},
        {Reader::Array, "", kRangeTooShort},
        // Cut short.
        {Reader::Int32, "cd 01", kRangeTooShort},
        {Reader::Int64, "d3 ff ff ff ff ff ff ff", kRangeTooShort},
        {Reader::Id, "cf 00", kRangeTooShort},
        {Reader::String, "a5 67 77", kRangeTooShort},
        {Reader::String, "d9", kRangeTooShort},
        {Reader::String, "da 00", kRangeTooShort},
        {Reader::Map, "de 00", kRangeTooShort},
        {Reader::Map, "df 00 00 00", kRangeTooShort},
        {Reader::Array, "dc 00", kRangeTooShort},
        {Reader::Array, "dd 00 00 00", kRangeTooShort},
        // A header that claims 4 GiB fails without allocating it.
        {Reader::String, "db ff ff ff ff 61 62 63 64 65", kRangeTooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(runReader(c.reader, hex(c.bytes)), c.error);
    }
}

// ---------------------------------------------------------------- measuring

TEST(MsgpackMeasure, ValueTypeOfEveryFirstByte) {
    // Both ends of a range are included.
    struct Range {
        int first, last;
        ValueType type;
    } ranges[] = {
        {0x00, 0x7f, ValueType::Int},     {0x80, 0x8f, ValueType::Map},     {0x90, 0x9f, ValueType::Array},
        {0xa0, 0xbf, ValueType::String},  {0xc0, 0xc0, ValueType::Nil},     {0xc1, 0xc1, ValueType::Unknown},
        {0xc2, 0xc3, ValueType::Bool},    {0xc4, 0xc6, ValueType::Bin},     {0xc7, 0xc9, ValueType::Ext},
        {0xca, 0xca, ValueType::Float32}, {0xcb, 0xcb, ValueType::Float64}, {0xcc, 0xd3, ValueType::Int},
        {0xd4, 0xd8, ValueType::Ext},     {0xd9, 0xdb, ValueType::String},  {0xdc, 0xdd, ValueType::Array},
        {0xde, 0xdf, ValueType::Map},     {0xe0, 0xff, ValueType::Int},
    };
    int covered = 0;
    for (const auto& r : ranges) {
        // The counter is an int because a uint8_t would wrap from 0xff to 0 and the last range
        // would never end.
        for (int b = r.first; b <= r.last; ++b, ++covered) {
            const uint8_t byte = uint8_t(b);
            EXPECT_EQ(getValueType(&byte), r.type) << "byte " << b;
        }
    }
    // The ranges must add up to all 256 first bytes; a row dropped from the table would otherwise
    // pass unnoticed.
    EXPECT_EQ(covered, 256);
}

struct SizeCase {
    const char* bytes;  // exactly one value
};

// Valid values of every kind; also the corpus of the truncation test below.
const SizeCase kValidValues[] = {
    {"c0"},
    {"c3"},
    {"7f"},
    {"e0"},
    {"cc ff"},
    {"d0 80"},
    {"cd 01 00"},
    {"d1 ff 80"},
    {"ce 00 01 00 00"},
    {"d2 80 00 00 00"},
    {"cf 00 00 00 01 00 00 00 05"},
    {"d3 ff ff ff ff 7f ff ff ff"},
    {"ca 3f 80 00 00"},
    {"cb 3f f8 00 00 00 00 00 00"},
    {"a0"},
    {"a3 61 62 63"},
    {"d9 05 68 65 6c 6c 6f"},
    {"da 00 02 61 62"},
    {"db 00 00 00 01 61"},
    {"c4 02 00 01"},
    {"c5 00 01 ff"},
    {"c6 00 00 00 00"},
    {"90"},
    {"80"},
    {"93 01 a1 78 c3"},
    {"dc 00 01 c0"},
    {"dd 00 00 00 02 c0 c2"},
    {"81 a1 6b 90"},
    {"de 00 01 01 02"},
    {"df 00 00 00 01 a0 c0"},
    {"92 92 01 92 90 80 81 a1 61 91 ca 3f 80 00 00"},
    {"82 a1 61 82 a1 78 01 a1 79 90 a1 62 dc 00 02 cb 00 00 00 00 00 00 00 00 c6 00 00 00 01 00"},
    // Runs of float32: one may not run on into the enclosing array.
    {"92 92 ca 3f 80 00 00 ca 3f 80 00 00 ca 40 00 00 00"},
    {"94 ca 3f 80 00 00 ca 3f 80 00 00 c0 ca 3f 80 00 00"},
    {"82 a1 61 ca 3f 80 00 00 a1 62 ca 3f 80 00 00"},
    // A RESULT message as the serialiser writes it.
    {"94 32 07 80 91 05"},
};

// The appended c1 has no known size and d9 is a cut-off string header, so measuring one element
// too many would throw or return a larger length.
TEST(MsgpackMeasure, GetBytesSizeOfEveryKind) {
    for (const auto& c : kValidValues) {
        SCOPED_TRACE(c.bytes);
        const Bytes b = hex(c.bytes);
        EXPECT_EQ(getBytesSize(b.data(), b.size()), b.size());
        // What follows the value is neither read into it nor needed.
        const Bytes longer = concat(b, hex("c1 ff d9"));
        EXPECT_EQ(getBytesSize(longer.data(), longer.size()), b.size());
    }
}

TEST(MsgpackMeasure, EveryTruncationIsARangeError) {
    for (const auto& c : kValidValues) {
        const Bytes full = hex(c.bytes);
        // Each proper prefix is tried, from empty input up to one byte short. For "cd 01 00" these
        // are the lengths 0, 1 and 2.
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(std::string(c.bytes) + " cut to " + std::to_string(n));
            // Exactly n bytes on the heap, so a read past them is caught by the sanitizer build.
            const Bytes cut(full.begin(), full.begin() + n);
            EXPECT_EQ(errorOf([&] { getBytesSize(cut.data(), cut.size()); }), kRangeTooShort);
            // The full bytes with a smaller `available` must not be read beyond it either.
            EXPECT_EQ(errorOf([&] { getBytesSize(full.data(), n); }), kRangeTooShort);
        }
    }
}

struct SizeErrorCase {
    const char* bytes;
    std::string error;
};

// The error tells how far the walk came: "93 c1" lacks two elements, yet the unknown type is met
// first. Large lengths must not wrap: c6 ff ff ff fb asks for 4294967291 bytes, which with its
// five header bytes is 2^32 and would be 0 in 32 bits. A map of 4294967295 pairs likewise holds
// 8589934590 values, more than 32 bits can count.
TEST(MsgpackMeasure, GetBytesSizeErrors) {
    const SizeErrorCase cases[] = {
        {"c1", "cannot find size of unknown type"},
        {"d4 00 00", "getsize of ext type no implemented"},
        {"c7 01 00 00", "getsize of ext type no implemented"},
        {"92 01 c1", "cannot find size of unknown type"},
        // Elements are measured in order, before the missing ones are noticed.
        {"93 c1", "cannot find size of unknown type"},
        {"dd ff ff ff ff 01 d4 00 00", "getsize of ext type no implemented"},
        {"81 a1 61 d8 00", "getsize of ext type no implemented"},
        {"", kRangeTooShort},
        {"93 01 a1 78", kRangeTooShort},
        {"d9 05", kRangeTooShort},
        // Lengths and counts far beyond the bytes that are there.
        {"db ff ff ff ff 61 62 63 64 65", kRangeTooShort},
        {"c6 ff ff ff ff 00 00 00", kRangeTooShort},
        {"c6 ff ff ff fb 00 00 00", kRangeTooShort},
        {"dd ff ff ff ff c0 c0", kRangeTooShort},
        {"df ff ff ff ff 01 02", kRangeTooShort},
        {"de ff ff 01", kRangeTooShort},
        {"dc 00 03 c0 c0", kRangeTooShort},
        // A map of one key without its value.
        {"81 a1 61", kRangeTooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes b = hex(c.bytes);
        EXPECT_EQ(errorOf([&] { getBytesSize(b.data(), b.size()); }), c.error);
    }
}

// The first argument is the size needed, the second what is available; the size is returned if it
// fits, and equal is enough. The last check keeps the upper half of the number: cut to 32 bits,
// 4294967300 would come back as 4.
TEST(MsgpackMeasure, CheckBytesSizeDoesNotWrap) {
    EXPECT_EQ(checkBytesSize(5, 5), 5u);
    EXPECT_EQ(checkBytesSize(0, 0), 0u);
    EXPECT_EQ(errorOf([] { checkBytesSize(6, 5); }), kRangeTooShort);
    EXPECT_EQ(errorOf([] { checkBytesSize(UINT64_MAX, UINT64_MAX - 1); }), kRangeTooShort);
    EXPECT_EQ(checkBytesSize(4294967300ULL, UINT64_MAX), 4294967300ULL);
}

TEST(MsgpackMeasure, NestingDepthIsLimited) {
    // nestedArrays puts an empty array inside the given levels, so the - 1 makes the total exactly
    // kMaxNestingDepth, which is still allowed. The next input has one level more and must fail.
    const Bytes deepest = nestedArrays(kMaxNestingDepth - 1);  // 512 arrays with the innermost empty one
    EXPECT_EQ(getBytesSize(deepest.data(), deepest.size()), deepest.size());
    const Bytes tooDeep = nestedArrays(kMaxNestingDepth);
    EXPECT_EQ(errorOf([&] { getBytesSize(tooDeep.data(), tooDeep.size()); }), "nesting too deep");

    // A million levels fit in a megabyte and must neither overflow the stack nor pass.
    const Bytes million = nestedArrays(1000000);
    EXPECT_EQ(errorOf([&] { getBytesSize(million.data(), million.size()); }), "nesting too deep");

    // Maps count as levels too: {"":{"":...}}.
    Bytes maps = vyr::test::repeat(hex("81 a0"), 1000000);
    maps.push_back(0xc0);
    EXPECT_EQ(errorOf([&] { getBytesSize(maps.data(), maps.size()); }), "nesting too deep");

    // Wide is not deep: a million elements in one array.
    Bytes flat = hex("dd 00 0f 42 40");
    flat.resize(flat.size() + 1000000, 0xc0);
    EXPECT_EQ(getBytesSize(flat.data(), flat.size()), flat.size());
}

TEST(MsgpackMeasure, SiblingsAfterADeepBranch) {
    // [[[[1]]], 2, {"a": [3]}]: the walk must come back up to the right level.
    const Bytes b = hex("93 91 91 91 01 02 81 a1 61 91 03");
    EXPECT_EQ(getBytesSize(b.data(), b.size()), b.size());
    // Without the map the outer array has two of its three elements, so coming back up must also
    // notice what is missing.
    const Bytes shortOne = hex("93 91 91 91 01 02");
    EXPECT_EQ(errorOf([&] { getBytesSize(shortOne.data(), shortOne.size()); }), kRangeTooShort);
}

// ---------------------------------------------------------------- Buffer

TEST(MsgpackBuffer, CopiesAreDeepAndMovesTransfer) {
    const Bytes bytes = hex("93 01 02 03");
    Buffer a(bytes.data(), bytes.size());
    ASSERT_EQ(a.size, 4u);
    EXPECT_EQ(toHex(a.data, a.size), "93 01 02 03");

    Buffer copy(a);
    // Different addresses alone show little, so the copy is also changed, and the original has to
    // keep its 93.
    EXPECT_NE(copy.data, a.data);
    copy.data[0] = 0x90;
    EXPECT_EQ(a.data[0], 0x93);

    Buffer assigned;
    assigned = a;
    EXPECT_NE(assigned.data, a.data);
    EXPECT_EQ(toHex(assigned.data, assigned.size), "93 01 02 03");
    Buffer& alias = assigned;
    assigned = alias;  // self-assignment keeps the bytes
    EXPECT_EQ(toHex(assigned.data, assigned.size), "93 01 02 03");

    // The address is noted before the move so that the next checks can show that the same memory
    // changed hands and was not copied. The source is left null with size 0.
    uint8_t* owned = a.data;
    Buffer moved(std::move(a));
    EXPECT_EQ(moved.data, owned);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.size, 0u);

    // The target already owns two bytes, so the move assignment has something to replace;
    // afterwards it holds the block that began in `a`, with size 4.
    Buffer target(Bytes{1, 2}.data(), 2);
    target = std::move(moved);
    EXPECT_EQ(target.data, owned);
    EXPECT_EQ(target.size, 4u);

    // A Buffer made from a size alone starts out zeroed.
    const Buffer zeros(3);
    EXPECT_EQ(toHex(zeros.data, zeros.size), "00 00 00");
    const Buffer fromPack(PackBuffer{'\x91', '\x05'});
    EXPECT_EQ(toHex(fromPack.data, fromPack.size), "91 05");
    // For empty input only the size is checked, here and in the copy; nothing is said about the
    // data pointer.
    const Buffer empty(PackBuffer{});
    EXPECT_EQ(empty.size, 0u);
    const Buffer emptyCopy(empty);
    EXPECT_EQ(emptyCopy.size, 0u);
}
