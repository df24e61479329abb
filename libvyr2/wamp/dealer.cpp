#include "dealer.h"

#include <ctime>

#include "broker.h"

namespace vyr {
namespace wamp {

namespace {

std::string localTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%FT%T%z", &local);
    return std::string(text, n);
}

// Clears the realm of the CALL being handled on every way out of the handler.
struct CurrentRealm {
    std::string& slot;
    CurrentRealm(std::string& slot, const std::string& realm) : slot(slot) { slot = realm; }
    ~CurrentRealm() { slot.clear(); }
};

}  // namespace

void appendResult(Message& message, int value) { message.addArgument(static_cast<int32_t>(value)); }

void appendResult(Message& message, const std::map<std::string, std::list<Id>>& value) {
    PackBuffer pb;
    packIdListMap(pb, value);
    message.addEncodedArgument(pb.data(), pb.size());
}

void appendResult(Message& message, const MessageAttributes& value) { appendArgument(message, value); }

Dealer::Dealer(ServerSession* serverSession)
    : serverSession(serverSession), logger(serverSession->peer->logger), name(serverSession->peer->name) {
    Peer* peer = serverSession->peer;
    peer->registerHandler(REGISTER, [this](void* c, const Message& m) { onRegister(c, m); });
    peer->registerHandler(UNREGISTER, [this](void* c, const Message& m) { onUnregister(c, m); });
    peer->registerHandler(CALL, [this](void* c, const Message& m) { onCall(c, m); });
    peer->registerHandler(YIELD, [this](void* c, const Message& m) { onYield(c, m); });
    peer->registerErrorHandler(INVOCATION, [this](void* c, const Message& m) { onInvocationError(c, m); });
    serverSession->leaveListeners.push_back([this](void* c) { removeSession(c); });
}

Registration* Dealer::findRegistration(const std::string& realm, const std::string& procedure) {
    auto realmIt = registrations.find(realm);
    if (realmIt == registrations.end()) return nullptr;
    auto it = realmIt->second.find(procedure);
    return it == realmIt->second.end() ? nullptr : &it->second;
}

Id Dealer::addRegistration(const std::string& realm, const std::string& procedure, void* connection) {
    const Id id = nextRegistrationId;
    nextRegistrationId = Id(id.value() + 1);
    registrations[realm][procedure] = Registration{connection, id, localTimestamp(), {}};
    return id;
}

bool Dealer::removeRegistration(const std::string& realm, Id registration) {
    auto realmIt = registrations.find(realm);
    if (realmIt == registrations.end()) return false;
    for (auto it = realmIt->second.begin(); it != realmIt->second.end(); ++it) {
        if (it->second.registrationId == registration) {
            realmIt->second.erase(it);
            return true;
        }
    }
    return false;
}

std::list<Id> Dealer::listRegistrations(const std::string& realm) const {
    std::list<Id> ids;
    auto realmIt = registrations.find(realm);
    if (realmIt == registrations.end()) return ids;
    for (const auto& entry : realmIt->second) ids.push_back(entry.second.registrationId);
    return ids;
}

MessageAttributes Dealer::getRegistration(const std::string& realm, Id registration) const {
    MessageAttributes details;
    auto realmIt = registrations.find(realm);
    if (realmIt == registrations.end()) return details;
    for (const auto& entry : realmIt->second) {
        const Registration& reg = entry.second;
        if (reg.registrationId != registration) continue;
        details.set("created", reg.created);
        PackBuffer id;
        packUInt64(id, reg.registrationId.value());
        details.setEncoded("id", id.data(), id.size());
        details.set("invoke", std::string("single"));
        details.set("match", std::string("exact"));
        details.set("uri", entry.first);
        break;
    }
    return details;
}

void Dealer::onRegister(void* connection, const Message& message) {
    const std::string realm = serverSession->getRealm(connection);
    if (logger) logger->debug("[{}] On REGISTER '{}' in realm '{}'", name, message.procedure, realm);

    const char* refusal = isReservedUri(message.procedure)            ? "wamp.error.invalid_uri"
                          : findRegistration(realm, message.procedure) ? "wamp.error.procedure_already_exists"
                                                                       : nullptr;
    if (refusal) {
        serverSession->send(connection, Message::makeError(REGISTER, message.request, refusal));
        return;
    }
    const Id id = addRegistration(realm, message.procedure, connection);
    serverSession->send(connection, Message::makeRegistered(message.request, id));
    onRegistrationCreated(realm, id, serverSession->getSessionId(connection));
    if (registerCallback) registerCallback(connection, message.procedure, id);
}

void Dealer::onUnregister(void* connection, const Message& message) {
    const std::string realm = serverSession->getRealm(connection);
    if (logger) logger->debug("[{}] On UNREGISTER '{}' in '{}'", name, message.registration.value(), realm);

    bool accepted = false;
    auto realmIt = registrations.find(realm);
    if (realmIt != registrations.end()) {
        for (auto it = realmIt->second.begin(); it != realmIt->second.end(); ++it) {
            if (it->second.registrationId != message.registration) continue;
            if (it->second.session && it->second.session == connection) {
                realmIt->second.erase(it);
                accepted = true;
            }
            break;
        }
    }
    if (!accepted) {
        serverSession->send(connection,
                            Message::makeError(UNREGISTER, message.request, "wamp.error.no_such_registration"));
        return;
    }
    serverSession->send(connection, Message::makeUnregistered(message.request));
    onRegistrationDeleted(realm, message.registration, serverSession->getSessionId(connection));
}

void Dealer::onCall(void* connection, const Message& message) {
    const std::string realm = serverSession->getRealm(connection);
    CurrentRealm current(currentRealm, realm);
    if (logger) logger->trace("[{}] On CALL '{}' in '{}'", name, message.procedure, realm);

    Registration* reg = findRegistration(realm, message.procedure);
    if (reg && !reg->session) {
        // The handler may not be called through `reg`: a procedure of the router may change the table.
        const auto handler = reg->serverSideHandler;
        Message reply = handler ? handler(message)
                                : Message::makeError(CALL, message.request, "wamp.error.no_such_procedure");
        serverSession->send(connection, reply);
    } else if (reg) {
        const Id request = Id::Random();
        Message invocation = Message::makeInvocation(request, reg->registrationId);
        invocation.copyArgs(message);
        void* callee = reg->session;
        pendingInvocations[request] = PendingInvocation{message.request, connection, callee};
        serverSession->peer->sendTo(callee, invocation);
    } else {
        Message error = Message::makeError(CALL, message.request, "wamp.error.no_such_procedure");
        error.attributes.set("procedure", message.procedure);
        serverSession->send(connection, error);
    }
}

void Dealer::onYield(void* connection, const Message& message) {
    if (logger) logger->trace("[{}] On YIELD", name);
    auto it = pendingInvocations.find(message.request);
    // Only the callee that got the INVOCATION may answer it.
    if (it == pendingInvocations.end() || it->second.callee != connection) return;
    const PendingInvocation pending = it->second;
    pendingInvocations.erase(it);
    Message result = Message::makeResult(pending.callRequestId);
    result.copyArgs(message);
    serverSession->send(pending.caller, result);
}

void Dealer::onInvocationError(void* connection, const Message& message) {
    if (logger) logger->trace("[{}] On INVOKE Error", name);
    auto it = pendingInvocations.find(message.request);
    if (it == pendingInvocations.end() || it->second.callee != connection) return;
    const PendingInvocation pending = it->second;
    pendingInvocations.erase(it);
    // The callee's URI and arguments as they came, unless the URI is none that the caller
    // would accept.
    Message error = Message::makeRelayedError(CALL, pending.callRequestId, message);
    serverSession->send(pending.caller, error);
}

void Dealer::removeSessionRegistrations(void* connection) {
    for (auto& realm : registrations) {
        for (auto it = realm.second.begin(); it != realm.second.end();) {
            if (it->second.session == connection)
                it = realm.second.erase(it);
            else
                ++it;
        }
    }
}

void Dealer::removeSession(void* connection) {
    removeSessionRegistrations(connection);
    std::list<PendingInvocation> orphaned;
    for (auto it = pendingInvocations.begin(); it != pendingInvocations.end();) {
        if (it->second.caller == connection) {
            it = pendingInvocations.erase(it);
        } else if (it->second.callee == connection) {
            orphaned.push_back(it->second);
            it = pendingInvocations.erase(it);
        } else {
            ++it;
        }
    }
    // Calls that the leaving callee was serving would otherwise never be answered.
    for (const auto& pending : orphaned) {
        try {
            serverSession->send(pending.caller, Message::makeError(CALL, pending.callRequestId, "wamp.error.canceled"));
        } catch (const std::exception& e) {
            if (logger) logger->error("[{}] {}", name, e.what());
        }
    }
}

void Dealer::onRegistrationCreated(const std::string& realm, Id registration, Id session) {
    if (!broker) return;
    broker->publish(realm, "wamp.registration.on_create", true, session, getRegistration(realm, registration));
}

void Dealer::onRegistrationDeleted(const std::string& realm, Id registration, Id session) {
    if (!broker) return;
    broker->publish(realm, "wamp.registration.on_delete", true, session, registration);
}

}  // namespace wamp
}  // namespace vyr
