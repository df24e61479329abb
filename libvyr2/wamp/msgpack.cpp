/*
 * Encodes and decodes MessagePack values on raw byte ranges, and manages the memory of Buffer,
 * which holds a block of bytes. Encoding comes in two steps, a size function and a writer that
 * must agree to the byte: the pack functions grow a PackBuffer by the computed size and then write
 * into the new space. The readers take a pointer and the number of bytes left, throw if the value
 * does not fit, and return the bytes consumed so that the caller can advance. getBytesSize
 * measures one whole value, nested contents included, without decoding it.
 */
#include "msgpack.h"

#include <cstring>
#include <stdexcept>

namespace vyr {
namespace wamp {

namespace {

constexpr uint64_t kMax32 = 0xffffffffULL;

// Marked noreturn so that the compiler accepts paths that end here without a value, such as the
// default case of readInteger, which leaves `n` unset.
[[noreturn]] void throwTooShort() { throw std::range_error("getBytesSize : buffer too short."); }
[[noreturn]] void throwNotInteger() { throw std::runtime_error("expecting integer value"); }

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to uint32_t before the shift; left as int, a first byte of 0x80 or more
// would be shifted into the sign bit.
inline uint32_t load32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t load64(const uint8_t* p) { return (uint64_t(load32(p)) << 32) | load32(p + 4); }

inline void store16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void store64(uint8_t* p, uint64_t v) {
    store32(p, uint32_t(v >> 32));
    store32(p + 4, uint32_t(v));
}

inline uint8_t* grow(PackBuffer& pb, size_t n) { return reinterpret_cast<uint8_t*>(growBuffer(pb, n)); }

// Writes a tag byte followed by an n-byte big-endian number (n = 0, 1, 2, 4 or 8).
inline size_t writeTagged(uint8_t* dst, uint8_t tag, uint64_t v, size_t n) {
    // Only the low n bytes of v are kept, which is also right for negative numbers in two's
    // complement: -100 with n = 1 gives 0xd0 0x9c. For v = 300, n = 2 the bytes are 0xcd 0x01 0x2c
    // and the result is 3.
    dst[0] = tag;
    switch (n) {
        case 1: dst[1] = uint8_t(v); break;
        case 2: store16(dst + 1, uint16_t(v)); break;
        case 4: store32(dst + 1, uint32_t(v)); break;
        case 8: store64(dst + 1, v); break;
        default: break;
    }
    return n + 1;
}

size_t writeSigned64(uint8_t* dst, int64_t v) {
    // Non-negative values use the unsigned forms, so 200 takes two bytes (0xcc 0xc8) where a
    // signed form would need three.
    if (v >= 0) return writeUInt64(dst, uint64_t(v));
    if (v >= -32) {
        // The low byte of -32 to -1 is 0xe0 to 0xff, which is exactly the negative fixint range,
        // so value and tag are the same byte.
        dst[0] = uint8_t(v);
        return 1;
    }
    // -128 and -32768 take the next wider form.
    if (v >= -127) return writeTagged(dst, 0xd0, uint64_t(v), 1);
    if (v >= -32767) return writeTagged(dst, 0xd1, uint64_t(v), 2);
    if (v >= INT32_MIN) return writeTagged(dst, 0xd2, uint64_t(v), 4);
    return writeTagged(dst, 0xd3, uint64_t(v), 8);
}

// Must keep the same limits as writeSigned64, because callers reserve this many bytes before
// writing. -128 gives 3 here, matching the 16-bit form chosen there.
size_t getSigned64Size(int64_t v) {
    if (v >= 0) return getUInt64Size(uint64_t(v));
    if (v >= -32) return 1;
    if (v >= -127) return 2;
    if (v >= -32767) return 3;
    if (v >= INT32_MIN) return 5;
    return 9;
}

// Integer at p: its 64 bits, whether a signed form holds a negative value, and its length.
struct IntValue {
    // Negative values are sign-extended to 64 bits, so a plain cast to int64_t restores them.
    uint64_t bits;
    bool negative;
};

// Accepts whichever integer form the sender chose, including one wider than needed: 0xcd 0x00 0x05
// reads as 5 with length 3.
size_t readInteger(const uint8_t* p, size_t available, IntValue& out) {
    if (available == 0) throwTooShort();
    const uint8_t b = p[0];
    if (b <= 0x7f) {
        out = {b, false};
        return 1;
    }
    if (b >= 0xe0) {
        // The cast through int8_t extends the sign: 0xff becomes -1, not 255.
        out = {uint64_t(int64_t(int8_t(b))), true};
        return 1;
    }
    // The payload length is settled first so that one bounds check covers all the loads below.
    size_t n;
    switch (b) {
        case 0xcc: case 0xd0: n = 1; break;
        case 0xcd: case 0xd1: n = 2; break;
        case 0xce: case 0xd2: n = 4; break;
        case 0xcf: case 0xd3: n = 8; break;
        default: throwNotInteger();
    }
    if (available < n + 1) throwTooShort();
    const uint8_t* q = p + 1;
    switch (b) {
        case 0xcc: out = {q[0], false}; break;
        case 0xcd: out = {load16(q), false}; break;
        case 0xce: out = {load32(q), false}; break;
        case 0xcf: out = {load64(q), false}; break;
        case 0xd0: out = {uint64_t(int64_t(int8_t(q[0]))), false}; break;
        case 0xd1: out = {uint64_t(int64_t(int16_t(load16(q)))), false}; break;
        case 0xd2: out = {uint64_t(int64_t(int32_t(load32(q)))), false}; break;
        default: out = {load64(q), false}; break;
    }
    // Tags from 0xd0 up are the signed forms. An unsigned 64-bit value with its top bit set (0xcf)
    // stays non-negative, which is what lets readId tell the two apart.
    if (b >= 0xd0) out.negative = int64_t(out.bits) < 0;
    return n + 1;
}

// Length of a string header at p (fixstr, 0xd9-0xdb) and the byte count it announces; 0 if p is no string.
inline size_t stringHeader(const uint8_t* p, size_t available, uint64_t& length) {
    // Reads p[0] unchecked, so the caller must have made sure that at least one byte is available.
    const uint8_t b = p[0];
    if ((b & 0xe0) == 0xa0) {
        length = b & 0x1f;
        return 1;
    }
    size_t h;
    switch (b) {
        case 0xd9: h = 2; break;
        case 0xda: h = 3; break;
        case 0xdb: h = 5; break;
        default: return 0;
    }
    // Only the header is checked here; whether the announced bytes are present is left to the
    // caller.
    if (available < h) throwTooShort();
    length = h == 2 ? p[1] : h == 3 ? load16(p + 1) : load32(p + 1);
    return h;
}

// Array or map header: fix form (fixBase | count), then tag16 and tag16 + 1 with 16- and 32-bit counts.
size_t readContainerHeader(const uint8_t* p, size_t available, uint8_t fixBase, uint8_t tag16, const char* error,
                           uint64_t& count) {
    // Arrays and maps share this layout and differ only in their tags. With fixBase 0x80 the byte
    // 0x83 is a map of 3 pairs; with 0x90, 0x93 is an array of 3 elements. `count` is the number
    // announced, and nothing behind the header is examined.
    if (available == 0) throwTooShort();
    const uint8_t b = p[0];
    if ((b & 0xf0) == fixBase) {
        count = b & 0x0f;
        return 1;
    }
    if (b == tag16) {
        if (available < 3) throwTooShort();
        count = load16(p + 1);
        return 3;
    }
    if (b == tag16 + 1) {
        if (available < 5) throwTooShort();
        count = load32(p + 1);
        return 5;
    }
    throw std::runtime_error(error);
}

struct TypeTable {
    ValueType t[256];
    constexpr TypeTable() : t() {
        for (int b = 0; b < 256; ++b) t[b] = classify(b);
    }
    // The tests depend on their order: once the integers are gone, `b <= 0x8f` can only mean 0x80
    // to 0x8f, and each later range starts where the previous one ended.
    static constexpr ValueType classify(int b) {
        if (b <= 0x7f || b >= 0xe0 || (b >= 0xcc && b <= 0xd3)) return ValueType::Int;
        if (b <= 0x8f || b == 0xde || b == 0xdf) return ValueType::Map;
        if (b <= 0x9f || b == 0xdc || b == 0xdd) return ValueType::Array;
        if (b <= 0xbf || (b >= 0xd9 && b <= 0xdb)) return ValueType::String;
        switch (b) {
            case 0xc0: return ValueType::Nil;
            case 0xc2: case 0xc3: return ValueType::Bool;
            case 0xc4: case 0xc5: case 0xc6: return ValueType::Bin;
            case 0xca: return ValueType::Float32;
            case 0xcb: return ValueType::Float64;
            case 0xc7: case 0xc8: case 0xc9: return ValueType::Ext;
            case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: return ValueType::Ext;
            default: return ValueType::Unknown;  // 0xc1
        }
    }
};
// Built at compile time, so that finding a type costs one table load.
constexpr TypeTable kTypes;

}  // namespace

// ---- Buffer

Buffer::Buffer(uint64_t n) : data(new uint8_t[n]()), size(n) {}

Buffer::Buffer(const void* bytes, uint64_t n) : data(new uint8_t[n]), size(n) {
    // With n = 0 the source may be a null pointer, as from an empty PackBuffer, and memcpy must
    // not be given one.
    if (n) std::memcpy(data, bytes, n);
}

Buffer::Buffer(const PackBuffer& pb) : Buffer(pb.data(), pb.size()) {}

// A null source gives a null copy; otherwise the copy owns its own allocation, even when the size
// is 0.
Buffer::Buffer(const Buffer& other) : Buffer() {
    if (other.data) {
        data = new uint8_t[other.size];
        size = other.size;
        if (size) std::memcpy(data, other.data, size);
    }
}

// The source is emptied, since two owners of one pointer would both delete it.
Buffer::Buffer(Buffer&& other) noexcept : data(other.data), size(other.size) {
    other.data = nullptr;
    other.size = 0;
}

Buffer& Buffer::operator=(const Buffer& other) {
    if (this != &other) {
        // The copy is made before anything is released, so if the allocation throws, this buffer
        // keeps its old contents.
        Buffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    // Without this test a self-move would delete the bytes and then keep the dangling pointer.
    if (this != &other) {
        delete[] data;
        data = other.data;
        size = other.size;
        other.data = nullptr;
        other.size = 0;
    }
    return *this;
}

Buffer::~Buffer() { delete[] data; }

// ---- Size functions and array writers

size_t getInt32Size(int32_t v) { return getSigned64Size(v); }
size_t writeInt32(uint8_t* dst, int32_t v) { return writeSigned64(dst, v); }

// The limits must match those of writeUInt64: 127 takes 1 byte, 128 takes 2, 256 takes 3 and 65536
// takes 5.
size_t getUInt64Size(uint64_t v) {
    if (v <= 0x7f) return 1;
    if (v <= 0xff) return 2;
    if (v <= 0xffff) return 3;
    if (v <= kMax32) return 5;
    return 9;
}

size_t writeUInt64(uint8_t* dst, uint64_t v) {
    if (v <= 0x7f) {
        dst[0] = uint8_t(v);
        return 1;
    }
    if (v <= 0xff) return writeTagged(dst, 0xcc, v, 1);
    if (v <= 0xffff) return writeTagged(dst, 0xcd, v, 2);
    if (v <= kMax32) return writeTagged(dst, 0xce, v, 4);
    return writeTagged(dst, 0xcf, v, 8);
}

// Header plus contents: 31 characters give 32 bytes, while 32 characters need the 0xd9 header and
// give 34.
size_t getStringSize(const std::string& s) {
    const uint64_t n = s.size();
    if (n <= 31) return 1 + n;
    if (n <= 0xff) return 2 + n;
    if (n <= 0xffff) return 3 + n;
    if (n <= kMax32) return 5 + n;
    throw std::runtime_error("string too long");
}

// `dst` needs room for getStringSize(s) bytes. "abc" becomes 0xa3 followed by its three
// characters.
size_t writeString(uint8_t* dst, const std::string& s) {
    const uint64_t n = s.size();
    size_t h;
    if (n <= 31) {
        dst[0] = uint8_t(0xa0 | n);
        h = 1;
    } else if (n <= 0xff) {
        h = writeTagged(dst, 0xd9, n, 1);
    } else if (n <= 0xffff) {
        h = writeTagged(dst, 0xda, n, 2);
    } else if (n <= kMax32) {
        h = writeTagged(dst, 0xdb, n, 4);
    } else {
        throw std::runtime_error("string too long");
    }
    if (n) std::memcpy(dst + h, s.data(), n);
    return h + n;
}

size_t getArrayHeaderSize(uint64_t count) {
    if (count <= 15) return 1;
    if (count <= 0xffff) return 3;
    if (count <= kMax32) return 5;
    throw std::runtime_error("array too large");
}

// Writes the header alone; exactly `count` encoded values must follow it, or a reader will take
// whatever comes next as elements.
size_t writeArrayHeader(uint8_t* dst, uint64_t count) {
    if (count <= 15) {
        dst[0] = uint8_t(0x90 | count);
        return 1;
    }
    if (count <= 0xffff) return writeTagged(dst, 0xdc, count, 2);
    if (count <= kMax32) return writeTagged(dst, 0xdd, count, 4);
    throw std::runtime_error("array too large");
}

size_t getMapHeaderSize(uint64_t count) {
    if (count <= 15) return 1;
    if (count <= 0xffff) return 3;
    if (count <= kMax32) return 5;
    throw std::runtime_error("map too large");
}

// `count` is the number of pairs, so twice as many values must follow, each key directly before
// its value.
size_t writeMapHeader(uint8_t* dst, uint64_t count) {
    if (count <= 15) {
        dst[0] = uint8_t(0x80 | count);
        return 1;
    }
    if (count <= 0xffff) return writeTagged(dst, 0xde, count, 2);
    if (count <= kMax32) return writeTagged(dst, 0xdf, count, 4);
    throw std::runtime_error("map too large");
}

// ---- Append writers

char* growBuffer(PackBuffer& pb, size_t n) {
    // The old size is saved first because resize may move the storage. The returned pointer
    // addresses the n new bytes and may dangle after the next growth, so it has to be used at
    // once.
    const size_t old = pb.size();
    pb.resize(old + n);
    return pb.data() + old;
}

void packInt32(PackBuffer& pb, int32_t v) { writeInt32(grow(pb, getInt32Size(v)), v); }

void packInt64(PackBuffer& pb, int64_t v) { writeSigned64(grow(pb, getSigned64Size(v)), v); }

void packUInt64(PackBuffer& pb, uint64_t v) { writeUInt64(grow(pb, getUInt64Size(v)), v); }

void packFloat32(PackBuffer& pb, float v) {
    uint32_t bits;
    // Copies the bit pattern rather than converting the number: 1.0f is 0x3f800000 and is written
    // as 0xca 0x3f 0x80 0x00 0x00.
    std::memcpy(&bits, &v, sizeof bits);
    writeTagged(grow(pb, 5), 0xca, bits, 4);
}

void packBool(PackBuffer& pb, bool v) { *grow(pb, 1) = v ? 0xc3 : 0xc2; }

// The size is computed before the buffer grows, so a string that is too long throws with `pb`
// unchanged.
void packString(PackBuffer& pb, const std::string& s) { writeString(grow(pb, getStringSize(s)), s); }

void packArrayHeader(PackBuffer& pb, uint64_t count) {
    writeArrayHeader(grow(pb, getArrayHeaderSize(count)), count);
}

void packMapHeader(PackBuffer& pb, uint64_t count) { writeMapHeader(grow(pb, getMapHeaderSize(count)), count); }

void packStringMap(PackBuffer& pb, const std::map<std::string, std::string>& m) {
    // The header comes from m.size() and the loop writes one pair per entry, which keeps the two
    // in step. Pairs come out in key order, so equal maps give equal bytes.
    packMapHeader(pb, m.size());
    for (const auto& [key, value] : m) {
        packString(pb, key);
        packString(pb, value);
    }
}

void packStringMapMap(PackBuffer& pb, const std::map<std::string, std::map<std::string, std::string>>& m) {
    packMapHeader(pb, m.size());
    for (const auto& [key, inner] : m) {
        packString(pb, key);
        packStringMap(pb, inner);
    }
}

void packIdListMap(PackBuffer& pb, const std::map<std::string, std::list<Id>>& m) {
    packMapHeader(pb, m.size());
    for (const auto& [key, ids] : m) {
        packString(pb, key);
        packArrayHeader(pb, ids.size());
        // Ids go out in the unsigned forms, which readId accepts.
        for (Id id : ids) packUInt64(pb, id.value());
    }
}

void packFields(PackBuffer& pb, int32_t i, const std::string& s1, const std::string& s2, const std::string& s3,
                const std::string& s4, const std::string& s5, bool b) {
    // Appends seven values in a row with no array header of their own; a caller that wants them as
    // one array has to write that header first.
    packInt32(pb, i);
    for (const std::string* s : {&s1, &s2, &s3, &s4, &s5}) packString(pb, *s);
    packBool(pb, b);
}

// ---- Readers

size_t readInt32(const uint8_t* p, size_t available, int32_t& out) {
    IntValue v;
    const size_t n = readInteger(p, available, v);
    out = int32_t(uint32_t(v.bits));
    return n;
}

size_t readInt64(const uint8_t* p, size_t available, int64_t& out) {
    IntValue v;
    const size_t n = readInteger(p, available, v);
    out = int64_t(v.bits);
    return n;
}

size_t readId(const uint8_t* p, size_t available, Id& out) {
    IntValue v;
    const size_t n = readInteger(p, available, v);
    // Only a signed form with a negative value is refused; a non-negative id in a signed form is
    // accepted.
    if (v.negative) throw std::runtime_error("WAMP id too big");
    out = Id(v.bits);
    return n;
}

size_t readString(const uint8_t* p, size_t available, std::string& out) {
    if (available == 0) throwTooShort();
    uint64_t length = 0;
    // Once this has returned a non-zero h, at least h bytes are known to be available, so
    // `available - h` below cannot wrap around.
    const size_t h = stringHeader(p, available, length);
    if (h == 0) throw std::runtime_error("inconsistent data while parsing string");
    // Checked before anything is allocated: a lying header cannot make us reserve memory.
    if (length > available - h) throwTooShort();
    out.assign(reinterpret_cast<const char*>(p + h), size_t(length));
    return h + size_t(length);
}

// `count` receives pairs, not elements: a result of 2 means that four values follow.
size_t readMapHeader(const uint8_t* p, size_t available, uint64_t& count) {
    return readContainerHeader(p, available, 0x80, 0xde, "inconsistent data while parsing map", count);
}

size_t readArrayHeader(const uint8_t* p, size_t available, uint64_t& count) {
    return readContainerHeader(p, available, 0x90, 0xdc, "inconsistent data while parsing array", count);
}

// ---- Measuring

ValueType getValueType(const uint8_t* p) { return kTypes.t[*p]; }

// Hands `needed` back so that the check can stand inside a larger expression.
uint64_t checkBytesSize(uint64_t needed, uint64_t available) {
    if (needed > available) throwTooShort();
    return needed;
}

uint64_t getBytesSize(const uint8_t* p, uint64_t available) {
    // Walks the value front to back. `todo` counts the elements (keys and values) still
    // to measure in the innermost open array or map and stays in a register; `pending`
    // keeps the counts of the outer ones.
    uint64_t pending[kMaxNestingDepth];
    unsigned depth = 0;
    uint64_t todo = 1;
    uint64_t pos = 0;
    for (;;) {
        if (pos >= available) throwTooShort();
        const uint8_t* q = p + pos;
        const uint64_t left = available - pos;
        const uint8_t b = *q;
        uint64_t size;    // whole value, for scalars
        uint64_t count;   // elements, for containers
        uint64_t header;  // header length, for containers
        if (b == 0xca) {
            // A run of float32 in one array, the bulk of a sensor frame, in one step.
            uint64_t end = pos + 5;
            while (todo > 1 && end < available && p[end] == 0xca) {
                end += 5;
                --todo;
            }
            size = end - pos;
            goto scalar;
        }
        if (b <= 0x7f || b >= 0xe0) {
            pos += 1;
            goto done;
        }
        if (b <= 0x8f) {
            header = 1;
            // A map holds a key and a value per pair, so 0x82 leaves four elements to measure.
            count = uint64_t(b & 0x0f) * 2;
            goto container;
        }
        if (b <= 0x9f) {
            header = 1;
            count = b & 0x0f;
            goto container;
        }
        if (b <= 0xbf) {
            size = 1 + uint64_t(b & 0x1f);
            goto scalar;
        }
        switch (b) {
            case 0xc0: case 0xc2: case 0xc3: pos += 1; goto done;
            case 0xcc: case 0xd0: size = 2; goto scalar;
            case 0xcd: case 0xd1: size = 3; goto scalar;
            case 0xca: case 0xce: case 0xd2: size = 5; goto scalar;
            case 0xcb: case 0xcf: case 0xd3: size = 9; goto scalar;
            case 0xc4: case 0xd9:
                if (left < 2) throwTooShort();
                size = 2 + uint64_t(q[1]);
                goto scalar;
            case 0xc5: case 0xda:
                if (left < 3) throwTooShort();
                size = 3 + uint64_t(load16(q + 1));
                goto scalar;
            case 0xc6: case 0xdb:
                if (left < 5) throwTooShort();
                size = 5 + uint64_t(load32(q + 1));
                goto scalar;
            case 0xdc: case 0xde:
                if (left < 3) throwTooShort();
                header = 3;
                count = load16(q + 1);
                if (b == 0xde) count *= 2;
                goto container;
            case 0xdd: case 0xdf:
                if (left < 5) throwTooShort();
                header = 5;
                count = load32(q + 1);
                // The count is 64 bits wide, so doubling even the largest 32-bit count cannot
                // overflow.
                if (b == 0xdf) count *= 2;
                goto container;
            case 0xc1: throw std::runtime_error("cannot find size of unknown type");
            default: throw std::runtime_error("getsize of ext type no implemented");
        }
    scalar:
        // Compares with the bytes left instead of adding to pos first, so pos never passes
        // `available`.
        if (size > left) throwTooShort();
        pos += size;
        goto done;
    container:
        // Tested before the push, as `pending` has just kMaxNestingDepth slots. An empty container
        // at that depth is refused too, although it would not need one.
        if (depth >= kMaxNestingDepth) throw std::runtime_error("nesting too deep");
        pos += header;
        if (count > 0) {
            // The outer count still includes this container; it is taken off at `done` when the
            // container's last element is finished. An empty container skips the push and is
            // finished at once.
            pending[depth++] = todo;
            todo = count;
            continue;
        }
    done:
        // A finished container counts as one element of the level around it.
        while (--todo == 0) {
            // With no outer level left, the value that began at p is complete and pos is its
            // length.
            if (depth == 0) return pos;
            todo = pending[--depth];
        }
    }
}

}  // namespace wamp
}  // namespace vyr
