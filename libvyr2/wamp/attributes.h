#pragma once

// WAMP dictionaries: outgoing (pre-encoded values) and received (slices of the message bytes).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "msgpack.h"

namespace vyr {
namespace wamp {

class MessageAttributes {
public:
    std::map<std::string, Buffer> entries;
    PackBuffer packBuffer;

    size_t set(const std::string& key, const std::string& value);
    size_t set(const std::string& key, const std::vector<std::string>& values);
    // Stores a copy of one already encoded value.
    void setEncoded(const std::string& key, const void* bytes, size_t size);

    uint64_t getPackedSize() const;
};

size_t writeAttributes(uint8_t* dst, const MessageAttributes& attributes);
void packAttributes(PackBuffer& pb, const MessageAttributes& attributes);

struct ValueSlice {
    uint64_t offset = 0;
    uint64_t size = 0;
};

class MessageAttributesView {
public:
    const uint8_t* data = nullptr;
    std::map<std::string, ValueSlice> entries;

    // Indexes the map at p; `available` counts the bytes from p to the end of the message.
    uint64_t parse(const uint8_t* p, uint64_t available);

    std::optional<ValueSlice> find(const std::string& key) const;
    // Pointer to the encoded value of a slice.
    const uint8_t* at(const ValueSlice& slice) const { return data + slice.offset; }
};

}  // namespace wamp
}  // namespace vyr
