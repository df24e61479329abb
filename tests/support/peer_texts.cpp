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
        const size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (n == 0 || i + n > line.size()) return true;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(line[i + k]) & 0xc0) != 0x80) return true;
        if (c == 0xc2 && static_cast<unsigned char>(line[i + 1]) < 0xa0) return true;  // C1
        if (n == 3) {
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
        if (line.size() > 1000 || line.rfind("[00:00:00.000]", 0) == 0 ||
            line.find(" \\n[00:00:00.000]") != std::string::npos || unsafe(line))
            return line;
    }
    return "";
}

}  // namespace test
}  // namespace vyr
