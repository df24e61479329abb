#pragma once

// Transport interface: whole binary messages over opaque connections.

#include <cstddef>
#include <cstdint>
#include <functional>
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
    virtual bool service() = 0;
    virtual bool dispatchReceived() = 0;
    virtual int getState() = 0;
};

}  // namespace transport
}  // namespace vyr
