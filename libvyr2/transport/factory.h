#pragma once

// The peer factory: builds a WebSocket transport bound as a server or
// connecting as a client.

#include <functional>
#include <string>

#include "transport/network_peer.h"

namespace vyr {
namespace transport {

enum peer_build_mode : int {
    server_mode = 0,
    client_mode = 1,
};

// Returns a new transport owned by the caller.
using PeerFactory = std::function<NetworkPeer*(peer_build_mode mode, const std::string& url)>;

PeerFactory get_ws_factory(const std::string& loggerName, bool strictSsl, const std::string& proxy);

}  // namespace transport
}  // namespace vyr
