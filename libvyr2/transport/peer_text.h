#pragma once

// A text that came from a peer (a reason, an error URI, a realm, a topic, a procedure, a
// library's report of what a server answered), as a log line shows it: control bytes
// shown, not written, and a long text cut.
//
//   logger->warn("ended with GOODBYE '{}'", peerText(message.reason));
//
// Printable ASCII and valid UTF-8 come out unchanged, but for these. A backslash shows as
// \\; line feed, carriage return and tab as \n, \r and \t; the other C0 control bytes,
// DEL and the bytes of invalid UTF-8 as \xNN; the C1 control characters (U+0080 to
// U+009F), the line and paragraph separators (U+2028, U+2029) and the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which would
// break or reorder what a reader sees, as \uNNNN. Past peerTextShown bytes of that text,
// the rest is left out and "... (N bytes)" tells the size of the whole text.
//
// peerText only points at the text: it is formatted, and the text read, only when the
// line is written, so a line left out by its level or a limiter costs nothing more. The
// text must outlive the log call.

#include <cstddef>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace vyr {
namespace transport {

// Bytes of a peer's text that a log line shows at most (escapes included), before the
// size of what is left out.
constexpr size_t peerTextShown = 256;

struct PeerText {
    const char* data;
    size_t size;
};

inline PeerText peerText(const std::string& text) { return {text.data(), text.size()}; }
inline PeerText peerText(const char* data, size_t size) { return {data, size}; }
inline PeerText peerText(const char* text) { return {text, text ? std::strlen(text) : 0}; }

// Appends the text as a log line shows it.
void appendPeerText(std::string& out, const char* data, size_t size);

// The text as a log line shows it.
inline std::string shownPeerText(PeerText text) {
    std::string out;
    appendPeerText(out, text.data, text.size);
    return out;
}

// Whether the text comes out unchanged: printable ASCII but the backslash, within the bound.
inline bool plainPeerText(const char* data, size_t size) {
    if (size > peerTextShown) return false;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return true;
}

// The length of the longest start of a log line, `limit` bytes at most, that ends between
// two characters and not inside an escape that a peer's text was shown with.
size_t logLineCut(const std::string& line, size_t limit);

}  // namespace transport
}  // namespace vyr

template <>
struct fmt::formatter<vyr::transport::PeerText> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const vyr::transport::PeerText& text, FormatContext& ctx) const -> decltype(ctx.out()) {
        if (vyr::transport::plainPeerText(text.data, text.size))
            return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data, text.size), ctx);
        const std::string shown = vyr::transport::shownPeerText(text);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(shown), ctx);
    }
};
