#pragma once

// The MessagePack subset that the system reads and writes.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "id.h"

namespace vyr {
namespace wamp {

using PackBuffer = std::vector<char>;

// Owned byte array holding one encoded value or one whole message; copies are deep.
struct Buffer {
    uint8_t* data = nullptr;
    uint64_t size = 0;

    Buffer() = default;
    explicit Buffer(uint64_t n);                    // n zero bytes
    Buffer(const void* bytes, uint64_t n);          // copy of n bytes
    explicit Buffer(const PackBuffer& pb);          // copy of a PackBuffer
    Buffer(const Buffer& other);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(const Buffer& other);
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer();
};

enum class ValueType : int {
    Unknown = 0,
    Nil = 1,
    Bool = 2,
    Int = 3,
    Float32 = 4,
    Float64 = 5,
    String = 6,
    Ext = 7,
    Bin = 8,
    Array = 9,
    Map = 10,
};

// Deepest nesting of arrays and maps that a reader accepts ("nesting too deep" beyond).
constexpr unsigned kMaxNestingDepth = 512;

// Append writers.
char* growBuffer(PackBuffer& pb, size_t n);
void packInt32(PackBuffer& pb, int32_t v);
void packInt64(PackBuffer& pb, int64_t v);
void packUInt64(PackBuffer& pb, uint64_t v);
void packFloat32(PackBuffer& pb, float v);
void packBool(PackBuffer& pb, bool v);
void packString(PackBuffer& pb, const std::string& s);
void packArrayHeader(PackBuffer& pb, uint64_t count);
void packMapHeader(PackBuffer& pb, uint64_t count);
void packStringMap(PackBuffer& pb, const std::map<std::string, std::string>& m);
void packStringMapMap(PackBuffer& pb, const std::map<std::string, std::map<std::string, std::string>>& m);
void packIdListMap(PackBuffer& pb, const std::map<std::string, std::list<Id>>& m);
void packFields(PackBuffer& pb, int32_t i, const std::string& s1, const std::string& s2,
                const std::string& s3, const std::string& s4, const std::string& s5, bool b);

// Size functions and array writers; each writer returns the bytes written.
size_t getInt32Size(int32_t v);
size_t writeInt32(uint8_t* dst, int32_t v);
size_t getUInt64Size(uint64_t v);
size_t writeUInt64(uint8_t* dst, uint64_t v);
size_t getStringSize(const std::string& s);
size_t writeString(uint8_t* dst, const std::string& s);
size_t getArrayHeaderSize(uint64_t count);
size_t writeArrayHeader(uint8_t* dst, uint64_t count);
size_t getMapHeaderSize(uint64_t count);
size_t writeMapHeader(uint8_t* dst, uint64_t count);

// Readers: decode the value at p, which must lie inside `available` bytes,
// store it and return the bytes it occupies.
size_t readInt32(const uint8_t* p, size_t available, int32_t& out);
size_t readInt64(const uint8_t* p, size_t available, int64_t& out);
size_t readId(const uint8_t* p, size_t available, Id& out);
size_t readString(const uint8_t* p, size_t available, std::string& out);
size_t readMapHeader(const uint8_t* p, size_t available, uint64_t& count);
// Array header (0x90-0x9f, 0xdc, 0xdd); else "inconsistent data while parsing array".
size_t readArrayHeader(const uint8_t* p, size_t available, uint64_t& count);

ValueType getValueType(const uint8_t* p);
uint64_t getBytesSize(const uint8_t* p, uint64_t available);
uint64_t checkBytesSize(uint64_t needed, uint64_t available);

}  // namespace wamp
}  // namespace vyr
