// Typed reading of received arguments and of records sent as arrays.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <tuple>

#include "bytes.h"
#include "error_text.h"
#include "wamp/args.h"

using namespace vyr::wamp;
using vyr::test::Bytes;
using vyr::test::concat;
using vyr::test::errorOf;
using vyr::test::hex;

namespace {

// A RESULT whose Args array is `args` (its header included), parsed from an exactly sized copy.
Message resultWithArgs(const std::string& args) {
    // The leading 94 announces four elements: type 0x32 (50), request id 7, an empty dictionary,
    // and `args` as the fourth. `args` must therefore be exactly one encoded array: "91 05" gives
    // 94 32 07 80 91 05.
    const Bytes bytes = concat(hex("94 32 07 80"), hex(args));
    return Message::parse(Buffer(bytes.data(), bytes.size()));
}

// An error thrown while an argument is converted arrives between this prefix and a closing quote,
// which is why the texts built from it below end in '. A wrong argument count has its own message
// and is not wrapped.
const std::string kWrapped = "IncomingMessage::fillArgsNS : error during argument parsing '";

// The peer record's shape: an integer, five strings and a flag.
struct Record {
    int32_t version = 0;
    std::string name, group, location, url, realm;
    bool flag = false;
    // std::tie yields references, so filling the tuple fills the members. The order here is the
    // order on the wire and must match packedRecord; the seven entries are also the number that
    // the array header has to announce.
    auto fields() { return std::tie(version, name, group, location, url, realm, flag); }
};

// Version 2 packs into one byte, so the result then starts 97 02 a6: array header, version, header
// of "kinect". The flag is the last byte. Tests below patch bytes at these positions, so a new or
// moved field means adjusting them too.
Bytes packedRecord(int32_t version, bool flag) {
    PackBuffer pb;
    packArrayHeader(pb, 7);
    packFields(pb, version, "kinect", "", "lab", "ws://10.0.0.2:6671/ws", "kinect_frame_0.realm", flag);
    return Bytes(pb.begin(), pb.end());
}

}  // namespace

// A sender may encode 5 in a wider or signed form than it needs, and each must give the same Id.
// After the loop come the edges: 2^53 is still a valid Id, and eight ff bytes read into an int64_t
// are -1.
TEST(FillArgs, IdInEveryIntegerForm) {
    const char* forms[] = {"05", "cc 05", "cd 00 05", "ce 00 00 00 05", "cf 00 00 00 00 00 00 00 05",
                           "d0 05", "d1 00 05", "d2 00 00 00 05", "d3 00 00 00 00 00 00 00 05"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        std::tuple<Id> out;
        IncomingMessage::fillArgsNS(resultWithArgs(std::string("91 ") + form), out);
        EXPECT_EQ(std::get<0>(out), Id(5));
    }
    std::tuple<Id> top;
    IncomingMessage::fillArgsNS(resultWithArgs("91 cf 00 20 00 00 00 00 00 00"), top);
    EXPECT_EQ(std::get<0>(top).value(), Id::kMax);

    std::tuple<int64_t> minusOne;
    IncomingMessage::fillArgsNS(resultWithArgs("91 d3 ff ff ff ff ff ff ff ff"), minusOne);
    EXPECT_EQ(std::get<0>(minusOne), -1);
}

