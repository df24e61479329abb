// A peer's text as a log line shows it: control bytes shown, invalid UTF-8 shown by its
// bytes, a long text cut with its size.

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/peer_texts.h"
#include "transport/peer_text.h"

using vyr::transport::peerText;
using vyr::transport::peerTextShown;
using vyr::transport::shownPeerText;

namespace {

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

struct Case {
    const char* name;
    std::string text;
    std::string shown;
};

TEST(PeerText, Table) {
    const std::string a256(peerTextShown, 'a');
    const std::string a255(peerTextShown - 1, 'a');
    const Case cases[] = {
        {"plain", "wamp.close.system_shutdown", "wamp.close.system_shutdown"},
        {"printable ASCII", "a \"quoted\" \\ path/with #{}~", "a \"quoted\" \\ path/with #{}~"},
        {"empty", "", ""},
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"forged line", vyr::test::kForgedText, vyr::test::kForgedShown},
        {"ESC sequences", "\x1b[31mred\x1b[0m\x1b]0;title\x07", "\\x1b[31mred\\x1b[0m\\x1b]0;title\\x07"},
        {"NUL and other C0", std::string("a\0b\x01\x1f", 5), "a\\x00b\\x01\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 as a byte", "a\x9b" "31m", "a\\x9b31m"},
        {"C1 as a character", "a\xc2\x9b" "31m\xc2\x85", "a\\u009b31m\\u0085"},
        {"UTF-8", "K\xc3\xbc" "che \xe2\x9c\x93 \xf0\x9f\x98\x80 \xc2\xa0", "K\xc3\xbc" "che \xe2\x9c\x93 \xf0\x9f\x98\x80 \xc2\xa0"},
        {"invalid byte", "a\xff" "b\xfe", "a\\xffb\\xfe"},
        {"lone continuation", "\x80" "a", "\\x80a"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"cut sequence", "a\xe2\x9c", "a\\xe2\\x9c"},
        {"cut sequence before ASCII", "\xe2\x9c" "a", "\\xe2\\x9ca"},
        {"at the bound", a256, a256},
        {"over the bound", a256 + "b", a256 + "... (257 bytes)"},
        {"escape that would pass the bound", a255 + "\n", a255 + "... (256 bytes)"},
        {"character that would pass the bound", a255 + "\xc3\xa9", a255 + "... (257 bytes)"},
        {"escapes over the bound", repeat("\x1b", 100), repeat("\\x1b", 64) + "... (100 bytes)"},
        {"2 MiB", std::string(2 * 1024 * 1024, 'r'), std::string(peerTextShown, 'r') + "... (2097152 bytes)"},
        {"2 MiB of newlines", std::string(2 * 1024 * 1024, '\n'), repeat("\\n", 128) + "... (2097152 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shownPeerText(peerText(c.text)), c.shown);
        EXPECT_EQ(fmt::format("'{}'", peerText(c.text)), "'" + c.shown + "'");
    }
    EXPECT_EQ(fmt::format("{}", peerText(static_cast<const char*>(nullptr))), "");
    EXPECT_EQ(fmt::format("{}", peerText("a\nb")), "a\\nb");
}

// Whatever the bytes, what is shown is UTF-8 without control characters, and bounded.
TEST(PeerText, AnyBytesAreSafe) {
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 400, '\0');
        for (char& c : text) c = static_cast<char>(random() % 256);
        const std::string shown = shownPeerText(peerText(text));
        ASSERT_EQ(vyr::test::firstForgedLine(shown), "");
        ASSERT_LE(shown.size(), peerTextShown + 30) << shown;
    }
}

}  // namespace
