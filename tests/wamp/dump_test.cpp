// Text dump of MessagePack values for the trace log.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bytes.h"
#include "wamp/dump.h"
#include "wamp/msgpack.h"

using namespace vyr::wamp;
using vyr::test::Bytes;
using vyr::test::concat;
using vyr::test::hex;

namespace {

// What one dump produced. The tests check both parts together, because the returned length has to
// cover the whole input even where the text is shortened or empty.
struct Dumped {
    std::string text;
    uint64_t length;
};

Dumped dump(const Bytes& b, uint64_t limit = dumpMaxElements) {
    std::ostringstream os;
    const uint64_t n = dumpValue(b.data(), b.size(), os, limit);
    return {os.str(), n};
}

Bytes build(const std::function<void(PackBuffer&)>& writer) {
    PackBuffer pb;
    writer(pb);
    return Bytes(pb.begin(), pb.end());
}

// [0, 1, ..., n-1]
Bytes intArray(int n) {
    return build([n](PackBuffer& pb) {
        packArrayHeader(pb, n);
        for (int i = 0; i < n; ++i) packInt32(pb, i);
    });
}

}  // namespace

struct DumpCase {
    Bytes bytes;
    std::string text;
};

TEST(Dump, EveryKind) {
    // The prefix decides how equal payload bytes read: ff alone is -1, cc ff is 255 and d1 ff 80
    // is -128. Floats end in f or d by their width and show six significant digits, so 40 09 21 fb
    // 54 44 2d 18 prints as 3.14159d.
    const DumpCase cases[] = {
        {hex("c0"), "nil"},
        {hex("c3"), "true"},
        {hex("c2"), "false"},
        {hex("7f"), "127"},
        {hex("ff"), "-1"},
        {hex("e0"), "-32"},
        {hex("cc ff"), "255"},
        {hex("cd 01 00"), "256"},
        {hex("ce ff ff ff ff"), "4294967295"},
        {hex("cf ff ff ff ff ff ff ff ff"), "18446744073709551615"},
        {hex("d0 80"), "-128"},
        {hex("d0 7f"), "127"},
        {hex("d1 ff 80"), "-128"},
        {hex("d2 80 00 00 00"), "-2147483648"},
        {hex("d3 ff ff ff ff ff ff ff ff"), "-1"},
        {hex("d3 80 00 00 00 00 00 00 00"), "-9223372036854775808"},
        {hex("ca 3f c0 00 00"), "1.5f"},
        {build([](PackBuffer& pb) { packFloat32(pb, 0.0000001f); }), "1e-07f"},
        {build([](PackBuffer& pb) { packFloat32(pb, -123456789.0f); }), "-1.23457e+08f"},
        {hex("cb 3f f8 00 00 00 00 00 00"), "1.5d"},
        {hex("cb 40 09 21 fb 54 44 2d 18"), "3.14159d"},
        {hex("a0"), "\"\""},
        {hex("a3 61 62 63"), "\"abc\""},
        {hex("d9 03 61 62 63"), "\"abc\""},
        // Quotes are printed as they are; control bytes and invalid UTF-8 are shown, and
        // a long string is cut, as any peer's text in a log line.
        {hex("a3 22 0a 78"), "\"\"\\nx\""},
        {hex("a6 1b 5b 33 31 6d 9b"), "\"\\x1b[31m\\x9b\""},
        {hex("a5 4b c3 bc 63 68"), "\"K\xc3\xbc" "ch\""},
        {concat(hex("da 01 2c"), Bytes(300, 'a')), "\"" + std::string(256, 'a') + "... (300 bytes)\""},
        {hex("c4 02 00 01"), "bin(2)"},
        {concat(hex("c5 01 2c"), Bytes(300, 0x22)), "bin(300)"},
        {hex("90"), "[]"},
        {hex("80"), "{}"},
        {hex("93 01 a1 78 c3"), "[1, \"x\", true]"},
        {hex("81 a5 72 65 61 6c 6d a3 76 79 72"), "{\"realm\":\"vyr\"}"},
        {hex("82 a1 61 01 a1 62 90"), "{\"a\":1, \"b\":[]}"},
        {hex("81 01 81 c0 c2"), "{1:{nil:false}}"},
        // Ext values and 0xc1 print nothing.
        {hex("d4 01 02"), ""},
        {hex("c1"), ""},
        {hex("94 d4 01 02 c1 c7 02 01 aa bb 05"), "[, , , 5]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vyr::test::toHex(c.bytes));
        const Dumped d = dump(c.bytes);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.length, c.bytes.size());
        EXPECT_EQ(dumpToString(c.bytes.data(), c.bytes.size()), c.text);
    }
}

