#pragma once

// Router side of session establishment: HELLO, GOODBYE, ABORT and the table of joined clients.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "id.h"
#include "message.h"
#include "peer.h"

namespace vyr {
namespace wamp {

struct ClientInfo {
    std::string realm;
    Id session;
    bool goodbyeSent = false;
};

class ServerSession {
public:
    ServerSession(Peer* peer, bool checkRealm);
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    Peer* peer;
    std::map<void*, ClientInfo> clients;
    bool checkRealm;
    std::set<std::string> realms;
    std::list<std::function<void(void* connection, Id session)>> joinListeners;
    std::list<std::function<void(void* connection)>> leaveListeners;
    // Called once when a joined session ends, whichever way (GOODBYE, ABORT, a lost
    // connection, a new HELLO on its connection), after the leave listeners.
    std::list<std::function<void(void* connection, const ClientInfo& ended)>> sessionEndListeners;

    void addRealm(const std::string& realm);
    // Both throw std::runtime_error "Unknown client" for a connection without a session.
    std::string getRealm(void* connection) const;
    Id getSessionId(void* connection) const;
    void removeClient(void* connection);
    void send(void* connection, const Message& message);

    void onHello(void* connection, const Message& message);
    void onGoodbye(void* connection, const Message& message);
    void onAbort(void* connection, const Message& message);

private:
    const ClientInfo& record(void* connection) const;
    void notifyLeave(void* connection);
    void notifySessionEnd(void* connection, const ClientInfo& ended);
    void endSession(std::map<void*, ClientInfo>::iterator it);
};

}  // namespace wamp
}  // namespace vyr
