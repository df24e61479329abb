/*
 * Makes texts that put an awkward character on the very byte where a log line gets cut, and
 * searches a program's output for what such texts may leave there. textsCutInLeftOutLines() builds
 * the cases, textsOf() takes out the part to send, and firstUntold() looks in the output for the
 * quoted form that each case predicted. firstForgedLine() needs none of these and works on any
 * output. Both checks return an empty string for success, and otherwise the offending line or the
 * name of the case.
 */
#include "support/peer_texts.h"

#include <sstream>

namespace vyr {
namespace test {

namespace {

// Whether the line holds a control byte or character, a separator or a bidirectional
// control, or is not UTF-8.
bool unsafe(const std::string& line) {
    for (size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // Zero marks a byte that cannot begin a character: a stray continuation byte, the overlong
        // leads 0xc0 and 0xc1, or anything above 0xf4.
        const size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        // A character that the line's end cuts short is caught here, before its missing bytes
        // would be read.
        if (n == 0 || i + n > line.size()) return true;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(line[i + k]) & 0xc0) != 0x80) return true;
        if (c == 0xc2 && static_cast<unsigned char>(line[i + 1]) < 0xa0) return true;  // C1
        if (n == 3) {
            // For the bytes e2 80 ae this gives 0x2000 | 0 | 0x2e = 0x202e, the right-to-left
            // override.
            const unsigned code = (c & 0x0fu) << 12 | (line[i + 1] & 0x3fu) << 6 | (line[i + 2] & 0x3fu);
            if ((code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069)) return true;
        }
        i += n;
    }
    return false;
}

}  // namespace

std::string firstForgedLine(const std::string& output) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // The second search wants a space, one backslash and "n"; a backslash that was escaped
        // shows as two and does not match.
        if (line.size() > 1000 || line.rfind("[00:00:00.000]", 0) == 0 ||
            line.find(" \\n[00:00:00.000]") != std::string::npos || unsafe(line))
            return line;
    }
    return "";
}

std::vector<CutText> textsCutInLeftOutLines(const std::string& before, size_t keptLineLength) {
    const struct {
        const char* name;
        std::string piece;
    } pieces[] = {
        {"2-byte character", "\xc3\xa9"},
        {"4-byte character", "\xf0\x9f\x98\x80"},
        {"ESC", "\x1b"},
        {"C1 character", "\xc2\x9b"},
        {"right-to-left override", "\xe2\x80\xae"},
        {"line separator", "\xe2\x80\xa8"},
        {"backslash", "\\"},
        {"line feed", "\n"},
        {"invalid byte", "\xff"},
    };
    std::vector<CutText> texts;
    int n = 0;
    for (const auto& p : pieces) {
        // The piece begins at the last byte that the quote may hold.
        std::string start = "cut" + std::to_string(++n) + ".";
        // With 20 bytes in `before` and a kept length of 100, start becomes 79 bytes, so the
        // piece's first byte is byte 100 of the line. `before` and the tag together must fit into
        // keptLineLength - 1.
        start.resize(keptLineLength - 1 - before.size(), 'a');
        // The expected quote ends ahead of the piece: a character or escape that does not fit is
        // to be dropped whole.
        texts.push_back({p.name, start + p.piece + "tail", before + start});
    }
    return texts;
}

std::vector<std::string> textsOf(const std::vector<CutText>& cuts) {
    std::vector<std::string> texts;
    for (const CutText& cut : cuts) texts.push_back(cut.text);
    return texts;
}

std::string firstUntold(const std::string& output, const std::vector<CutText>& cuts, int count) {
    // The count and the closing quote are part of the search, so a wrong number or a quote cut
    // elsewhere counts as missing.
    for (const CutText& cut : cuts)
        if (output.find(std::to_string(count) + " more lines like \"" + cut.quoted + "\" left out\n") == std::string::npos)
            return cut.name;
    return "";
}

}  // namespace test
}  // namespace vyr