// fixext d4 to d8 carry 1, 2, 4, 8 and 16 bytes after the type byte, while c7, c8 and c9 put a
// length of 1, 2 or 4 bytes before it. For c8 00 02 01 aa bb that is 1 + 2 + 1 + 2 = 6 bytes. One
// byte too many or too few and the 7 behind it would be missed.
TEST(Dump, ExtLengthsAreSkipped) {
    // Each ext sits in an array before the integer 7, which must still be found.
    const Bytes exts[] = {
        hex("d4 01 aa"),
        hex("d5 01 aa bb"),
        hex("d6 01 00 00 00 00"),
        hex("d7 01 00 00 00 00 00 00 00 00"),
        concat(hex("d8 01"), Bytes(16, 0)),
        hex("c7 00 01"),
        hex("c7 03 01 aa bb cc"),
        hex("c8 00 02 01 aa bb"),
        hex("c9 00 00 00 01 01 aa"),
    };
    for (const auto& ext : exts) {
        SCOPED_TRACE(vyr::test::toHex(ext));
        const Bytes b = concat(concat(hex("92"), ext), hex("07"));
        const Dumped d = dump(b);
        EXPECT_EQ(d.text, "[, 7]");
        EXPECT_EQ(d.length, b.size());
    }
}

struct LimitCase {
    Bytes bytes;
    // Greatest number of elements or pairs printed per container; 0 turns the limit off, as the
    // case of 11 elements with limit 0 shows.
    uint64_t limit;
    std::string text;
};

