/*
 * Connects one transport to a peer with the server session, broker and dealer on top of it.
 * Received bytes go from the transport into the peer and on to its handlers; replies return
 * through the two send callbacks. A lost connection is taken out of the broker and dealer first
 * and then out of the session table, whose end listener runs the leave callback and publishes the
 * leave event.
 */
#include "router.h"

#include <exception>

namespace vyr {
namespace wamp {

Router::Router(const std::string& name, transport::NetworkPeer* transport, bool checkRealm)
    : transport(transport), peer(name), serverSession(&peer, checkRealm), broker(&serverSession),
      dealer(&serverSession) {
    peer.registerErrorDispatcher();
    peer.transportSendTo = [transport](void* connection, const uint8_t* data, size_t length) {
        transport->sendTo(connection, data, length);
    };
    peer.transportSendShared = [transport](void* connection, const std::shared_ptr<transport::SendBuffer>& message) {
        transport->sendShared(connection, message);
    };
    transport->onRecv = [this](void* connection, const uint8_t* data, size_t length) {
        peer.onRecv(connection, data, length);
    };
    transport->onDisconnect = [this](void* connection) { onSessionLeave(connection); };
    serverSession.joinListeners.push_back([this](void* connection, Id session) { onSessionJoin(connection, session); });
    serverSession.sessionEndListeners.push_back(
        [this](void*, const ClientInfo& ended) { onSessionEnd(ended.realm, ended.session); });
    dealer.broker = &broker;
}

// The transport's callbacks capture this, so they are cleared before the members go. The transport
// must therefore still exist here.
Router::~Router() {
    peer.transportSendTo = nullptr;
    peer.transportSendShared = nullptr;
    transport->onRecv = nullptr;
    transport->onDisconnect = nullptr;
}

void Router::addRealm(const std::string& realm) {
    serverSession.addRealm(realm);
    registerMetaApi(realm);
}

bool Router::dispatchReceived() { return transport->dispatchReceived(); }

bool Router::service() { return transport->service(); }

void Router::onSessionJoin(void* connection, Id session) {
    if (joinCallback) joinCallback(session);
    // getRealm needs the client record, which onHello stores before it calls the join listeners.
    broker.publish(serverSession.getRealm(connection), "wamp.session.on_join", false, session);
}

void Router::onSessionLeave(void* connection) {
    peer.forgetConnection(connection);
    // Runs inside the transport's service or dispatch pass: nothing may escape into it.
    try {
        broker.removeSession(connection);
        dealer.removeSession(connection);
    } catch (const std::exception& e) {
        if (peer.logger) peer.logger->error("[{}] {}", peer.name, e.what());
    }
    // A try of its own, so that a failure in the broker or dealer does not keep the client in the
    // session table.
    try {
        // A joined session ends here (onSessionEnd).
        serverSession.removeClient(connection);
    } catch (const std::exception& e) {
        if (peer.logger) peer.logger->error("[{}] {}", peer.name, e.what());
    }
}

void Router::onSessionEnd(const std::string& realm, Id session) {
    try {
        if (leaveCallback) leaveCallback(session);
    } catch (const std::exception& e) {
        if (peer.logger) peer.logger->error("[{}] {}", peer.name, e.what());
    }
    // The realm comes as an argument because the record is already erased and getRealm would
    // throw.
    broker.publish(realm, "wamp.session.on_leave", false, session);
}

}  // namespace wamp
}  // namespace vyr
