#pragma once

// Transport interface: whole binary messages over opaque connections.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vyr {
namespace transport {

// Client state of a transport.
enum peer_state : int {
    idle = 0,
    connecting = 1,
    connected = 2,
    connection_error = 3,
    closed_by_server = 4,
};

// One outgoing message, serialised once, that the send queues of several connections
// may share: head room in which a transport writes its frame header, then the payload.
// Once handed to a transport its payload does not change.
class SendBuffer {
public:
    static constexpr size_t headRoom = 16;

    explicit SendBuffer(size_t payloadSize) : bytes(new uint8_t[headRoom + payloadSize]), length(payloadSize) {}
    SendBuffer(const SendBuffer&) = delete;
    SendBuffer& operator=(const SendBuffer&) = delete;

    uint8_t* payload() { return bytes.get() + headRoom; }
    const uint8_t* payload() const { return bytes.get() + headRoom; }
    size_t size() const { return length; }

private:
    std::unique_ptr<uint8_t[]> bytes;
    size_t length;
};

class NetworkPeer {
public:
    std::function<void(void* connection, const uint8_t* data, size_t length)> onRecv;
    std::function<void(void* connection)> onDisconnect;
    std::function<void(void* connection)> onConnect;

    virtual ~NetworkPeer() = default;
    virtual std::string bind(const std::string& endpoint) = 0;
    virtual void connect(const std::string& uri) = 0;
    virtual size_t sendTo(void* connection, const uint8_t* data, size_t length) = 0;
    virtual size_t send(const uint8_t* data, size_t length) = 0;
    // Queues a message that other connections may be sent too, without copying it where
    // the transport can; the same result as sendTo. By default it is copied.
    virtual size_t sendShared(void* connection, const std::shared_ptr<SendBuffer>& message) {
        return sendTo(connection, message->payload(), message->size());
    }
    virtual bool service() = 0;
    virtual bool dispatchReceived() = 0;
    virtual int getState() = 0;
    // Whether queued messages still wait to be written (or, where the transport can tell,
    // to reach the peer).
    virtual bool pendingWrites() const { return false; }
    // Client side, once nothing waits to be written: ends our side of the connection while
    // the server's side is still read, so that what the server sends meanwhile (a ping) does
    // not wait unread when the connection is closed, which would reset it.
    virtual void endWrites() {}
};

}  // namespace transport
}  // namespace vyr
