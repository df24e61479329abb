/*
 * Checks SHA-256, HMAC-SHA-256 signatures and Base64 against fixed expected texts. The inputs come
 * from tables of known examples and from generated strings whose lengths sit around the 64-byte
 * block. Each message is hashed in one go through hashHex and again in pieces, and both ways must
 * give the same digest. The signature tests build on the same hash, since a secret longer than a
 * block is replaced by its digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "wamp/wampcra.h"

using vyr::wamp::base64_encode;
using vyr::wamp::Sha256;
using vyr::wamp::wampcra_signature;

namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

// 'a'..'z' repeated up to n bytes.
std::string letters(size_t n) {
    // The period of 26 does not divide 64, so consecutive blocks differ: byte 64 is 'a' + 64 % 26
    // = 'm', not 'a'. A block that is skipped, repeated or swapped therefore changes the digest.
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

std::string hashHex(const std::string& message) {
    Sha256 hash;
    hash.update(message.data(), message.size());
    return hash.hexdigest();
}

}  // namespace

// HMAC-SHA-256 test vectors of RFC 4231 (test cases with a full-length MAC), as Base64.
TEST(WampCra, SignatureMatchesHmacSha256TestVectors) {
    // Bytes 0x01 to 0x19, 25 in all.
    std::string key4;
    for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
    struct Case {
        const char* name;
        std::string secret;
        std::string challenge;
        const char* signature;
    } cases[] = {
        {"case 1", repeat('\x0b', 20), "Hi There", "sDRMYdjbOFNcqK/OrwvxK4gdwgDJgz2nJuk3bC4yz/c="},
        {"case 2", "Jefe", "what do ya want for nothing?", "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM="},
        {"case 3", repeat('\xaa', 20), repeat('\xdd', 50), "dz6pHjaADkaFTbjr0JGBpylZCYs++MEi2WNVFM7VZf4="},
        {"case 4", key4, repeat('\xcd', 50), "glWKOJpEPA6kzIGYmfIIOoXw+qPlePgHei4/9GcpZls="},
        {"case 6", repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "YOQxWR7gtn8Niiaqy/W3f44LxiE3KMUUBUYEDw7jf1Q="},
        {"case 7", repeat('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "mwn/pxuUL8snY1+81bDpRL/cY2RPBxOTin9RU1w6NeI="},
        // Key-length boundary: 64 bytes are used as they are, 65 are hashed first.
        {"64-byte secret", letters(64), "challenge-text", "HE7CH7o4nafxwbD9oJbvOpYwprHwlAJhrdxXetCRwaG="},
        {"65-byte secret", letters(65), "challenge-text", "HqUjtwR4dKR4SfaYYOO08oi64sID7fB0OteewEveHcO="},
        {"empty challenge", "secret", "", "+eCbF9zrQ17NDS+A+F4pi4Maiq1jl97fXJobaADURUp="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table lists the secret first, but the function takes the challenge first. Both are
        // strings, so swapped arguments would still compile.
        std::string signature = wampcra_signature(c.challenge, c.secret);
        EXPECT_EQ(signature, c.signature);
        // A MAC of 32 bytes is ten groups of three and two bytes left over: 10 * 4 + 4 = 44
        // characters, the last of them the single '='.
        ASSERT_EQ(signature.size(), 44u);
        EXPECT_EQ(signature.find('='), 43u);
    }
}

TEST(WampCra, LongSecretActsAsItsDigest) {
    // 65 bytes is the shortest secret that exceeds the block and gets hashed.
    std::string secret = letters(65);
    uint8_t digest[32];
    Sha256 hash;
    hash.update(secret.data(), secret.size());
    hash.digest(digest);
    // The size is passed explicitly because a digest is raw bytes and may contain a zero, which
    // would end a C string early.
    std::string hashed(reinterpret_cast<const char*>(digest), sizeof digest);
    EXPECT_EQ(wampcra_signature("challenge-text", secret), wampcra_signature("challenge-text", hashed));
    // Trailing zeros of a short key are implied, so a 64-byte secret is not hashed.
    EXPECT_NE(wampcra_signature("challenge-text", letters(64)), wampcra_signature("challenge-text", letters(63)));
}

// FIPS 180-4 / NIST example results, and the padding boundaries around one block.
TEST(Sha256, KnownDigestsInOneUpdateAndInPieces) {
    struct Case {
        std::string message;
        const char* hex;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
         "tnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {letters(55), "595615dbe4f0f407ae397d08b4c2cb870cb9b0e11937416f950c5160acf9c005"},
        {letters(56), "784f623b787495078e93ff28a25b581df0584055a7e71d8cd90c454716b92f51"},
        {letters(63), "5ca3e1ef5207490eac01a795e5cc94d59582a5118bf9534665c8668d87aa647c"},
        {letters(64), "2fcd5a0d60e4c941381fcc4e00a4bf8be422c3ddfafb93c809e8d1e2bfffae8e"},
        {letters(65), "1b3cd1877ab2f2f19f7be001722554f336cb799df0329de0bb4c118dc6abc06d"},
        {letters(200), "8013a82140d916576e2cf550b27449a368abec66cc154a7d9f599019d33aa3d2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.message.size()));
        EXPECT_EQ(hashHex(c.message), c.hex);
        // 7 does not divide the block: nine pieces fill 63 bytes and the tenth crosses into the
        // next block. 55 and 63 leave a partly filled block, and 64 hands over whole ones.
        for (size_t piece : {1, 7, 55, 63, 64}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            Sha256 hash;
            // The empty message runs no update at all, so its digest comes from a fresh object.
            // The last piece is cut to what remains: 200 bytes in pieces of 63 end with one of 11.
            for (size_t i = 0; i < c.message.size(); i += piece)
                hash.update(c.message.data() + i, std::min(piece, c.message.size() - i));
            EXPECT_EQ(hash.hexdigest(), c.hex);
        }
    }
}

TEST(Sha256, MillionA) {
    std::string block(1000, 'a');
    Sha256 hash;
    // 1000 is 15 blocks and 40 bytes, so successive updates start at different offsets within a
    // block. The total of 8,000,000 bits needs three bytes of the length field.
    for (int i = 0; i < 1000; ++i) hash.update(block.data(), block.size());
    EXPECT_EQ(hash.hexdigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, DigestLeavesStateForMoreInput) {
    Sha256 hash;
    hash.update("ab", 2);
    // A null pointer with size 0 must add nothing and leave "ab" pending.
    hash.update(nullptr, 0);
    std::string first = hash.hexdigest();
    // Reading the digest twice gives the same text, so the padding must not stay in the running
    // state.
    EXPECT_EQ(hash.hexdigest(), first);
    hash.update("c", 1);
    // "ab" and "c" add up to "abc", although digests were read in between.
    EXPECT_EQ(hash.hexdigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Drops the input so far; the next digest is that of the empty message.
    hash.init();
    EXPECT_EQ(hash.hexdigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 4648 examples, plus the two last characters of the alphabet.
TEST(Base64, EncodesWithPadding) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff", 2), "+/8="},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    // The size goes in separately because the bytes may include zeros. For fb ff the six-bit
    // groups are 62, 63 and 60, which give "+/8" and one '='.
    for (const Case& c : cases) EXPECT_EQ(base64_encode(c.bytes.data(), c.bytes.size()), c.text) << c.text;
}
