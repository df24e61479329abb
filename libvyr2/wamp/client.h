#pragma once

// One client connection's protocol objects: dispatcher, session and the four roles.

#include <chrono>
#include <functional>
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

    // A GOODBYE from the router ends a joined session, or a join that waits for its answer:
    // it is answered once with GOODBYE "wamp.close.goodbye_and_out" and `ended` gets the
    // router's reason. From then on nothing more that the router sends is handled, and
    // nothing more is sent. Before HELLO and after ABORT it is refused as the session refuses
    // it. Replaces the session's GOODBYE handler.
    void endOnGoodbye(std::function<void(const std::string& reason)> ended);
    // A GOODBYE ended the session (endOnGoodbye).
    bool ended() const { return sessionEnded; }
    // Services the transport (reading what comes meanwhile) until what it queued has been
    // written and the router has acknowledged it, then ends our side of the connection and
    // waits for the router to close its own; at most `limit`.
    void flush(std::chrono::milliseconds limit);
    // One service pass of flush; false once the connection is gone.
    bool flushStep();

    vyr::transport::NetworkPeer* transport;
    Peer peer;
    ClientSession session;
    Caller caller;
    Callee callee;
    Publisher publisher;
    Subscriber subscriber;

private:
    bool sessionEnded = false;
    bool writesEnded = false;
};

}  // namespace wamp
}  // namespace vyr
