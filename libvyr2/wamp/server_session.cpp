/*
 * Answers HELLO, GOODBYE and ABORT for the router and keeps the table from connection to realm and
 * session id, with at most one session for a connection. A session starts in onHello after the
 * realm check. However it ends, endSession erases the record, then calls the leave listeners and
 * after them the session-end listeners. A GOODBYE or ABORT from a connection without a session
 * throws, which Peer::onRecv turns into a logged drop.
 */
#include "server_session.h"

#include <stdexcept>

namespace vyr {
namespace wamp {

ServerSession::ServerSession(Peer* peer, bool checkRealm) : peer(peer), checkRealm(checkRealm) {
    peer->registerHandler(HELLO, [this](void* c, const Message& m) { onHello(c, m); });
    peer->registerHandler(GOODBYE, [this](void* c, const Message& m) { onGoodbye(c, m); });
    peer->registerHandler(ABORT, [this](void* c, const Message& m) { onAbort(c, m); });
}

void ServerSession::addRealm(const std::string& realm) { realms.insert(realm); }

const ClientInfo& ServerSession::record(void* connection) const {
    auto it = clients.find(connection);
    if (it == clients.end()) throw std::runtime_error("Unknown client");
    return it->second;
}

std::string ServerSession::getRealm(void* connection) const { return record(connection).realm; }

Id ServerSession::getSessionId(void* connection) const { return record(connection).session; }

void ServerSession::send(void* connection, const Message& message) { peer->sendTo(connection, message); }

void ServerSession::notifyLeave(void* connection) {
    // A listener may not outlive the call, but the list itself stays fixed while the router runs.
    for (auto& listener : leaveListeners) listener(connection);
}

void ServerSession::notifySessionEnd(void* connection, const ClientInfo& ended) {
    for (auto& listener : sessionEndListeners) listener(connection, ended);
}

void ServerSession::endSession(std::map<void*, ClientInfo>::iterator it) {
    // The key and the record are copied because erase destroys both. Erasing before the listeners
    // run means that they find no session for this connection, and a nested removeClient cannot
    // end it twice.
    void* connection = it->first;
    const ClientInfo ended = it->second;
    clients.erase(it);
    notifyLeave(connection);
    notifySessionEnd(connection, ended);
}

void ServerSession::removeClient(void* connection) {
    auto& log = peer->logger;
    if (log) log->debug("[{}] : client killed", peer->name);
    auto it = clients.find(connection);
    // Reached when the connection never joined, or when its session already ended by GOODBYE or
    // ABORT.
    if (it == clients.end()) {
        if (log) log->warn("[{}] : cannot remove killed client", peer->name);
        return;
    }
    endSession(it);
}

void ServerSession::onHello(void* connection, const Message& message) {
    auto& log = peer->logger;
    const std::string realm = message.realm;
    const Id session = Id::Random();
    if (log) log->debug("[{}] : received HELLO for realm '{}'", peer->name, transport::peerText(realm));

    // Without checkRealm the set is not consulted and a HELLO for any realm is accepted. A refused
    // HELLO returns before the table is touched, so a session the connection already has goes on.
    if (checkRealm && realms.count(realm) == 0) {
        if (log) log->debug("[{}] : send ABORT : wamp.error.no_such_realm", peer->name);
        send(connection, Message::makeAbort("wamp.error.no_such_realm"));
        return;
    }

    if (log) log->debug("[{}] : send WELCOME", peer->name);
    Message welcome = Message::makeWelcome(session);
    auto previous = clients.find(connection);
    // The connection's session is replaced: the old one ends as on a departure, and what
    // it held (subscriptions, registrations, calls) goes with it.
    if (previous != clients.end()) endSession(previous);
    // Stored before the listeners run, since they may ask for the realm of this connection.
    // WELCOME is also sent ahead of them, so it precedes whatever they send.
    clients[connection] = ClientInfo{realm, session, false};
    send(connection, welcome);
    for (auto& listener : joinListeners) listener(connection, session);
}

void ServerSession::onGoodbye(void* connection, const Message& message) {
    auto& log = peer->logger;
    if (log) log->debug("[{}] : received GOODBYE : '{}'", peer->name, transport::peerText(message.reason));
    auto it = clients.find(connection);
    if (it == clients.end()) throw std::runtime_error("received goodbye from unknown peer");
    // A GOODBYE that answers one from this side gets no reply, otherwise the two ends would keep
    // answering each other.
    if (!it->second.goodbyeSent) send(connection, Message::makeGoodbye("bye"));
    endSession(it);
}

void ServerSession::onAbort(void* connection, const Message& message) {
    auto& log = peer->logger;
    if (log) log->debug("[{}] : received ABORT : '{}'", peer->name, transport::peerText(message.reason));
    auto it = clients.find(connection);
    if (it == clients.end()) throw std::runtime_error("received abort from unknown peer");
    endSession(it);
}

}  // namespace wamp
}  // namespace vyr
