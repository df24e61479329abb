#pragma once

// What a hostile peer writes into its texts (reasons, URIs, names) to forge log lines,
// what a log line shows of it, and a check of a program's log for lines such texts made.

#include <string>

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

}  // namespace test
}  // namespace vyr
