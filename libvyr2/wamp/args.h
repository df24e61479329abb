/*
 * Decodes MessagePack arrays into typed C++ values. A reader walks forward through a byte range it
 * doesn't own, and each read moves its position past the value just decoded, so the order of calls
 * must follow the order in the array. The element count is compared with the target before the
 * first field is read.
 */
#pragma once

// Typed reading of received positional arguments and of records sent as arrays.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

#include "message.h"
#include "msgpack.h"

namespace vyr {
namespace wamp {

// Keeps only the pointer, so the bytes must outlive the reader.
class ValueReader {
public:
    // `available` bytes may be read from `data`.
    ValueReader(const uint8_t* data, uint64_t available) : data_(data), available_(available) {}

    uint64_t position() const { return position_; }

    uint64_t readArrayHeader();
    void read(Id& out);
    void read(int64_t& out);
    void read(int32_t& out);
    void read(std::string& out);
    void read(bool& out);

    // A tuple of two needs an array of exactly 2; a header of 3 throws before the tuple is
    // touched. If a later element fails to decode, the earlier ones are already overwritten.
    template <typename... T>
    void readTuple(std::tuple<T...>& tuple) {
        uint64_t count = readArrayHeader();
        if (count != sizeof...(T))
            throw std::runtime_error("reading tuple : wrong number of fields. " + std::to_string(count) +
                                     " fields in message, " + std::to_string(sizeof...(T)) + " in tuple");
        std::apply([this](auto&... e) { (this->read(e), ...); }, tuple);
    }

    // A record with `fields()` returning a tuple of references to its fields.
    template <typename R>
    void readStruct(R& record) {
        // The tuple holds references, so reading into this local fills the record itself; the
        // order in fields() is the order on the wire.
        auto fields = record.fields();
        constexpr size_t n = std::tuple_size<decltype(fields)>::value;
        uint64_t count = readArrayHeader();
        if (count != n)
            throw std::runtime_error("reading struct : wrong number of fields. " + std::to_string(count) +
                                     " fields in message, " + std::to_string(n) + " in struct");
        std::apply([this](auto&... e) { (this->read(e), ...); }, fields);
    }

private:
    const uint8_t* cursor();
    // Unsigned, so position_ must never pass available_, or the difference would wrap to a huge
    // length.
    uint64_t remaining() const { return available_ - position_; }

    const uint8_t* data_;
    uint64_t available_;
    uint64_t position_ = 0;
};

struct IncomingMessage {
    template <typename... T>
    static void fillArgsNS(const Message& message, std::tuple<T...>& out) {
        if (message.argsCount != sizeof...(T))
            throw std::runtime_error("IncomingMessage::fillArgsNS : wrong number of arguments. " +
                                     std::to_string(message.argsCount) + " in message, " +
                                     std::to_string(sizeof...(T)) + " in tuple");
        // No Arguments array was received: nothing to read into an empty tuple.
        if (message.argsStart == nullptr) return;
        try {
            // The bound runs to the end of the message: with rawSize 40 and argsOffset 30, 10
            // bytes may be read.
            ValueReader reader(message.argsStart, message.rawSize - message.argsOffset);
            reader.readTuple(out);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("IncomingMessage::fillArgsNS : error during argument parsing '") +
                                     e.what() + "'");
        }
    }
};

}  // namespace wamp
}  // namespace vyr
