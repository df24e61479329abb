#pragma once

// WAMP router: realms for the clients of one listening transport.

#include <functional>
#include <string>

#include "broker.h"
#include "dealer.h"
#include "id.h"
#include "peer.h"
#include "server_session.h"
#include "transport/network_peer.h"

namespace vyr {
namespace wamp {

class Router {
public:
    Router(const std::string& name, transport::NetworkPeer* transport, bool checkRealm);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    transport::NetworkPeer* transport;
    Peer peer;
    ServerSession serverSession;
    std::function<void(Id session)> leaveCallback;
    std::function<void(Id session)> joinCallback;
    Broker broker;
    Dealer dealer;

    // Accepts the realm and registers its meta procedures.
    void addRealm(const std::string& realm);
    bool dispatchReceived();
    bool service();

    void onSessionJoin(void* connection, Id session);
    void onSessionLeave(void* connection);
    // Every end of a joined session: the leave callback and "wamp.session.on_leave", once.
    void onSessionEnd(const std::string& realm, Id session);

    // The meta procedures of one realm (a second call for a realm throws).
    void registerMetaApi(const std::string& realm);
};

}  // namespace wamp
}  // namespace vyr
