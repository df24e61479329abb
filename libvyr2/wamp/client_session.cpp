/*
 * Takes a client from HELLO to a joined or aborted session and answers the router's CHALLENGE on
 * the way. The handlers registered with the peer drive the state, and the callbacks given to join
 * report the outcome. The secret must be set before a CHALLENGE comes. It and what is derived from
 * it are overwritten in memory after use, which is why AUTHENTICATE has a send path of its own.
 */
#include "client_session.h"

#include <list>
#include <stdexcept>

#include <openssl/crypto.h>

#include "msgpack.h"
#include "wampcra.h"

namespace vyr {
namespace wamp {

namespace {

// Clearing a string only resets its length and leaves the characters in memory. OPENSSL_cleanse
// overwrites them first, in a way that the compiler does not optimise out as it may a plain
// memset.
void wipe(std::string& text) {
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

}  // namespace

ClientSession::ClientSession(Peer* p) : peer(p) {
    peer->registerHandler(WELCOME, [this](void* c, const Message& m) { onWelcome(c, m); }, false);
    peer->registerHandler(GOODBYE, [this](void* c, const Message& m) { onGoodbye(c, m); }, false);
    peer->registerHandler(ABORT, [this](void* c, const Message& m) { onAbort(c, m); }, false);
    peer->registerHandler(CHALLENGE, [this](void* c, const Message& m) { onChallenge(c, m); }, false);
}

ClientSession::~ClientSession() { wipe(secret); }

void ClientSession::join(const std::string& realm, const std::string& authid,
                         const std::vector<std::string>& authmethods, std::function<void(Id)> joined,
                         std::function<void(std::string)> error) {
    // Callbacks and state are set before HELLO is sent, because onWelcome accepts an answer only
    // in hello_sent.
    onJoined = std::move(joined);
    onError = std::move(error);
    Message hello = Message::makeHello(realm, authid, std::list<std::string>(authmethods.begin(), authmethods.end()));
    state = hello_sent;
    if (peer->logger)
        peer->logger->debug("[{}] : send HELLO to realm '{}'", peer->name, realm);
    send(hello);
}

void ClientSession::send(const Message& message) { peer->send(message); }

std::shared_ptr<spdlog::logger> ClientSession::getLogger() const { return peer->getLogger(); }

void ClientSession::setSecret(const std::string& value) {
    // When the argument is the member itself, wiping would empty the new value too.
    if (&value == &secret)
        return;
    // A plain assignment could free the old buffer, or keep the tail of a longer old secret,
    // without overwriting it.
    wipe(secret);
    secret = value;
}

void ClientSession::onWelcome(void* connection, const Message& message) {
    // Only the first WELCOME after a HELLO counts: a second one finds the state at joined (2) and
    // throws, leaving sessionId as it was.
    if (state != hello_sent) {
        peer->logLimited(connection, spdlog::level::err, "[{}] : received WELCOME from server, but state is {}",
                         peer->name, state);
        throw std::runtime_error("onWelcome: wrong state");
    }
    if (peer->logger)
        peer->logger->debug("[{}] : received WELCOME from server", peer->name);
    sessionId = message.session;
    // The state changes before the callback runs, so code called from it already finds the session
    // joined.
    state = joined;
    if (onJoined)
        onJoined(sessionId);
}

void ClientSession::onAbort(void*, const Message& message) {
    // There is no check of the earlier state, so an ABORT also ends a joined session. A WELCOME
    // that follows it is refused.
    state = aborted;
    if (peer->logger)
        peer->logger->debug("[{}] : received ABORT from server with reason '{}'", peer->name,
                            transport::peerText(message.reason));
    if (onError)
        onError(std::string(message.reason));
}

void ClientSession::onChallenge(void* connection, const Message& message) {
    // Both methods below need the secret, so this test comes before the method is looked at.
    if (secret.empty()) {
        peer->logLimited(connection, spdlog::level::err,
                         "[{}] : received 'ticket' CHALLENGE from server, but ticket value is not set", peer->name);
        throw std::runtime_error("unable to respond to CHALLENGE, ticket value is not set");
    }
    if (message.authMethod == "ticket") {
        // A ticket is the secret as it stands, while for WAMP-CRA only a signature of the
        // challenge made with the secret leaves the client.
        sendAuthenticate(secret);
    } else if (message.authMethod == "wampcra") {
        std::string challenge;
        if (auto slice = message.inAttributes.find("challenge"))
            readString(message.inAttributes.at(*slice), slice->size, challenge);
        std::string signature = wampcra_signature(challenge, secret);
        sendAuthenticate(signature);
        wipe(signature);
    } else {
        peer->logLimited(connection, spdlog::level::err,
                         "[{}] : received CHALLENGE from server, but method {} is not handled", peer->name,
                         transport::peerText(message.authMethod));
        throw std::runtime_error("unable to respond to CHALLENGE, unknow method");
    }
}

void ClientSession::onGoodbye(void*, const Message&) {
    if (state == joined)
        throw std::runtime_error("not implemented");
    throw std::runtime_error("client session received 'goodbye' in  state " + std::to_string(state));
}

// AUTHENTICATE goes straight to the transport: the peer's trace dump of outgoing
// messages would otherwise print the ticket, which is the secret itself.
void ClientSession::sendAuthenticate(const std::string& signature) {
    Message authenticate = Message::makeAuthenticate(signature);
    Buffer bytes = authenticate.serialize();
    // This wipes the message's own copy; the caller's string is untouched, so the stored secret
    // can answer another CHALLENGE.
    wipe(authenticate.signature);
    // The guard is declared after the buffer and so is destroyed before it, while the bytes are
    // still there to overwrite. This also happens when transportSend throws.
    struct Wipe {
        Buffer& b;
        ~Wipe() {
            if (b.data)
                OPENSSL_cleanse(b.data, b.size);
        }
    } guard{bytes};
    peer->transportSend(bytes.data, bytes.size);
}

}  // namespace wamp
}  // namespace vyr
