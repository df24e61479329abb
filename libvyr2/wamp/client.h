#pragma once

// One client connection's protocol objects: dispatcher, session and the four roles.

#include <string>

#include "callee.h"
#include "caller.h"
#include "client_session.h"
#include "peer.h"
#include "publisher.h"
#include "subscriber.h"
#include "transport/network_peer.h"

namespace vyr {
namespace wamp {

class Client {
public:
    // `transport` stays owned by the caller and must outlive the client.
    Client(const std::string& name, vyr::transport::NetworkPeer* transport);
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool service();
    bool dispatchReceived();

    vyr::transport::NetworkPeer* transport;
    Peer peer;
    ClientSession session;
    Caller caller;
    Callee callee;
    Publisher publisher;
    Subscriber subscriber;
};

}  // namespace wamp
}  // namespace vyr
