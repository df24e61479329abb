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

// Feeds peer texts to shownPeerText and to the fmt formatter of peerText, and compares what comes
// out with the form a log line should have. One test walks a table of exact inputs and results;
// the other makes pseudo-random bytes and checks rules that hold for any input. For short texts it
// also turns the result back into bytes with unescaped, so a change to the escape forms has to be
// made in the table and in unescaped alike.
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

// Rows near the bound show that an escape or a character is left out whole, not split: 255 letters
// and a two-byte character end after the letters. The size in brackets counts the raw bytes, here
// 257. Literals such as "a\x9b" "31m" come in two pieces because a hex escape takes in all hex
// digits that follow it.
TEST(PeerText, Table) {
    const std::string a256(peerTextShown, 'a');
    // One byte below the bound of 256: a line feed after it would need two bytes as \n, making
    // 257.
    const std::string a255(peerTextShown - 1, 'a');
    const Case cases[] = {
        {"plain", "wamp.close.system_shutdown", "wamp.close.system_shutdown"},
        {"printable ASCII", "a \"quoted\" path/with #{}~", "a \"quoted\" path/with #{}~"},
        {"backslash", "a\\b\\", "a\\\\b\\\\"},
        {"backslash and n, not a line feed", "a\\nb\\x1b", "a\\\\nb\\\\x1b"},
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
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        {"bidirectional embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"bidirectional isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"their neighbours", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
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
        {"override that would pass the bound", a255 + "\xe2\x80\xae", a255 + "... (258 bytes)"},
        {"backslash that would pass the bound", a255 + "\\", a255 + "... (256 bytes)"},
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

// The text that a shown text stands for: each escape read back.
std::string unescaped(const std::string& shown) {
    std::string text;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            text += shown[i];
            continue;
        }
        // Stepping past the backslash here takes the pair as one unit, so a doubled backslash
        // before an n reads back as a backslash and an n, not as a line feed. at() throws if a
        // lone backslash ends the text.
        const char kind = shown.at(++i);
        if (kind == 'x' || kind == 'u') {
            const size_t digits = kind == 'x' ? 2 : 4;
            // stoul gets only the fixed number of digits, since the text after them may look like
            // hex: \x9b31m must give 9b and leave 31m.
            const unsigned code = std::stoul(shown.substr(i + 1, digits), nullptr, 16);
            i += digits;
            if (kind == 'x') {
                text += static_cast<char>(code);
            } else if (code < 0x800) {
                text += {static_cast<char>(0xc0 | code >> 6), static_cast<char>(0x80 | (code & 0x3f))};
            } else {
                // Three-byte UTF-8. For 202e: e0 | 2 = e2, 80 | 0 = 80, 80 | 2e = ae.
                text += {static_cast<char>(0xe0 | code >> 12), static_cast<char>(0x80 | (code >> 6 & 0x3f)),
                         static_cast<char>(0x80 | (code & 0x3f))};
            }
        } else {
            text += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
        }
    }
    return text;
}

// Whatever the bytes, what is shown is UTF-8 without control characters, separators or
// bidirectional controls, and bounded; and what is shown whole reads back as the text,
// so that no text can pass for another, a literal backslash for an escape.
TEST(PeerText, AnyBytesAreSafe) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // Bytes that make up escapes and the characters shown by their code, often.
    const std::string tricky = "\\nxu0\xe2\x80\x81\xa8\xae\xa6\xc2\x9b";
    for (int round = 0; round < 40000; ++round) {
        // At most 59 bytes, each shown as four at worst (\xff), make 236, which stays under the
        // bound.
        const bool whole = round % 2;  // short enough to be shown whole
        std::string text(random() % (whole ? 60 : 400), '\0');
        // Half of the bytes come from tricky, so that sequences such as e2 80 a8 turn up often
        // enough to be tested.
        for (char& c : text) c = random() % 2 ? tricky[random() % tricky.size()] : static_cast<char>(random() % 256);
        const std::string shown = shownPeerText(peerText(text));
        ASSERT_EQ(vyr::test::firstForgedLine(shown), "");
        // The extra 30 bytes leave room for the cut mark: "... (399 bytes)", for the longest text
        // made here, takes 15.
        ASSERT_LE(shown.size(), peerTextShown + 30) << shown;
        if (whole) {
            ASSERT_EQ(unescaped(shown), text) << shown;
        }
    }
}

}  // namespace
