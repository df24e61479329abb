/*
 * Routes procedure calls between the sessions of a realm. registrations finds a procedure by realm
 * and name, registrationKeys finds the same entry by id, and registrationsOf groups the ids by
 * connection; addRegistration and removeRegistration keep the three in step. A CALL is either
 * answered at once by a handler in the router or sent on as an INVOCATION, which waits in
 * pendingInvocations for the callee's YIELD or ERROR. When a session leaves, its registrations are
 * removed and the calls it was serving are answered with an error.
 */
#include "dealer.h"

#include <ctime>

#include "broker.h"

namespace vyr {
namespace wamp {

namespace {

// Gives local time with its offset from UTC, in the form YYYY-MM-DDThh:mm:ss+hhmm. That is 24
// characters for a four-digit year, well within the buffer. localtime_r fills the local struct,
// where localtime would use storage shared by the whole process.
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

// The map is packed separately and added as an argument that is already encoded.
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
    // The leave listener is what clears a connection's entries from the tables; without it they
    // would keep pointers to connections that are gone.
    serverSession->leaveListeners.push_back([this](void* c) { removeSession(c); });
}

// The pointer leads into the table itself and holds only until that entry is removed.
Registration* Dealer::findRegistration(const std::string& realm, const std::string& procedure) {
    auto realmIt = registrations.find(realm);
    if (realmIt == registrations.end()) return nullptr;
    auto it = realmIt->second.find(procedure);
    return it == realmIt->second.end() ? nullptr : &it->second;
}

const std::pair<const std::string, Registration>* Dealer::findRegistration(const std::string& realm,
                                                                          Id registration) const {
    auto key = registrationKeys.find(registration);
    // An id that exists in another realm is treated as unknown, so a session cannot reach
    // registrations outside its own realm by their ids.
    if (key == registrationKeys.end() || *key->second.realm != realm) return nullptr;
    auto realmIt = registrations.find(realm);
    if (realmIt == registrations.end()) return nullptr;
    auto it = realmIt->second.find(*key->second.procedure);
    // The name alone is not enough: the entry under it must still carry the id that was asked for.
    if (it == realmIt->second.end() || it->second.registrationId != registration) return nullptr;
    return &*it;
}

Id Dealer::addRegistration(const std::string& realm, const std::string& procedure, void* connection) {
    const Id id = nextRegistrationId;
    nextRegistrationId = Id(id.value() + 1);
    // The old entry is removed in full, because overwriting it would leave its id in
    // registrationKeys and registrationsOf. For example, if the procedure is held under id 5 and
    // the next id is 9, 5 goes from all tables, the new entry gets 9 and the next id becomes 10.
    if (const Registration* replaced = findRegistration(realm, procedure))
        removeRegistration(realm, replaced->registrationId);
    // This has to follow the removal above, which erases a realm left without procedures; an
    // iterator taken earlier could then be dangling.
    auto realmIt = registrations.try_emplace(realm).first;
    auto it = realmIt->second.insert_or_assign(procedure, Registration{connection, id, localTimestamp(), {}}).first;
    // The key points at the strings inside the table instead of copying them, so it must be erased
    // whenever its entry is.
    registrationKeys[id] = RegistrationKey{&realmIt->first, &it->first};
    // A null connection marks a procedure of the router itself, which belongs to no session and
    // does not go when one leaves.
    if (connection) registrationsOf.add(connection, id);
    return id;
}

bool Dealer::removeRegistration(const std::string& realm, Id registration) {
    const auto* entry = findRegistration(realm, registration);
    if (!entry) return false;
    // The entry is read before the erase below destroys it.
    if (entry->second.session) registrationsOf.remove(entry->second.session, registration);
    auto realmIt = registrations.find(realm);
    realmIt->second.erase(realmIt->second.find(entry->first));
    // A realm is dropped with its last procedure, so the table does not grow with realms that are
    // no longer used. Strings taken from its key end here too.
    if (realmIt->second.empty()) registrations.erase(realmIt);
    registrationKeys.erase(registration);
    return true;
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
    const auto* entry = findRegistration(realm, registration);
    // An unknown id, or one of another realm, gives empty details and no error.
    if (!entry) return details;
    details.set("created", entry->second.created);
    PackBuffer id;
    packUInt64(id, registration.value());
    details.setEncoded("id", id.data(), id.size());
    // These two are fixed because the table holds one callee for each procedure name and finds it
    // by the whole name.
    details.set("invoke", std::string("single"));
    details.set("match", std::string("exact"));
    details.set("uri", entry->first);
    return details;
}

void Dealer::onRegister(void* connection, const Message& message) {
    const std::string realm = serverSession->getRealm(connection);
    if (logger) logger->debug("[{}] On REGISTER '{}' in realm '{}'", name,
                              transport::peerText(message.procedure), transport::peerText(realm));

    // The reserved test comes first, so a reserved name gets invalid_uri whether or not it is
    // registered. A name already taken is refused here, so the replacing done by addRegistration
    // is not reached from a REGISTER.
    const char* refusal = isReservedUri(message.procedure)            ? "wamp.error.invalid_uri"
                          : findRegistration(realm, message.procedure) ? "wamp.error.procedure_already_exists"
                                                                       : nullptr;
    if (refusal) {
        serverSession->send(connection, Message::makeError(REGISTER, message.request, refusal));
        return;
    }
    const Id id = addRegistration(realm, message.procedure, connection);
    // The callee is sent its id before the creation event is published and the callback runs.
    serverSession->send(connection, Message::makeRegistered(message.request, id));
    onRegistrationCreated(realm, id, serverSession->getSessionId(connection));
    if (registerCallback) registerCallback(connection, message.procedure, id);
}

void Dealer::onUnregister(void* connection, const Message& message) {
    const std::string realm = serverSession->getRealm(connection);
    if (logger) logger->debug("[{}] On UNREGISTER '{}' in '{}'", name, message.registration.value(),
                              transport::peerText(realm));

    const auto* entry = findRegistration(realm, message.registration);
    // Only the connection that registered a procedure may remove it. Procedures of the router have
    // no session and are refused as well, with the same error as an unknown id, so the answer does
    // not tell whether the id exists.
    const bool accepted = entry && entry->second.session && entry->second.session == connection;
    if (!accepted) {
        serverSession->send(connection,
                            Message::makeError(UNREGISTER, message.request, "wamp.error.no_such_registration"));
        return;
    }
    // The callback comes before the removal because entry->first lives in the entry that is about
    // to be erased.
    if (unregisterCallback) unregisterCallback(connection, entry->first, message.registration);
    removeRegistration(realm, message.registration);
    serverSession->send(connection, Message::makeUnregistered(message.request));
    onRegistrationDeleted(realm, message.registration, serverSession->getSessionId(connection));
}

void Dealer::onCall(void* connection, const Message& message) {
    const std::string realm = serverSession->getRealm(connection);
    CurrentRealm current(currentRealm, realm);
    if (logger) logger->trace("[{}] On CALL '{}' in '{}'", name, transport::peerText(message.procedure),
                              transport::peerText(realm));

    Registration* reg = findRegistration(realm, message.procedure);
    if (reg && !reg->session) {
        // The handler may not be called through `reg`: a procedure of the router may change the table.
        const auto handler = reg->serverSideHandler;
        // A procedure of the router is answered within this call and leaves nothing in
        // pendingInvocations. An entry without a handler is answered as if the procedure did not
        // exist.
        Message reply = handler ? handler(message)
                                : Message::makeError(CALL, message.request, "wamp.error.no_such_procedure");
        serverSession->send(connection, reply);
    } else if (reg) {
        // Request ids are chosen by each caller and may coincide, so the INVOCATION gets an id
        // that is unique among those pending. If two callers both send CALL 1, their invocations
        // differ, and each entry keeps the 1 for its own RESULT.
        Id request = Id::Random();
        while (pendingInvocations.count(request)) request = Id::Random();
        Message invocation = Message::makeInvocation(request, reg->registrationId);
        invocation.referArgs(message);
        void* callee = reg->session;
        // The entry is recorded before the INVOCATION goes out, so that the answer finds it. It is
        // listed under both connections because either may leave first.
        pendingInvocations[request] = PendingInvocation{message.request, connection, callee};
        invocationsOf.add(connection, request);
        invocationsOf.add(callee, request);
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
    // Taking the entry out before sending means that a second YIELD for the same invocation finds
    // nothing and is dropped.
    const PendingInvocation pending = takeInvocation(it);
    // The caller knows only its own request id, so the RESULT carries that one and not the id of
    // the invocation.
    Message result = Message::makeResult(pending.callRequestId);
    result.referArgs(message);
    serverSession->send(pending.caller, result);
}

void Dealer::onInvocationError(void* connection, const Message& message) {
    if (logger) logger->trace("[{}] On INVOKE Error", name);
    auto it = pendingInvocations.find(message.request);
    if (it == pendingInvocations.end() || it->second.callee != connection) return;
    const PendingInvocation pending = takeInvocation(it);
    // The callee's URI and arguments as they came, unless the URI is none that the caller
    // would accept.
    Message error = Message::makeRelayedError(CALL, pending.callRequestId, message);
    serverSession->send(pending.caller, error);
}

PendingInvocation Dealer::takeInvocation(std::map<Id, PendingInvocation>::iterator it) {
    // This must be a copy, since the erase below destroys the entry. The id is likewise read
    // through the iterator before the erase.
    const PendingInvocation pending = it->second;
    invocationsOf.remove(pending.caller, it->first);
    invocationsOf.remove(pending.callee, it->first);
    pendingInvocations.erase(it);
    return pending;
}

void Dealer::removeSessionRegistrations(void* connection) {
    for (Id id : registrationsOf.take(connection)) {
        auto key = registrationKeys.find(id);
        // The callback below runs between passes and may change the table, so an id that is no
        // longer there is skipped.
        if (key == registrationKeys.end()) continue;
        // The procedure name is a string inside the entry, so the callback has to run before the
        // removal.
        if (unregisterCallback) unregisterCallback(connection, *key->second.procedure, id);
        // The realm is copied because the removal may erase the very key string that it is read
        // from.
        removeRegistration(std::string(*key->second.realm), id);
    }
}

void Dealer::removeSession(void* connection) {
    // Registrations go first, so that no further CALL is routed to the connection that is leaving.
    removeSessionRegistrations(connection);
    // Errors are collected here and sent only when the loop is done, so no send happens while the
    // tables are half cleared.
    std::list<PendingInvocation> orphaned;
    for (Id request : invocationsOf.take(connection)) {
        auto it = pendingInvocations.find(request);
        if (it == pendingInvocations.end()) continue;
        const PendingInvocation pending = takeInvocation(it);
        // A call made by the leaving connection has nobody left to answer and is just forgotten; a
        // late YIELD for it is ignored. If the connection had called one procedure and was serving
        // another for a different session, only that session gets an error.
        if (pending.caller != connection) orphaned.push_back(pending);
    }
    // Calls that the leaving callee was serving would otherwise never be answered.
    for (const auto& pending : orphaned) {
        // A failed send to one caller is logged and must not keep the others from getting their
        // answer.
        try {
            serverSession->send(pending.caller, Message::makeError(CALL, pending.callRequestId, "wamp.error.canceled"));
        } catch (const std::exception& e) {
            if (logger) logger->error("[{}] {}", name, e.what());
        }
    }
}

void Dealer::onRegistrationCreated(const std::string& realm, Id registration, Id session) {
    // Without a broker the dealer works as usual and publishes no registration events.
    if (!broker) return;
    // The details are read from the table, so the registration must still be there when this runs.
    broker->publish(realm, "wamp.registration.on_create", true, session, getRegistration(realm, registration));
}

void Dealer::onRegistrationDeleted(const std::string& realm, Id registration, Id session) {
    if (!broker) return;
    // The event carries just the id, as onUnregister has already removed the entry by now.
    broker->publish(realm, "wamp.registration.on_delete", true, session, registration);
}

}  // namespace wamp
}  // namespace vyr
