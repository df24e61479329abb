// WAMP dictionaries: outgoing MessageAttributes and the received MessageAttributesView.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.h"
#include "wamp/attributes.h"

using namespace vyr::wamp;
using vyr::test::Bytes;
using vyr::test::concat;
using vyr::test::hex;
using vyr::test::toHex;

namespace {

// Returns "" when nothing is thrown, so a case that wrongly succeeds shows up as a mismatch with
// its expected text. Only the text is compared; where the exception type matters, the tests use
// EXPECT_THROW.
std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Gives the encoded value as hex, including its MessagePack header. "missing" cannot be confused
// with a value, since toHex yields only hex digits and blanks.
std::string stored(const MessageAttributes& a, const std::string& key) {
    const auto it = a.entries.find(key);
    return it == a.entries.end() ? "missing" : toHex(it->second.data, it->second.size);
}

// The buffer is exactly as large as getPackedSize says, so that number must be right before
// anything is written. The check then demands that writeAttributes fills it to the last byte.
Bytes written(const MessageAttributes& a) {
    Bytes out(a.getPackedSize());
    EXPECT_EQ(writeAttributes(out.data(), a), out.size());
    return out;
}

}  // namespace

// set returns the encoded size of the value alone, without the key: "abc" takes 1 + 3 = 4 bytes,
// and the list of "wampcra" and "ticket" takes 1 + 8 + 7 = 16. Setting a key again replaces its
// value, so the number of entries stays at 2.
TEST(MessageAttributes, SetEncodesAndReplaces) {
    MessageAttributes a;
    EXPECT_EQ(a.set("authid", "abc"), 4u);
    EXPECT_EQ(stored(a, "authid"), "a3 61 62 63");
    EXPECT_EQ(a.set("authmethods", std::vector<std::string>{}), 1u);
    EXPECT_EQ(stored(a, "authmethods"), "90");
    EXPECT_EQ(a.set("authmethods", std::vector<std::string>{"wampcra", "ticket"}), 16u);
    EXPECT_EQ(stored(a, "authmethods"), "92 a7 77 61 6d 70 63 72 61 a6 74 69 63 6b 65 74");
    EXPECT_EQ(a.set("authid", ""), 1u);
    EXPECT_EQ(stored(a, "authid"), "a0");
    EXPECT_EQ(a.entries.size(), 2u);

    const Bytes nested = hex("81 a1 78 c3");
    // setEncoded stores bytes that are already MessagePack as they are, here the map {"x": true},
    // with no string header added around them.
    a.setEncoded("authid", nested.data(), nested.size());
    EXPECT_EQ(stored(a, "authid"), "81 a1 78 c3");
    EXPECT_EQ(a.entries.size(), 2u);
}

// "roles" is set first but "authid" is written first, because the output follows the key order and
// not the order of the calls. An empty dictionary still takes one byte, the map header 80.
TEST(MessageAttributes, WrittenAsOneMapInKeyOrder) {
    MessageAttributes empty;
    EXPECT_EQ(empty.getPackedSize(), 1u);
    EXPECT_EQ(toHex(written(empty)), "80");

    MessageAttributes hello;
    const Bytes roles = hex("81 a9 70 75 62 6c 69 73 68 65 72 80");
    hello.setEncoded("roles", roles.data(), roles.size());
    hello.set("authid", "abc");
    const std::string expected =
        "82 a6 61 75 74 68 69 64 a3 61 62 63 "
        "a5 72 6f 6c 65 73 81 a9 70 75 62 6c 69 73 68 65 72 80";
    EXPECT_EQ(toHex(written(hello)), expected);

    // packAttributes appends the same bytes after what is there.
    PackBuffer pb{'\x91'};
    packAttributes(pb, hello);
    EXPECT_EQ(toHex(pb), "91 " + expected);
}