// A container is shortened only when it has more elements than the limit: 10 with limit 10 print
// whole, 11 print ten and then the note with the true size. A map counts pairs, so limit 2 leaves
// "a":0 and "b":1.
TEST(Dump, LongArraysAndMapsAreShortened) {
    const Bytes map12 = build([](PackBuffer& pb) {
        packMapHeader(pb, 12);
        for (int i = 0; i < 12; ++i) {
            packString(pb, std::string(1, char('a' + i)));
            packInt32(pb, i);
        }
    });
    const std::string ten = "0, 1, 2, 3, 4, 5, 6, 7, 8, 9";
    const LimitCase cases[] = {
        {intArray(10), 10, "[" + ten + "]"},
        {intArray(11), 10, "[" + ten + ", ... (size=11)]"},
        {intArray(11), 0, "[" + ten + ", 10]"},
        {intArray(3), 1, "[0, ... (size=3)]"},
        {intArray(20), 10, "[" + ten + ", ... (size=20)]"},
        {map12, 10,
         "{\"a\":0, \"b\":1, \"c\":2, \"d\":3, \"e\":4, \"f\":5, \"g\":6, \"h\":7, \"i\":8, \"j\":9, "
         "... (size=12)}"},
        {map12, 2, "{\"a\":0, \"b\":1, ... (size=12)}"},
        // [[0..19], 7]: the value after a shortened array is still found.
        {concat(concat(hex("92"), intArray(20)), hex("07")), 10, "[[" + ten + ", ... (size=20)], 7]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Dumped d = dump(c.bytes, c.limit);
        EXPECT_EQ(d.text, c.text);
        // The elements left out of the text still count: [0, ... (size=3)] comes from four bytes,
        // and four must be returned.
        EXPECT_EQ(d.length, c.bytes.size());
    }
}

// The outer array has two elements and stays whole under limit 2; the inner one has nine, so seven
// are passed over. Their sizes are 4, 5, 2, 4, 1, 3 and 9, together 28 bytes, and the marker
// prints only if the dump resumes exactly behind them.
TEST(Dump, ElementsPastTheLimitAreMeasuredNotPrinted) {
    // [0, 1, [..], {..}, "s", ext, 0xc1, bin, 1.5d] with the limit 2, then a marker after the array.
    const Bytes b = concat(hex("92 99 00 01 93 01 02 03 81 a1 6b 91 c0 a1 73 d5 01 aa bb c1 c4 01 ff "
                               "cb 3f f8 00 00 00 00 00 00"),
                           hex("a6 6d 61 72 6b 65 72"));
    const Dumped d = dump(b, 2);
    EXPECT_EQ(d.text, "[[0, 1, ... (size=9)], \"marker\"]");
    EXPECT_EQ(d.length, b.size());
}

// Runs with the default limit, which has to let the 5 message fields, 6 bodies and 7 floats
// through whole and shorten just the lists of 32 joints.
TEST(Dump, EventWithABodyFrame) {
    // EVENT [36, subscription, publication, {}, [frame]]; the frame holds 6 bodies of 32 joints of 7 floats.
    const Bytes event = build([](PackBuffer& pb) {
        packArrayHeader(pb, 5);
        packInt32(pb, 36);
        packUInt64(pb, 1);
        packUInt64(pb, 4503599627370496ULL);
        packMapHeader(pb, 0);
        packArrayHeader(pb, 1);
        packArrayHeader(pb, 6);
        for (int body = 0; body < 6; ++body) {
            packArrayHeader(pb, 32);
            for (int joint = 0; joint < 32; ++joint) {
                packArrayHeader(pb, 7);
                // The value names the body, 0.5 for the first and 5.5 for the last, and is exact
                // in binary, so the text stays short and the checks can tell bodies apart.
                for (int f = 0; f < 7; ++f) packFloat32(pb, float(body) + 0.5f);
            }
        }
    });
    const Dumped d = dump(event);
    EXPECT_EQ(d.length, event.size());
    EXPECT_EQ(d.text.rfind("[36, 1, 4503599627370496, {}, [[[[0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f], ", 0), 0u);
    size_t notes = 0;
    for (size_t at = d.text.find("], ... (size=32)]"); at != std::string::npos;
         at = d.text.find("], ... (size=32)]", at + 1))
        ++notes;
    EXPECT_EQ(notes, 6u);
    // The last body prints after five shortened joint lists.
    EXPECT_NE(d.text.find("[[5.5f, 5.5f, 5.5f, 5.5f, 5.5f, 5.5f, 5.5f], "), std::string::npos);
    // The last 20 characters are the note with the bracket of the joint list, 17 in all, and three
    // more brackets for the frame, the argument list and the message.
    EXPECT_EQ(d.text.substr(d.text.size() - 20), "], ... (size=32)]]]]");
}

// Two rules hold at each cut: the returned length is the number of bytes present, and the text
// adds nothing that the full dump would not have at that place, so no closing quote, bracket or
// note is made up for the missing rest.
TEST(Dump, ValuesCutShortPrintWhatIsThereAndStop) {
    const Bytes values[] = {
        hex("93 01 a1 78 c3"),
        hex("cf 00 00 00 01 00 00 00 05"),
        hex("cb 3f f8 00 00 00 00 00 00"),
        hex("d9 05 68 65 6c 6c 6f"),
        hex("c5 00 02 aa bb"),
        hex("c8 00 02 01 aa bb"),
        hex("92 92 01 81 a1 61 90 81 a3 6b 65 79 a5 76 61 6c 75 65"),
        concat(concat(hex("92"), intArray(13)), hex("a3 65 6e 64")),  // cut inside the skipped part too
    };
    for (const auto& full : values) {
        const std::string complete = dump(full).text;
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(vyr::test::toHex(full) + " cut to " + std::to_string(n));
            const Bytes cut(full.begin(), full.begin() + n);  // exactly n bytes on the heap
            const Dumped d = dump(cut);
            EXPECT_EQ(d.length, n);
            EXPECT_EQ(complete.compare(0, d.text.size(), d.text), 0) << d.text;  // a prefix of the full text
        }
    }
    // Five bytes are claimed and two are there, so the closing quote is missing.
    EXPECT_EQ(dump(hex("a5 67 77")).text, "\"gw");
    EXPECT_EQ(dump(hex("93 01 02")).text, "[1, 2");
}

