#include "client.h"

namespace vyr {
namespace wamp {

Client::Client(const std::string& name, vyr::transport::NetworkPeer* t)
    : transport(t),
      peer(name),
      session(&peer),
      caller(&session),
      callee(&session),
      publisher(&session),
      subscriber(&session) {
    peer.registerErrorDispatcher();
    peer.transportSend = [t](const uint8_t* data, size_t length) { t->send(data, length); };
    transport->onRecv = [this](void* connection, const uint8_t* data, size_t length) {
        peer.onRecv(connection, data, length);
    };
}

Client::~Client() {
    transport->onRecv = nullptr;
    peer.transportSend = nullptr;
}

bool Client::service() { return transport->service(); }

bool Client::dispatchReceived() { return transport->dispatchReceived(); }

}  // namespace wamp
}  // namespace vyr
