/*
 * Runs a real Client without a socket or a second thread. What the client sends is queued in the
 * fake transport, where a test takes it out oldest first and parsed; what the test feeds in goes
 * straight through the receive callback, so its effects are visible when the call returns. Log
 * output is redirected into a string for checking, and small packing helpers build messages the
 * library would not produce. Tests that need a session call joinClient first, which also uses up
 * the HELLO and empties the log.
 */
#pragma once

// A Client over a fake transport: the test reads what the client sent and feeds it messages.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "transport/network_peer.h"
#include "wamp/client.h"
#include "wamp/message.h"
#include "wamp/msgpack.h"
#include "wamp/peer.h"

namespace vyr::test {

using Bytes = std::vector<uint8_t>;

class FakeTransport : public transport::NetworkPeer {
public:
    std::deque<Bytes> sent;

    std::string bind(const std::string&) override { return {}; }
    void connect(const std::string&) override {}
    size_t sendTo(void*, const uint8_t* data, size_t length) override { return send(data, length); }
    size_t send(const uint8_t* data, size_t length) override {
        // The bytes are copied, so a queued message does not depend on the sender's buffer.
        sent.emplace_back(data, data + length);
        return length;
    }
    bool service() override { return true; }
    bool dispatchReceived() override { return true; }
    // Reporting a connection from the start lets the client send without a connect step.
    int getState() override { return transport::connected; }

    // Hands bytes to the receive callback, as the transport's delivery does.
    void receive(const Bytes& bytes) {
        // The callback is empty before a client is attached and after it is destroyed; bytes are
        // then dropped.
        if (onRecv)
            onRecv(this, bytes.data(), bytes.size());
    }
    void receive(const wamp::Message& message) {
        // Going through the wire form makes the client parse the message as it would one from a
        // router.
        wamp::Buffer b = message.serialize();
        receive(Bytes(b.data, b.data + b.size));
    }

    // Oldest unread sent message, parsed.
    wamp::Message take() {
        EXPECT_FALSE(sent.empty()) << "nothing was sent";
        // EXPECT does not stop the test, so an empty queue needs its own return: calling front on
        // it would be undefined.
        if (sent.empty())
            return wamp::Message(0);
        Bytes b = std::move(sent.front());
        sent.pop_front();
        return wamp::Message::parse(b.data(), b.size());
    }
};

// Loggers (by default "wamp_log") writing into one string, at trace level.
class LogCapture {
public:
    // Loggers are shared through spdlog's registry. An existing one is reused and its sinks are
    // replaced, so a newer capture of the same name takes the output away from an older one.
    explicit LogCapture(const std::vector<std::string>& names = {wamp::logger_name()})
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        for (auto& name : names) {
            auto logger = spdlog::get(name);
            if (!logger) {
                logger = std::make_shared<spdlog::logger>(name);
                spdlog::register_logger(logger);
            }
            logger->sinks().clear();
            logger->sinks().push_back(sink_);
            // Name, level and text without a time, as in "wamp_log info ...", so lines can be
            // compared between runs.
            logger->set_pattern("%n %l %v");
            logger->set_level(spdlog::level::trace);
            loggers_.push_back(logger);
        }
    }
    ~LogCapture() {
        // The loggers outlive this object in the registry, and their sink writes to stream_, so it
        // has to be detached before the stream is destroyed.
        for (auto& logger : loggers_) logger->sinks().clear();
    }

    std::string text() {
        sink_->flush();
        return stream_.str();
    }
    void clear() { stream_.str(""); }
    bool contains(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    // Must stay above sink_, which is constructed with a reference to it.
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

inline std::string toHexBytes(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        // High half first, then low: the bytes 0x0a and 0xff give "0a ff", and no bytes give an
        // empty string.
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}
inline std::string toHex(const Bytes& b) { return toHexBytes(b.data(), b.size()); }
inline std::string toHex(const wamp::PackBuffer& pb) {
    return toHexBytes(reinterpret_cast<const uint8_t*>(pb.data()), pb.size());
}

// Raw bytes of a message array, for types the library never builds and for broken input.
inline Bytes packed(const wamp::PackBuffer& pb) {
    return Bytes(reinterpret_cast<const uint8_t*>(pb.data()), reinterpret_cast<const uint8_t*>(pb.data()) + pb.size());
}

// Builds [CHALLENGE, method, {extra}] by hand. The values come already encoded and are inserted
// unchanged, so a test can put an integer where the protocol wants a string.
inline Bytes challenge(const std::string& method, const std::vector<std::pair<std::string, wamp::PackBuffer>>& extra) {
    wamp::PackBuffer pb;
    wamp::packArrayHeader(pb, 3);
    wamp::packInt32(pb, wamp::CHALLENGE);
    wamp::packString(pb, method);
    wamp::packMapHeader(pb, extra.size());
    for (auto& [key, value] : extra) {
        wamp::packString(pb, key);
        pb.insert(pb.end(), value.begin(), value.end());
    }
    return packed(pb);
}

inline wamp::PackBuffer str(const std::string& s) {
    wamp::PackBuffer pb;
    wamp::packString(pb, s);
    return pb;
}

inline wamp::PackBuffer i64(int64_t v) {
    wamp::PackBuffer pb;
    wamp::packInt64(pb, v);
    return pb;
}

// Adds one encoded argument to a built message.
inline wamp::Message withArg(wamp::Message m, const wamp::PackBuffer& arg) {
    // The message was taken by value, so the caller's own copy stays without the argument.
    m.addEncodedArgument(arg.data(), arg.size());
    return m;
}

// A client that has sent HELLO and taken WELCOME with session id 77.
struct ClientFixture : ::testing::Test {
    // The order matters: the log exists before the client and catches what its constructor writes,
    // and the transport outlives the client that points to it.
    LogCapture log;
    FakeTransport transport;
    std::unique_ptr<wamp::Client> client = std::make_unique<wamp::Client>("tc", &transport);

    void joinClient() {
        client->session.join("realm1", "", {}, nullptr, nullptr);
        // Discards the HELLO, so the next take returns the test's own first message.
        transport.take();
        transport.receive(wamp::Message::makeWelcome(77));
        // A failed ASSERT leaves this helper but not the calling test.
        ASSERT_EQ(client->session.state, wamp::ClientSession::joined);
        log.clear();
    }
};

}  // namespace vyr::test
