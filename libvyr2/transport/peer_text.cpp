#include "peer_text.h"

#include <algorithm>
#include <cstdint>

namespace vyr {
namespace transport {

namespace {

const char kHex[] = "0123456789abcdef";

// Bytes of the valid UTF-8 sequence that starts at p (1 to 4), 0 when none starts there.
size_t utf8Length(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t n;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) low = 0xa0;   // overlong
        if (c == 0xed) high = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) low = 0x90;   // overlong
        if (c == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
        return 0;
    }
    if (left < n || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return n;
}

// Whether the character is shown by its code: a C1 control character, a line or paragraph
// separator, a bidirectional embedding, override or isolate.
bool shownByCode(uint32_t code) {
    return (code >= 0x80 && code <= 0x9f) || (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

// Reads the character (or the byte of invalid UTF-8) at p and returns its length. An
// escaped one is written to `piece` (6 characters at most, pieceSize of them); with
// pieceSize 0 its bytes are shown as they are.
size_t next(const unsigned char* p, size_t left, char* piece, size_t& pieceSize) {
    const unsigned char c = p[0];
    pieceSize = 0;
    if (c >= 0x20 && c < 0x7f && c != '\\') return 1;
    if (c == '\n' || c == '\r' || c == '\t' || c == '\\') {
        piece[0] = '\\';
        piece[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : '\\';
        pieceSize = 2;
        return 1;
    }
    const size_t n = c < 0x80 ? 0 : utf8Length(p, left);
    if (n == 2 || n == 3) {
        const uint32_t code = n == 2 ? (c & 0x1fu) << 6 | (p[1] & 0x3fu)
                                     : (c & 0x0fu) << 12 | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu);
        if (shownByCode(code)) {
            const char escaped[] = {'\\', 'u', kHex[code >> 12], kHex[code >> 8 & 0xf], kHex[code >> 4 & 0xf],
                                    kHex[code & 0xf]};
            std::memcpy(piece, escaped, sizeof escaped);
            pieceSize = sizeof escaped;
            return n;
        }
    }
    if (n) return n;
    const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    std::memcpy(piece, escaped, sizeof escaped);
    pieceSize = sizeof escaped;
    return 1;
}

}  // namespace

void appendPeerText(std::string& out, const char* data, size_t size) {
    if (!data) size = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t shown = 0;  // bytes written for the text
    size_t at = 0;
    char piece[6];
    while (at < size) {
        size_t pieceSize;
        const size_t used = next(p + at, size - at, piece, pieceSize);
        const size_t width = pieceSize ? pieceSize : used;
        if (shown + width > peerTextShown) break;
        if (pieceSize)
            out.append(piece, pieceSize);
        else
            out.append(data + at, used);
        shown += width;
        at += used;
    }
    if (at < size) out += "... (" + std::to_string(size) + " bytes)";
}

size_t logLineCut(const std::string& line, size_t limit) {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const size_t size = line.size();
    size_t at = 0;
    while (at < size) {
        size_t n;
        if (p[at] == '\\' && at + 1 < size)
            n = p[at + 1] == 'x' ? 4 : p[at + 1] == 'u' ? 6 : 2;
        else
            n = std::max<size_t>(utf8Length(p + at, size - at), 1);
        n = std::min(n, size - at);
        if (at + n > limit) break;
        at += n;
    }
    return at;
}

}  // namespace transport
}  // namespace vyr
