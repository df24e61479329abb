/*
 * Makes a callable that captures its settings by value and creates, configures and starts a new
 * WebSocket peer per call.
 */
#include "transport/factory.h"

#include <memory>

#include <spdlog/spdlog.h>

#include "transport/ws_peer.h"

namespace vyr {
namespace transport {

PeerFactory get_ws_factory(const std::string& loggerName, bool strictSsl, const std::string& proxy) {
    return [loggerName, strictSsl, proxy](peer_build_mode mode, const std::string& url) -> NetworkPeer* {
        // Owned here until release(), so a throw from connect() or bind() frees the peer.
        auto peer = std::make_unique<WsPeer>();
        if (auto named = spdlog::get(loggerName)) peer->logger = named;
        if (mode != server_mode) {
            peer->proxyAddress = proxy;
            peer->strictSsl = strictSsl;
            peer->connect(url);
        } else {
            peer->bind(url);
        }
        return peer.release();
    };
}

}  // namespace transport
}  // namespace vyr
