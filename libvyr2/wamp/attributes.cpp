/*
 * Holds dictionaries in encoded form on both sides. Outgoing values are encoded when they are set,
 * so writing the map is a matter of headers, keys and byte copies; a received map is only indexed,
 * and its values stay undecoded in the message.
 */
#include "attributes.h"

#include <cstring>
#include <stdexcept>

namespace vyr {
namespace wamp {

size_t MessageAttributes::set(const std::string& key, const std::string& value) {
    // Scratch shared by both overloads: without the clear, the previous value's bytes would
    // precede this one.
    packBuffer.clear();
    packString(packBuffer, value);
    entries.insert_or_assign(key, Buffer(packBuffer));
    return packBuffer.size();
}

size_t MessageAttributes::set(const std::string& key, const std::vector<std::string>& values) {
    packBuffer.clear();
    packArrayHeader(packBuffer, values.size());
    for (const std::string& value : values) packString(packBuffer, value);
    entries.insert_or_assign(key, Buffer(packBuffer));
    return packBuffer.size();
}

void MessageAttributes::setEncoded(const std::string& key, const void* bytes, size_t size) {
    entries.insert_or_assign(key, Buffer(bytes, size));
}

// Must agree to the byte with writeAttributes, because packAttributes reserves exactly this much
// before writing. One entry "a" with the value "b" takes 1 + 2 + 2 = 5 bytes.
uint64_t MessageAttributes::getPackedSize() const {
    uint64_t size = getMapHeaderSize(entries.size());
    for (const auto& [key, value] : entries) size += getStringSize(key) + value.size;
    return size;
}

size_t writeAttributes(uint8_t* dst, const MessageAttributes& attributes) {
    uint8_t* p = dst;
    p += writeMapHeader(p, attributes.entries.size());
    for (const auto& [key, value] : attributes.entries) {
        p += writeString(p, key);
        if (value.size) std::memcpy(p, value.data, value.size);
        p += value.size;
    }
    return size_t(p - dst);
}

void packAttributes(PackBuffer& pb, const MessageAttributes& attributes) {
    const uint64_t size = attributes.getPackedSize();
    writeAttributes(reinterpret_cast<uint8_t*>(growBuffer(pb, size)), attributes);
}

// Offsets count from p, whose bytes must outlive the view. For {"a": true} the header takes 1 byte
// and the key 2, so the slice is offset 3, size 1, and 4 is returned. A repeated key keeps its
// last value.
uint64_t MessageAttributesView::parse(const uint8_t* p, uint64_t available) {
    entries.clear();
    data = p;
    uint64_t count = 0;
    uint64_t pos = readMapHeader(p, available, count);
    std::string key;
    for (uint64_t i = 0; i < count; ++i) {
        pos += readString(p + pos, available - pos, key);
        const uint64_t size = getBytesSize(p + pos, available - pos);
        entries.insert_or_assign(key, ValueSlice{pos, size});
        pos += size;
    }
    return pos;
}

std::optional<ValueSlice> MessageAttributesView::find(const std::string& key) const {
    const auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

}  // namespace wamp
}  // namespace vyr
