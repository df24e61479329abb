#pragma once

// A transport that records what the router sends and lets a test play the clients.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "transport/network_peer.h"
#include "wamp/message.h"
#include "wamp/msgpack.h"

namespace vyr {
namespace test {

class FakeTransport : public transport::NetworkPeer {
public:
    struct Sent {
        void* connection;
        std::vector<uint8_t> bytes;
        const void* shared = nullptr;  // the message given to sendShared, which others may share
    };
    std::vector<Sent> sent;

    std::string bind(const std::string& endpoint) override { return endpoint; }
    void connect(const std::string&) override {}
    size_t sendTo(void* connection, const uint8_t* data, size_t length) override {
        sent.push_back({connection, std::vector<uint8_t>(data, data + length)});
        return length;
    }
    size_t sendShared(void* connection, const std::shared_ptr<transport::SendBuffer>& message) override {
        sent.push_back({connection, std::vector<uint8_t>(message->payload(), message->payload() + message->size()),
                        message.get()});
        return message->size();
    }
    size_t send(const uint8_t*, size_t) override { return 0; }
    bool service() override { return false; }
    bool dispatchReceived() override { return false; }
    int getState() override { return transport::idle; }
};

// A pre-encoded MessagePack value inside a hand-built message.
struct Raw {
    std::vector<uint8_t> bytes;
};

inline const Raw kEmptyMap{{0x80}};

inline void put(wamp::PackBuffer& pb, int v) { wamp::packInt64(pb, v); }
inline void put(wamp::PackBuffer& pb, wamp::Id v) { wamp::packUInt64(pb, v.value()); }
inline void put(wamp::PackBuffer& pb, const char* s) { wamp::packString(pb, s); }
inline void put(wamp::PackBuffer& pb, const std::string& s) { wamp::packString(pb, s); }
inline void put(wamp::PackBuffer& pb, const Raw& r) { pb.insert(pb.end(), r.bytes.begin(), r.bytes.end()); }

// One message as a MessagePack array of the given elements, as a client would send it.
template <typename... T>
std::vector<uint8_t> wire(const T&... elements) {
    wamp::PackBuffer pb;
    wamp::packArrayHeader(pb, sizeof...(T));
    (put(pb, elements), ...);
    return std::vector<uint8_t>(pb.begin(), pb.end());
}

// A map of one string key to one encoded value.
inline Raw dict(const std::string& key, const Raw& value) {
    wamp::PackBuffer pb;
    wamp::packMapHeader(pb, 1);
    wamp::packString(pb, key);
    put(pb, value);
    return Raw{std::vector<uint8_t>(pb.begin(), pb.end())};
}

// An array of encoded values.
inline Raw array(const std::vector<Raw>& values) {
    wamp::PackBuffer pb;
    wamp::packArrayHeader(pb, values.size());
    for (const auto& v : values) put(pb, v);
    return Raw{std::vector<uint8_t>(pb.begin(), pb.end())};
}

// The MessagePack bytes as text, through an independent decoder: {"a":[1,2]}.
inline std::string text(const uint8_t* data, size_t size) {
    msgpack::object_handle handle = msgpack::unpack(reinterpret_cast<const char*>(data), size);
    std::ostringstream out;
    out << handle.get();
    return out.str();
}
inline std::string text(const std::vector<uint8_t>& bytes) { return text(bytes.data(), bytes.size()); }

// The encoded bytes of positional argument i of a parsed message.
inline std::vector<uint8_t> argBytes(const wamp::Message& m, size_t i) {
    const uint8_t* p = m.argsStart + m.argOffsets.at(i);
    return std::vector<uint8_t>(p, p + m.argSizes.at(i));
}

// The positional arguments as text: [1,"a"]; "" when the message has none.
inline std::string argsText(const wamp::Message& m) {
    if (m.argsCount == 0) return "";
    std::string out = "[";
    for (size_t i = 0; i < m.argsCount; ++i) {
        if (i) out += ",";
        out += text(argBytes(m, i));
    }
    return out + "]";
}

}  // namespace test
}  // namespace vyr
