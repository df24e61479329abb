/*
 * Joins a transport to the protocol objects of one connection. Received bytes go from the
 * transport to the peer, whose handlers belong to the session and the roles, and outgoing bytes
 * take the way back through transportSend. Once sessionEnded is set, both directions drop what
 * they are given.
 */
#include "client.h"

#include <thread>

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
    peer.transportSend = [this](const uint8_t* data, size_t length) {
        if (!sessionEnded) transport->send(data, length);
    };
    transport->onRecv = [this](void* connection, const uint8_t* data, size_t length) {
        // Also what came in the same read as the GOODBYE.
        if (sessionEnded) {
            peer.logLimited(connection, spdlog::level::debug,
                            "[{} WAMP In] {} bytes after the session ended, dropped", peer.name, length);
            return;
        }
        peer.onRecv(connection, data, length);
    };
}

Client::~Client() {
    // The transport outlives the client, and its hook captures this, so the hook must not stay
    // behind.
    transport->onRecv = nullptr;
    peer.transportSend = nullptr;
}

bool Client::service() { return transport->service(); }

bool Client::dispatchReceived() { return transport->dispatchReceived(); }

void Client::endOnGoodbye(std::function<void(const std::string& reason)> ended) {
    // Whatever else it holds, a GOODBYE ends the session (with an empty reason when it
    // has none that can be read).
    peer.handleUnreadable(GOODBYE);
    peer.registerHandler(
        GOODBYE,
        [this, ended = std::move(ended)](void* connection, const Message& goodbye) {
            if (session.state != ClientSession::joined && session.state != ClientSession::hello_sent) {
                session.onGoodbye(connection, goodbye);  // refused
                return;
            }
            // The answer has to go out before sessionEnded is set, since transportSend drops
            // everything after that. The callback comes last and already sees ended() as true.
            session.send(Message::makeGoodbye("wamp.close.goodbye_and_out"));
            sessionEnded = true;
            if (ended) ended(goodbye.reason);
        },
        true);
}

void Client::flush(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The step runs before the clock is read, so even a limit of zero makes one pass.
    while (flushStep() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool Client::flushStep() {
    transport->service();
    if (transport->getState() != vyr::transport::connected) return false;
    // writesEnded lets endWrites run only once; later passes just service the transport until it
    // leaves the connected state.
    if (!writesEnded && !transport->pendingWrites()) {
        transport->endWrites();
        writesEnded = true;
    }
    return true;
}

}  // namespace wamp
}  // namespace vyr