// The target is a tuple of one Id, hence "1 in tuple" in the count errors. With the right count,
// the value itself is converted, and a negative number fails with the same text as one above 2^53.
TEST(FillArgs, Failures) {
    struct Case {
        const char* what;
        const char* args;  // "" for a message without Args
        std::string error;
    };
    const Case cases[] = {
        {"no arguments", "", "IncomingMessage::fillArgsNS : wrong number of arguments. 0 in message, 1 in tuple"},
        {"empty Args array", "90", "IncomingMessage::fillArgsNS : wrong number of arguments. 0 in message, 1 in tuple"},
        {"two arguments", "92 01 02",
         "IncomingMessage::fillArgsNS : wrong number of arguments. 2 in message, 1 in tuple"},
        {"negative id", "91 ff", kWrapped + "WAMP id too big'"},
        {"negative 64-bit id", "91 d3 ff ff ff ff ff ff ff ff", kWrapped + "WAMP id too big'"},
        {"id above 2^53", "91 cf 00 20 00 00 00 00 00 01", kWrapped + "WAMP id too big'"},
        {"id sent as a string", "91 a1 31", kWrapped + "expecting integer value'"},
        {"id sent as a float", "91 ca 3f 80 00 00", kWrapped + "expecting integer value'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty `args` string selects a three-element message (header 93) that ends after the
        // dictionary, which differs from "90", an Args array that is there but empty. Both count
        // as 0 arguments.
        const Message m = std::string(c.args).empty() ? Message::parse(Buffer(hex("93 32 07 80").data(), 4))
                                                      : resultWithArgs(c.args);
        std::tuple<Id> out;
        EXPECT_EQ(errorOf([&] { IncomingMessage::fillArgsNS(m, out); }), c.error);
    }
}

TEST(FillArgs, EmptyTupleFromMessagesWithoutArguments) {
    std::tuple<> none;
    // No Args array at all: nothing is read (the arguments pointer is null).
    EXPECT_NO_THROW(IncomingMessage::fillArgsNS(Message::parse(Buffer(hex("93 32 07 80").data(), 4)), none));
    EXPECT_NO_THROW(IncomingMessage::fillArgsNS(Message::makeResult(1), none));
    // An empty Args array holds zero arguments, which matches the size of the empty tuple.
    EXPECT_NO_THROW(IncomingMessage::fillArgsNS(resultWithArgs("90"), none));
}

// An empty `error` marks a case that must succeed. The three array header widths are
// interchangeable, while a map of one pair (81) is refused although it also has a count of 1. "91"
// has a good header but no element, so it fails as too short.
TEST(ValueReaderTest, TupleAndArrayHeaders) {
    struct Case {
        const char* bytes;
        std::string error;
    };
    const Case cases[] = {
        {"91 07", ""},
        {"dc 00 01 07", ""},
        {"dd 00 00 00 01 07", ""},
        {"92 07 08", "reading tuple : wrong number of fields. 2 fields in message, 1 in tuple"},
        {"90", "reading tuple : wrong number of fields. 0 fields in message, 1 in tuple"},
        {"81 a1 61 07", "inconsistent data while parsing array"},
        {"07", "inconsistent data while parsing array"},
        {"dc 00", "getBytesSize : buffer too short."},
        {"91", "getBytesSize : buffer too short."},
        {"91 cd 00", "getBytesSize : buffer too short."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes bytes = hex(c.bytes);
        Buffer exact(bytes.data(), bytes.size());
        ValueReader reader(exact.data, exact.size);
        std::tuple<Id> out;
        EXPECT_EQ(errorOf([&] { reader.readTuple(out); }), c.error);
        // After a failure neither `out` nor the position is checked. On success the position must
        // equal the input length, so "dc 00 01 07" has to end at 4.
        if (c.error.empty()) {
            EXPECT_EQ(std::get<0>(out), Id(7));
            EXPECT_EQ(reader.position(), bytes.size());
        }
    }
}

TEST(ValueReaderTest, RecordFields) {
    for (bool flag : {true, false}) {
        const Bytes bytes = packedRecord(2, flag);
        Buffer exact(bytes.data(), bytes.size());
        ValueReader reader(exact.data, exact.size);
        Record r;
        // Starting from the opposite value proves that readStruct wrote the flag in both rounds.
        r.flag = !flag;
        reader.readStruct(r);
        EXPECT_EQ(r.version, 2);
        EXPECT_EQ(r.name, "kinect");
        EXPECT_EQ(r.group, "");
        EXPECT_EQ(r.location, "lab");
        EXPECT_EQ(r.url, "ws://10.0.0.2:6671/ws");
        EXPECT_EQ(r.realm, "kinect_frame_0.realm");
        EXPECT_EQ(r.flag, flag);
        EXPECT_EQ(reader.position(), bytes.size());
    }
}

// Nil, an integer, an empty string or -1 in the place of the flag raises no error; it reads as
// false. The version -40000 does not fit 16 bits, so this record also takes the reader through the
// five-byte d2 form.
TEST(ValueReaderTest, RecordFlagIsTrueOnlyFor0xc3) {
    for (uint8_t b : {0xc2, 0xc0, 0x01, 0xa0, 0xff}) {
        Bytes bytes = packedRecord(-40000, true);
        bytes.back() = b;
        Record r;
        r.flag = true;
        ValueReader reader(bytes.data(), bytes.size());
        reader.readStruct(r);
        EXPECT_EQ(r.version, -40000);
        EXPECT_FALSE(r.flag) << int(b);
    }
}

// readStruct reports the bare text, without the fillArgsNS prefix and quotes.
TEST(ValueReaderTest, RecordFailuresAreNotWrapped) {
    const Bytes good = packedRecord(2, true);
    // Header and content are shortened together: 0x96 announces six fields and the flag byte is
    // dropped. The array stays well formed, so only the field count can be at fault.
    Bytes sixFields = good;
    sixFields[0] = 0x96;
    sixFields.pop_back();
    Bytes textVersion = hex("97 a1 32");
    // Skips the header and the one-byte version of `good`, so the text "2" takes the place of the
    // number 2 and the rest of the record is unchanged.
    textVersion.insert(textVersion.end(), good.begin() + 2, good.end());
    Bytes numberName = good;
    numberName[2] = 0x05;  // the fixstr header of "kinect" becomes an integer

    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;
    };
    const Case cases[] = {
        {"six fields", sixFields, "reading struct : wrong number of fields. 6 fields in message, 7 in struct"},
        {"not an array", hex("87"), "inconsistent data while parsing array"},
        {"version as text", textVersion, "expecting integer value"},
        {"name as a number", numberName, "inconsistent data while parsing string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Buffer exact(c.bytes.data(), c.bytes.size());
        ValueReader reader(exact.data, exact.size);
        Record r;
        EXPECT_EQ(errorOf([&] { reader.readStruct(r); }), c.error);
    }
    // Every truncation ends in a thrown error without reading past the end.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        Buffer exact(good.data(), n);
        ValueReader reader(exact.data, exact.size);
        Record r;
        EXPECT_THROW(reader.readStruct(r), std::runtime_error);
    }
}
