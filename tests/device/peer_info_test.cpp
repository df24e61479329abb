// Wire form of the peer record and its reading back.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/packed.h"
#include "vyr_peer_info.h"
#include "wamp/args.h"

using vyr::test::packed;

namespace {

// Builds a MessagePack short string, whose length shares the first byte with 0xa0. That holds up
// to 31 bytes; the 22-byte url gets 0xb6.
std::vector<uint8_t> str(const std::string& s) {
    std::vector<uint8_t> out{static_cast<uint8_t>(0xa0 | s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Lets exceptions from readStruct pass through, which the refusal test relies on.
vyr::VyrPeerInfo read(const std::vector<uint8_t>& bytes) {
    vyr::VyrPeerInfo info;
    vyr::wamp::ValueReader reader(bytes.data(), bytes.size());
    reader.readStruct(info);
    return info;
}

}  // namespace

TEST(VyrPeerInfo, WireFormOfADeviceRecord) {
    vyr::VyrPeerInfo info;
    info.tag = 2;
    info.name = "kinect_frame_0";
    info.url = "ws://127.0.0.1:6671/ws";
    info.realm = "kinect_frame_0.realm";
    // 0x97 opens an array of seven fields, and 0x02 is the tag.
    std::vector<uint8_t> expected = {0x97, 0x02};
    for (const std::string& s : {info.name, std::string(), std::string(), info.url}) {
        std::vector<uint8_t> e = str(s);
        expected.insert(expected.end(), e.begin(), e.end());
    }
    // The realm is 20 bytes long, so its prefix is 0xa0 | 20 = 0xb4, written out here as a check
    // independent of str().
    expected.push_back(0xb4);
    expected.insert(expected.end(), info.realm.begin(), info.realm.end());
    expected.push_back(0xc2);
    EXPECT_EQ(packed(info), expected);

    vyr::VyrPeerInfo back = read(expected);
    EXPECT_EQ(back.tag, 2);
    EXPECT_EQ(back.name, info.name);
    EXPECT_EQ(back.url, info.url);
    EXPECT_EQ(back.realm, info.realm);
    EXPECT_FALSE(back.flag);
}

TEST(VyrPeerInfo, ReaderRefusesOtherShapes) {
    vyr::VyrPeerInfo info;
    info.tag = 2;
    info.flag = true;
    std::vector<uint8_t> good = packed(info);
    EXPECT_TRUE(read(good).flag);

    // Lowers the count in the header and drops the one-byte flag at the end, leaving a well-formed
    // array of six. The error must therefore come from the field count and not from missing bytes.
    std::vector<uint8_t> six = good;
    six[0] = 0x96;
    six.pop_back();
    try {
        read(six);
        ADD_FAILURE() << "six fields accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "reading struct : wrong number of fields. 6 fields in message, 7 in struct");
    }
    // Cut short anywhere: an error, never a read past the end.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_THROW(read(std::vector<uint8_t>(good.begin(), good.begin() + n)), std::exception) << n;
}
