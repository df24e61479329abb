#pragma once

// Typed values of the client roles: writers and readers, RPC<T> and RpcResult<T>.
//
// A value type takes part through a writer `pack(PackBuffer&, const T&)` (found by
// argument-dependent lookup for records and frames) and, where it is read, through
// `ValueReader::read` or a `fields()` member for records sent as arrays.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.h"
#include "attributes.h"
#include "id.h"
#include "message.h"
#include "msgpack.h"

namespace vyr {
namespace wamp {

inline void pack(PackBuffer& pb, int64_t v) { packInt64(pb, v); }
inline void pack(PackBuffer& pb, int32_t v) { packInt32(pb, v); }
inline void pack(PackBuffer& pb, Id v) { packUInt64(pb, v.value()); }
inline void pack(PackBuffer& pb, bool v) { packBool(pb, v); }
inline void pack(PackBuffer& pb, const std::string& v) { packString(pb, v); }
// Text literals are strings (not the bool that a pointer would otherwise convert to).
inline void pack(PackBuffer& pb, const char* v) { packString(pb, v); }

// Appends `value`, packed by its writer, as one positional argument; returns the bytes packed.
// The message's pack buffer is reused.
template <typename T>
uint64_t addPackedArgument(Message& message, const T& value) {
    message.packBuffer.clear();
    pack(message.packBuffer, value);
    return message.addEncodedArgument(message.packBuffer.data(), message.packBuffer.size());
}

namespace detail {

template <typename T, typename = void>
struct HasFields : std::false_type {};
template <typename T>
struct HasFields<T, std::void_t<decltype(std::declval<T&>().fields())>> : std::true_type {};

// One encoded value of type T.
template <typename T>
Buffer packToBuffer(const T& value) {
    PackBuffer pb;
    pack(pb, value);
    return Buffer(pb);
}

template <typename T>
void readValue(ValueReader& reader, T& out) {
    if constexpr (HasFields<T>::value)
        reader.readStruct(out);
    else
        reader.read(out);
}

// The single positional argument of a received message as a T, with the texts of fillArgsNS.
template <typename T>
T readSingleArgument(const Message& message) {
    T value{};
    if constexpr (HasFields<T>::value) {
        if (message.argsCount != 1)
            throw std::runtime_error("IncomingMessage::fillArgsNS : wrong number of arguments. " +
                                     std::to_string(message.argsCount) + " in message, 1 in tuple");
        try {
            ValueReader reader(message.argsStart + message.argOffsets[0], message.argSizes[0]);
            reader.readStruct(value);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("IncomingMessage::fillArgsNS : error during argument parsing '") +
                                     e.what() + "'");
        }
    } else {
        std::tuple<T> tuple{value};
        IncomingMessage::fillArgsNS(message, tuple);
        value = std::get<0>(tuple);
    }
    return value;
}

}  // namespace detail

template <typename T>
struct RpcResult {
    T value{};
    std::string error;
    bool isError = false;

    // Reads a RESULT (its first positional argument as T) or an ERROR (its text).
    explicit RpcResult(const Message& reply) {
        if (reply.type == ERROR) {
            error = reply.errorText();
            isError = true;
            return;
        }
        if (reply.argsCount == 0 || reply.argsStart == nullptr || reply.argOffsets.empty()) {
            error = "RpcResult : reply without result";
            isError = true;
            return;
        }
        ValueReader reader(reply.argsStart + reply.argOffsets[0], reply.argSizes[0]);
        detail::readValue(reader, value);
    }

    const T& getValue() const {
        if (isError)
            throw std::runtime_error(error);
        return value;
    }
};

template <typename T>
struct RPC {
    std::string procedure;
    std::vector<Buffer> args;
    MessageAttributes argsKw;
    PackBuffer packBuffer;
    std::function<void(const RpcResult<T>&)> onResult;

    explicit RPC(const std::string& uri) : procedure(uri) { initHandlers(); }

private:
    void initHandlers() {
        onResult = [](const RpcResult<T>&) { throw std::runtime_error("RPC onResult callback has not been set"); };
    }
};

}  // namespace wamp
}  // namespace vyr