// The counts sit on both sides of the header limits: 15 is the last for the one-byte form, 16
// needs de with two count bytes, and 70000 (0x11170) needs df with four.
TEST(MessageAttributes, PackedSizeMatchesWhatIsWrittenForEveryHeaderForm) {
    struct Case {
        size_t entries;
        size_t keyLength;
        const char* header;
    } cases[] = {
        {1, 40, "81"},  // a key long enough for the 0xd9 string form
        {15, 3, "8f"},
        {16, 3, "de 00 10"},
        {70000, 6, "df 00 01 11 70"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        MessageAttributes a;
        for (size_t i = 0; i < c.entries; ++i) {
            std::string key = std::to_string(i);
            // Pads the number on the left with 'k' to the wanted length, so 7 becomes "kkkkk7" for
            // length 6. The std::min keeps the unsigned subtraction from wrapping when a number is
            // longer than that.
            key.insert(0, c.keyLength - std::min(c.keyLength, key.size()), 'k');
            // Values of 0, 1 and 2 characters take turns, so their encoded sizes differ and a
            // wrong offset would not go unnoticed.
            a.set(key, std::string(i % 3, 'v'));
        }
        const Bytes bytes = written(a);
        EXPECT_EQ(toHex(bytes.data(), hex(c.header).size()), c.header);

        PackBuffer pb;
        packAttributes(pb, a);
        EXPECT_EQ(Bytes(pb.begin(), pb.end()), bytes);

        // Reading the bytes back finds every value where it was written.
        MessageAttributesView view;
        EXPECT_EQ(view.parse(bytes.data(), bytes.size()), bytes.size());
        ASSERT_EQ(view.entries.size(), a.entries.size());
        for (const auto& [key, value] : a.entries) {
            const auto slice = view.find(key);
            ASSERT_TRUE(slice.has_value()) << key;
            // A slice holds only an offset and a size; at() turns it into a pointer into `bytes`,
            // which must therefore outlive the view.
            ASSERT_EQ(toHex(view.at(*slice), slice->size), toHex(value.data, value.size)) << key;
        }
    }
}

TEST(MessageAttributes, CopiesDoNotShareValues) {
    MessageAttributes a;
    a.set("x", "one");
    MessageAttributes b = a;
    b.set("x", "two");
    // Byte 0 is the string header a3, so index 1 is the first letter: "two" becomes "Two" in b. If
    // the copy shared its storage, a would change as well.
    b.entries.at("x").data[1] = 'T';
    EXPECT_EQ(stored(a, "x"), "a3 6f 6e 65");
    EXPECT_EQ(stored(b, "x"), "a3 54 77 6f");
}

// The offset counts from the start of the map, header included, and the size covers the whole
// encoded value with its own header.
struct Slice {
    std::string key;
    uint64_t offset, size;
};

struct ViewCase {
    const char* bytes;
    uint64_t length;  // what parse returns
    std::vector<Slice> slices;
};

// In "82 a1 61 c3 a1 61 c2" the second "a" has its value at offset 6, and that slice replaces the
// one at offset 3. A nested map is not indexed further: "m" gets the 7 bytes from offset 3 on.
TEST(MessageAttributesView, IndexesKeysAsSlices) {
    const ViewCase cases[] = {
        {"80", 1, {}},
        {"de 00 00", 3, {}},
        // The last occurrence of a key wins.
        {"82 a1 61 c3 a1 61 c2", 7, {{"a", 6, 1}}},
        // A nested map is one slice.
        {"81 a1 6d 82 a1 78 01 a1 79 90", 10, {{"m", 3, 7}}},
        {"82 a1 62 01 a1 61 cd 01 00", 9, {{"a", 6, 3}, {"b", 3, 1}}},
        {"de 00 01 a1 61 01", 6, {{"a", 5, 1}}},
        {"df 00 00 00 01 a0 c0", 7, {{"", 6, 1}}},
        {"81 d9 01 6b c4 02 00 00", 8, {{"k", 4, 4}}},
        // Bytes after the map are not part of it.
        {"81 a1 61 01 ff c1", 4, {{"a", 3, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes b = hex(c.bytes);
        MessageAttributesView view;
        EXPECT_EQ(view.parse(b.data(), b.size()), c.length);
        // The view points at the caller's bytes and does not copy them.
        EXPECT_EQ(view.data, b.data());
        ASSERT_EQ(view.entries.size(), c.slices.size());
        for (const auto& s : c.slices) {
            const auto slice = view.find(s.key);
            ASSERT_TRUE(slice.has_value()) << s.key;
            EXPECT_EQ(slice->offset, s.offset) << s.key;
            EXPECT_EQ(slice->size, s.size) << s.key;
        }
        EXPECT_FALSE(view.find("missing").has_value());
    }
}

// A second parse with the same view drops the keys of the first one and moves the data pointer; an
// old key kept here would carry an offset into the wrong buffer.
TEST(MessageAttributesView, ParseStartsOver) {
    const Bytes first = hex("81 a1 61 c3");
    const Bytes second = hex("81 a1 62 c2");
    MessageAttributesView view;
    view.parse(first.data(), first.size());
    view.parse(second.data(), second.size());
    EXPECT_EQ(view.data, second.data());
    EXPECT_FALSE(view.find("a").has_value());
    ASSERT_TRUE(view.find("b").has_value());
    EXPECT_EQ(*view.at(*view.find("b")), 0xc2);
}

struct ViewErrorCase {
    const char* bytes;
    const char* error;
};

// The errors fall into three kinds: a wrong type for the map or a key, a value whose size cannot
// be told, and input that ends early. A count such as ff ff ff ff must end in the last kind, since
// only a few bytes follow it.
TEST(MessageAttributesView, RejectsMalformedDictionaries) {
    const char* tooShort = "getBytesSize : buffer too short.";
    const ViewErrorCase cases[] = {
        {"81 01 c3", "inconsistent data while parsing string"},
        {"81 c0 c3", "inconsistent data while parsing string"},
        {"91", "inconsistent data while parsing map"},
        {"a0", "inconsistent data while parsing map"},
        {"81 a1 61 c1", "cannot find size of unknown type"},
        {"81 a1 61 d4 00 00", "getsize of ext type no implemented"},
        {"", tooShort},
        {"de 00", tooShort},
        {"81 a1 61", tooShort},
        {"82 a1 61 01", tooShort},
        {"81 a5 61 62", tooShort},
        {"81 a1 61 a5 61 62", tooShort},
        // Counts and lengths that claim far more than the bytes hold.
        {"df ff ff ff ff a1 61 01", tooShort},
        {"81 db ff ff ff ff 61 62", tooShort},
        {"81 a1 61 dd ff ff ff ff 01", tooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes b = hex(c.bytes);
        MessageAttributesView view;
        EXPECT_EQ(thrownText([&] { view.parse(b.data(), b.size()); }), c.error);
    }
}

TEST(MessageAttributesView, EveryTruncationFails) {
    const Bytes full = hex("83 a1 61 c3 a4 6b 65 79 73 92 a1 78 cd 01 00 d9 01 7a 81 a1 6d ca 3f 80 00 00");
    MessageAttributesView complete;
    // Parsing the whole map first shows that the failures below come from the cut alone. The map
    // announces three entries, so each shorter prefix lacks at least part of one.
    ASSERT_EQ(complete.parse(full.data(), full.size()), full.size());
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes cut(full.begin(), full.begin() + n);  // exactly n bytes on the heap
        MessageAttributesView view;
        EXPECT_THROW(view.parse(cut.data(), cut.size()), std::range_error);
    }
}

TEST(MessageAttributesView, DeeplyNestedValueFails) {
    // One key "a" whose value is a million nested arrays. The bytes are complete, so the depth
    // limit is the only reason to refuse them.
    const Bytes b = concat(hex("81 a1 61"), vyr::test::nestedArrays(1000000));
    MessageAttributesView view;
    EXPECT_EQ(thrownText([&] { view.parse(b.data(), b.size()); }), "nesting too deep");
}
