/*
 * Keeps the procedures a client offers in step with the router and runs them when they are
 * invoked. A registration waits in pendingRegistrations under its request id until REGISTERED
 * moves it to registrations, now under the router's registration id, or an ERROR drops it. An
 * INVOCATION finds its handler by that registration id, and the handler's message goes back
 * through the session. An unregistration waits in pendingUnregistrations in the same way, and
 * either answer to it takes the procedure away.
 */
#include "callee.h"

namespace vyr {
namespace wamp {

// The handlers capture this, so the peer must not dispatch messages once this object is gone.
Callee::Callee(ClientSession* s) : session(s), logger(s->getLogger()), name(s->peer->getName()) {
    Peer* peer = session->peer;
    peer->registerHandler(REGISTERED, [this](void* c, const Message& m) { onRegistered(c, m); }, false);
    peer->registerHandler(UNREGISTERED, [this](void* c, const Message& m) { onUnregistered(c, m); }, false);
    peer->registerHandler(INVOCATION, [this](void* c, const Message& m) { onInvocation(c, m); }, false);
    peer->registerErrorHandler(REGISTER, [this](void* c, const Message& m) { onRegisterError(c, m); });
    peer->registerErrorHandler(UNREGISTER, [this](void* c, const Message& m) { onUnregisterError(c, m); });
}

void Callee::registerGenericProcedure(const std::string& procedure,
                                      const std::function<Message(const Message&)>& handler,
                                      const std::function<void(Id, std::string)>& done) {
    Id request = Id::Random();
    // The handler is captured by value because the wrapper runs long after this call has returned.
    // A std::exception from it becomes an ERROR for that one invocation; anything else thrown
    // passes through to the dispatcher.
    auto wrapper = [handler](Id invocation, Message message) -> Message {
        try {
            return handler(message);
        } catch (const std::exception& e) {
            return Message::makeFailureError(INVOCATION, invocation, e.what());
        }
    };
    sendRegister(request, procedure, PendingRegistration{done, wrapper, procedure});
}

void Callee::sendRegister(Id request, const std::string& procedure, PendingRegistration entry) {
    // The entry is stored before the message is sent, so that the answer finds it however soon it
    // comes.
    pendingRegistrations[request] = std::move(entry);
    if (logger)
        logger->debug("[{}] REGISTER procedure '{}'", name, transport::peerText(procedure));
    session->send(Message::makeRegister(request, procedure));
}

void Callee::unregisterProcedure(Id registration, const std::function<void(Id, std::string)>& done) {
    Id request = Id::Random();
    pendingUnregistrations[request] = PendingUnregistration{registration, done};
    if (logger)
        logger->debug("[{}] UNREGISTER registration {}", name, registration.value());
    session->send(Message::makeUnregister(request, registration));
}

void Callee::onRegistered(void*, const Message& message) {
    auto it = pendingRegistrations.find(message.request);
    if (it == pendingRegistrations.end()) {
        // A REGISTERED nobody asked for (or a repeated one) adds no procedure.
        if (logger)
            logger->debug("[{}] REGISTERED procedure '{}'  (id={})", name, "", message.registration.value());
        return;
    }
    // Moving the entry out and erasing it before the callback runs makes a repeated REGISTERED end
    // in the branch above.
    PendingRegistration entry = std::move(it->second);
    pendingRegistrations.erase(it);
    if (logger)
        logger->debug("[{}] REGISTERED procedure '{}'  (id={})", name, transport::peerText(entry.procedure),
                      message.registration.value());
    // The procedure is in place before the callback runs, so the callback may already unregister
    // it by the id it gets.
    registrations[message.registration] = Procedure{std::move(entry.handler), std::move(entry.procedure)};
    if (entry.resultCallback)
        entry.resultCallback(message.registration, "");
}

void Callee::onRegisterError(void* connection, const Message& message) {
    session->peer->logLimited(connection, spdlog::level::warn, "[{}] REGISTER ERROR '{}'", name,
                              transport::peerText(message.error));
    auto it = pendingRegistrations.find(message.request);
    if (it == pendingRegistrations.end())
        return;
    // The callback is moved out first because erasing the entry destroys it. It gets the request
    // id, as a refused registration has no id of its own.
    auto callback = std::move(it->second.resultCallback);
    pendingRegistrations.erase(it);
    report(callback, message.request, message.error);
}

void Callee::onInvocation(void*, const Message& message) {
    auto it = registrations.find(message.registration);
    // An unknown registration id, or an entry with an empty handler, sends no reply from here: the
    // exception goes to whoever dispatched the message.
    if (it == registrations.end() || !it->second.handler)
        throw std::runtime_error("invocation of unknown method");
    if (logger)
        logger->trace("[{}] on INVOKE {}", name, message.registration.value());
    Message reply = it->second.handler(message.request, message);
    if (reply.type == YIELD || reply.type == ERROR)
        session->send(reply);
    else if (logger)
        logger->trace("[{}] delayed INVOKE response", name);
}

void Callee::onUnregistered(void*, const Message& message) {
    if (logger)
        logger->debug("[{}] UNREGISTERED procedure", name);
    report(takeUnregistration(message.request), message.request, "");
}

void Callee::onUnregisterError(void* connection, const Message& message) {
    session->peer->logLimited(connection, spdlog::level::warn, "[{}] UNREGISTER ERROR '{}'", name,
                              transport::peerText(message.error));
    // An unknown request id gives an empty callback, which report skips, so a stray or repeated
    // answer does nothing more than log.
    report(takeUnregistration(message.request), message.request, message.error);
}

std::function<void(Id, std::string)> Callee::takeUnregistration(Id request) {
    std::function<void(Id, std::string)> callback;
    auto it = pendingUnregistrations.find(request);
    if (it != pendingUnregistrations.end()) {
        callback = std::move(it->second.resultCallback);
        // The entry names the registration, so it is erased last. With registration 7 pending
        // under request 42, an answer to 42 erases 7 from registrations and then 42 from here.
        registrations.erase(it->second.registration);
        pendingUnregistrations.erase(it);
    }
    return callback;
}

void Callee::report(const std::function<void(Id, std::string)>& callback, Id id, const std::string& error) {
    if (callback)
        callback(id, error);
}

}  // namespace wamp
}  // namespace vyr