// Claimed sizes run up to 2^32 - 1, so the dump has to stop by the bytes left and not by the
// count. In the map case the second key claims one byte that is absent, which leaves its opening
// quote alone.
TEST(Dump, HugeClaimsEndAtTheBytesThatAreThere) {
    struct Case {
        const char* bytes;
        std::string text;
    } cases[] = {
        {"dd ff ff ff ff 01 02", "[1, 2"},
        {"df ff ff ff ff a1 61 01 a1", "{\"a\":1, \""},
        {"db ff ff ff ff 61 62", "\"ab"},
        {"c6 ff ff ff ff 00", ""},
        {"c9 ff ff ff ff 01 00", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes b = hex(c.bytes);
        for (uint64_t limit : {uint64_t(0), dumpMaxElements}) {
            const Dumped d = dump(b, limit);
            EXPECT_EQ(d.text, c.text);
            EXPECT_EQ(d.length, b.size());
        }
    }
    EXPECT_EQ(dump(Bytes{}).length, 0u);
}

// Up to kMaxNestingDepth containers are opened; the next one prints as [...] or {...} and is
// measured unprinted. Where even measuring gives up, as with a million arrays, the text stops with
// its brackets open and the length covers the whole input.
TEST(Dump, DeepNestingPrintsMarkersAndNeverThrows) {
    const std::string open(kMaxNestingDepth, '['), close(kMaxNestingDepth, ']');
    const Bytes deepest = vyr::test::nestedArrays(kMaxNestingDepth - 1);  // as deep as a reader goes
    const Bytes million = vyr::test::nestedArrays(1000000);
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t limit;
        std::string text;
    };
    const Case cases[] = {
        {"deepest readable", deepest, 0, open + close},
        {"one array deeper", vyr::test::nestedArrays(kMaxNestingDepth), 0, open + "[...]" + close},
        {"a map that deep", vyr::test::nestedArrays(kMaxNestingDepth, hex("81 01 02")), 0, open + "{...}" + close},
        // A message counts its own levels above an argument that the parser read.
        {"value after the marker", concat(hex("92"), concat(deepest, hex("07"))), dumpMaxElements,
         open + "[...]" + close.substr(1) + ", 7]"},
        {"deeper than anything measures", million, 0, open + "[...]"},
        {"unshown and deeper than anything measures", concat(hex("92 01"), million), 1, "[1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dumped d;
        ASSERT_NO_THROW(d = dump(c.bytes, c.limit));
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.length, c.bytes.size());
    }
}

// The result counts the header byte and two characters, not the c0 behind them. Unlike dumpValue
// it refuses a value of another type, while an empty input returns 0 without throwing.
TEST(Dump, DumpString) {
    std::ostringstream os;
    const Bytes s = hex("a2 68 69 c0");
    EXPECT_EQ(dumpString(s.data(), s.size(), os), 3u);
    EXPECT_EQ(os.str(), "\"hi\"");
    const Bytes notString = hex("01");
    EXPECT_THROW(dumpString(notString.data(), notString.size(), os), std::runtime_error);
    EXPECT_EQ(dumpString(s.data(), 0, os), 0u);
}
