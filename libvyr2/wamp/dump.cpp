/*
 * Walks MessagePack bytes once and writes them as readable text. A Dumper holds the byte range and
 * the element limit; value() picks a branch by the type of the first byte, and container() calls
 * back into value() for its elements. These steps take an offset and return the offset after what
 * they consumed, so printing and measuring are one walk. When a value runs past the bytes, cut_ is
 * set and the enclosing containers return at once without closing their brackets. The functions at
 * the end make a fresh Dumper for each dump.
 */
#include "dump.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "msgpack.h"
#include "transport/peer_text.h"

namespace vyr {
namespace wamp {

namespace {

// Most significant byte first, as MessagePack stores numbers: 0x01 0x2c gives 1 * 256 + 44 = 300.
// The caller checks beforehand that n bytes are there.
uint64_t loadBigEndian(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Bytes of the length field after the tag of a sized form (str, bin, ext, array, map); 0 for the others.
unsigned lengthFieldSize(uint8_t b) {
    switch (b) {
        case 0xc4: case 0xc7: case 0xd9: return 1;
        case 0xc5: case 0xc8: case 0xda: case 0xdc: case 0xde: return 2;
        case 0xc6: case 0xc9: case 0xdb: case 0xdd: case 0xdf: return 4;
        default: return 0;
    }
}

// Walks one value; `out` is null while measuring elements past the limit.
class Dumper {
public:
    Dumper(const uint8_t* base, uint64_t available, uint64_t limit) : base_(base), end_(available), limit_(limit) {}

    // Dumps the value at pos and returns where the next value begins (end_ once cut short).
    uint64_t value(uint64_t pos, std::ostream* out, unsigned depth) {
        if (pos >= end_) return cut();
        const uint8_t* p = base_ + pos;
        const uint64_t left = end_ - pos;
        const uint8_t b = *p;
        switch (getValueType(p)) {
            case ValueType::Nil:
                if (out) *out << "nil";
                return pos + 1;
            case ValueType::Bool:
                if (out) *out << (b == 0xc3 ? "true" : "false");
                return pos + 1;
            case ValueType::Int: return integer(pos, out);
            case ValueType::Float32: {
                if (left < 5) return cut();
                const uint32_t bits = uint32_t(loadBigEndian(p + 1, 4));
                float f;
                std::memcpy(&f, &bits, sizeof f);
                if (out) *out << f << 'f';
                return pos + 5;
            }
            case ValueType::Float64: {
                if (left < 9) return cut();
                const uint64_t bits = loadBigEndian(p + 1, 8);
                double d;
                std::memcpy(&d, &bits, sizeof d);
                if (out) *out << d << 'd';
                return pos + 9;
            }
            case ValueType::String: return string(pos, out);
            case ValueType::Bin: {
                uint64_t header, length;
                if (!sized(pos, header, length)) return cut();
                // Comparing with what is left after the header avoids a sum; sized() has made sure
                // that left is at least header, so the subtraction cannot wrap.
                if (length > left - header) return cut();
                if (out) *out << "bin(" << length << ')';
                return pos + header + length;
            }
            case ValueType::Array:
            case ValueType::Map: return container(pos, out, depth);
            case ValueType::Ext: {
                uint64_t size;
                if (b >= 0xd4) {
                    // Tag and type byte, then the data: 0xd6 gives 2 + (1 << 2) = 6 bytes.
                    size = 2 + (uint64_t(1) << (b - 0xd4));  // fixext 1, 2, 4, 8, 16
                } else {
                    uint64_t header, length;
                    if (!sized(pos, header, length)) return cut();
                    size = header + 1 + length;  // the type byte follows the length
                }
                if (size > left) return cut();
                return pos + size;
            }
            case ValueType::Unknown: break;
        }
        return pos + 1;
    }

    // A string cut short still prints the bytes that are there, and the missing closing quote
    // marks it. The tag is not checked here: callers must know that pos holds a string.
    uint64_t string(uint64_t pos, std::ostream* out) {
        uint64_t header, length;
        if (!sized(pos, header, length)) return cut();
        const uint64_t left = end_ - pos - header;
        const bool complete = length <= left;
        if (out) {
            *out << '"';
            const char* text = reinterpret_cast<const char*>(base_ + pos + header);
            const uint64_t size = complete ? length : left;
            if (transport::plainPeerText(text, size))
                out->write(text, std::streamsize(size));
            else
                *out << transport::shownPeerText(transport::peerText(text, size));
            if (complete) *out << '"';
        }
        return complete ? pos + header + length : cut();
    }

private:
    // The flag is needed besides the returned offset, because a complete value can also end
    // exactly at end_.
    uint64_t cut() {
        cut_ = true;
        return end_;
    }

    // Header length and announced length or count of a sized value at pos; false if the header is cut.
    bool sized(uint64_t pos, uint64_t& header, uint64_t& length) const {
        const uint8_t b = base_[pos];
        const unsigned n = lengthFieldSize(b);
        if (n == 0) {  // fix forms
            header = 1;
            // A fixstr tag has five length bits, a fixarray or fixmap tag four: 0xa5 gives 5, 0x93
            // gives 3.
            length = (b & 0xe0) == 0xa0 ? b & 0x1f : b & 0x0f;
            return true;
        }
        if (end_ - pos < 1 + n) return false;
        header = 1 + n;
        length = loadBigEndian(base_ + pos + 1, n);
        return true;
    }

    uint64_t integer(uint64_t pos, std::ostream* out) {
        const uint8_t b = base_[pos];
        // Fixints are the tag alone. For the others the low two bits, counted from 0xcc, give the
        // payload: 0xcd gives 1 + 2 = 3 bytes, 0xd2 gives 1 + 4 = 5.
        const uint64_t size = (b <= 0x7f || b >= 0xe0) ? 1 : 1 + (uint64_t(1) << ((b - 0xcc) & 3));
        if (size > end_ - pos) return cut();
        int64_t v = 0;
        readInt64(base_ + pos, size, v);
        if (out) {
            // The unsigned tags print as uint64_t, so that bit 63 counts as magnitude and not as a
            // sign.
            if (b >= 0xcc && b <= 0xcf)
                *out << uint64_t(v);
            else
                *out << v;
        }
        return pos + size;
    }

    uint64_t container(uint64_t pos, std::ostream* out, unsigned depth) {
        const bool isMap = getValueType(base_ + pos) == ValueType::Map;
        // value() and container() call each other, so this test bounds the stack that nested input
        // can use.
        if (depth >= kMaxNestingDepth) return tooDeep(pos, out, isMap);
        uint64_t header, count;
        if (!sized(pos, header, count)) return cut();
        pos += header;
        const uint64_t shown = (limit_ != 0 && limit_ < count) ? limit_ : count;
        if (out) *out << (isMap ? '{' : '[');
        // Elements past the limit are walked with a null stream, since only the walk finds where
        // the container ends. A count larger than the bytes ends at end_: 0x93 0x01 announces
        // three elements and prints "[1".
        for (uint64_t i = 0; i < count; ++i) {
            if (pos >= end_) return cut();
            std::ostream* o = i < shown ? out : nullptr;
            if (o && i > 0) *o << ", ";
            pos = value(pos, o, depth + 1);
            if (isMap && !cut_) {
                if (pos >= end_) return cut();
                if (o) *o << ':';
                pos = value(pos, o, depth + 1);
            }
            if (cut_) return end_;
        }
        if (out) {
            if (shown < count) *out << ", ... (size=" << count << ')';
            *out << (isMap ? '}' : ']');
        }
        return pos;
    }

    // A container this deep prints as a marker. It is measured without recursion, with
    // the limit counted afresh from here: a value that the parser measured (the parser
    // counts from each argument, the dump from the whole message) always fits; anything
    // deeper still ends the dump there.
    uint64_t tooDeep(uint64_t pos, std::ostream* out, bool isMap) {
        if (out) *out << (isMap ? "{...}" : "[...]");
        try {
            return pos + getBytesSize(base_ + pos, end_ - pos);
        } catch (const std::runtime_error&) {
            return cut();
        }
    }

    const uint8_t* base_;
    // Offsets count from base_; end_ is the first one that must not be read.
    uint64_t end_;
    uint64_t limit_;
    // Never cleared, so one Dumper serves one dump.
    bool cut_ = false;
};

}  // namespace

uint64_t dumpValue(const uint8_t* p, uint64_t available, std::ostream& os, uint64_t maxElements) {
    return Dumper(p, available, maxElements).value(0, &os, 0);
}

std::string dumpToString(const uint8_t* p, uint64_t available, uint64_t maxElements) {
    std::ostringstream os;
    dumpValue(p, available, os, maxElements);
    return os.str();
}

uint64_t dumpString(const uint8_t* p, uint64_t available, std::ostream& os) {
    // Without bytes there is no tag to test.
    if (available == 0) return 0;
    if (getValueType(p) != ValueType::String) throw std::runtime_error("inconsistent data while parsing string");
    return Dumper(p, available, 0).string(0, &os);
}

}  // namespace wamp
}  // namespace vyr
