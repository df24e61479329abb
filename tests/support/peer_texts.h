#pragma once

// What a hostile peer writes into its texts (reasons, URIs, names) to forge log lines,
// what a log line shows of it, and a check of a program's log for lines such texts made.

#include <cstddef>
#include <string>
#include <vector>

namespace vyr {
namespace test {

// A line break followed by a log line of our own form, in red, and a C1 control
// character; a literal backslash and "n" followed by such a line; a line separator
// followed by another; and text reordered by a right-to-left override and an isolate.
const std::string kForgedText =
    "\x1b[31m\n[00:00:00.000] [E] FORGED LINE\x1b[0m\xc2\x9b \\n[00:00:00.000] [E] FORGED"
    "\xe2\x80\xa8[00:00:00.000] [E] FORGED \xe2\x80\xae" "enil\xe2\x81\xa6";
// How a log line shows it.
const std::string kForgedShown =
    "\\x1b[31m\\n[00:00:00.000] [E] FORGED LINE\\x1b[0m\\u009b \\\\n[00:00:00.000] [E] FORGED"
    "\\u2028[00:00:00.000] [E] FORGED \\u202eenil\\u2066";

// The first line of `output` that a peer's text could have made: one longer than 1,000
// characters, one that begins like the forged line or shows its literal backslash and "n"
// as an escaped line feed, or one that holds a control byte (ESC, CR, any other C0 byte
// but the line end, DEL, a C1 character), a line or paragraph separator or a
// bidirectional embedding, override or isolate, or is not UTF-8; empty when there is none.
std::string firstForgedLine(const std::string& output);

// A peer's text whose shown form puts one character or escape across the byte at which
// a "left out" line cuts the line that it quotes, for lines that hold `before` ahead of
// the text; `quoted` is what that line quotes. Each text opens with a tag of its own, so
// that its lines can be told from the others'.
struct CutText {
    std::string name;
    std::string text;
    std::string quoted;
};
std::vector<CutText> textsCutInLeftOutLines(const std::string& before, size_t keptLineLength);

// The texts alone.
std::vector<std::string> textsOf(const std::vector<CutText>& cuts);
// The name of the first text for which `output` lacks the line that tells that `count`
// lines like it were left out; empty when none lacks it.
std::string firstUntold(const std::string& output, const std::vector<CutText>& cuts, int count);

}  // namespace test
}  // namespace vyr
