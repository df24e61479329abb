#include "forwarding.h"

#include <exception>
#include <utility>

namespace vyr {
namespace gateway {

using wamp::Id;
using wamp::Message;

namespace {

const uint8_t kFalse = 0xc2;

}  // namespace

Gateway::Gateway(wamp::Router& router, const std::string& realm, std::shared_ptr<spdlog::logger> logger)
    : router(router), realm(realm), logger(std::move(logger)) {
    // The local side is the gateway's from the start, with or without a WAN connection.
    wamp::Peer& local = router.peer;
    router.broker.subscribeCallback = [this](Id, const std::string& topic) { onLocalSubscribe(topic); };
    local.registerHandler(wamp::PUBLISH, [this](void* c, const Message& m) { onLocalPublish(c, m); }, true);
    router.dealer.registerCallback = [this](void*, const std::string& procedure, Id) { onLocalRegister(procedure); };
    local.registerHandler(wamp::YIELD, [this](void* c, const Message& m) { onLocalYield(c, m); }, true);
    local.registerHandler(wamp::CALL, [this](void* c, const Message& m) { onLocalCall(c, m); }, true);
    router.joinCallback = [this](Id session) { onLocalJoin(session); };
    router.leaveCallback = [this](Id session) { onLocalLeave(session); };
    // Errors go back the way their request came.
    local.registerErrorHandler(wamp::INVOCATION, [this](void* c, const Message& m) { onLocalInvocationError(c, m); },
                               true);
    // Every end of a local session (GOODBYE, ABORT, lost connection) forgets what was
    // forwarded for it.
    router.serverSession.leaveListeners.push_back([this](void* connection) { onLocalSessionEnd(connection); });
}

void Gateway::attach(WanLink& link) {
    wan = &link;
    wamp::Peer& remote = link.client->peer;
    remote.registerHandler(wamp::RESULT, [this](void*, const Message& m) { onWanResult(m); }, true);
    remote.registerErrorHandler(wamp::CALL, [this](void*, const Message& m) { onWanCallError(m); }, true);
}

void Gateway::detach() {
    if (!wan) return;
    // Nobody will answer these any more.
    for (const auto& entry : wan->pendingCalls) {
        try {
            router.serverSession.send(entry.second.connection,
                                      Message::makeError(wamp::CALL, entry.second.request, "wamp.error.canceled"));
        } catch (const std::exception& e) {
            if (logger) logger->error("{}", e.what());
        }
    }
    wan->pendingCalls.clear();
    wan = nullptr;
}

void Gateway::onWanJoined(Id session) {
    if (logger) logger->info("connected to main router session={}", session.value());
    if (!wan) return;
    wan->joined = true;
    // A new WAN session knows nothing of what the local clients hold: announce it again.
    auto topics = router.broker.topics.find(realm);
    if (topics != router.broker.topics.end()) {
        for (const auto& entry : topics->second) {
            if (entry.second.subscribers.empty()) continue;
            try {
                subscribeWan(entry.first);
            } catch (const std::exception& e) {
                if (logger) logger->error("{}", e.what());
            }
        }
    }
    auto procedures = router.dealer.registrations.find(realm);
    if (procedures != router.dealer.registrations.end()) {
        for (const auto& entry : procedures->second) {
            if (!entry.second.session) continue;  // the router's own procedures stay local
            try {
                registerWan(entry.first);
            } catch (const std::exception& e) {
                if (logger) logger->error("{}", e.what());
            }
        }
    }
}

void Gateway::onWanJoinFailed(const std::string& reason) {
    if (logger) logger->error("Connection failed '{}'", reason);
}

void Gateway::onLocalSubscribe(const std::string& topic) {
    // Before the WAN join, the join itself subscribes every local topic.
    if (wan && wan->joined) subscribeWan(topic);
}

void Gateway::subscribeWan(const std::string& topic) {
    if (wan->subscribedTopics.count(topic)) return;
    const std::string localRealm = realm;
    wan->client->subscriber.subscribe(
        topic,
        [this, localRealm, topic](const Message& event) {
            router.broker.publishMessage(localRealm, topic, false, event);
        },
        nullptr);
    wan->subscribedTopics.insert(topic);
}

void Gateway::onLocalPublish(void* connection, const Message& message) {
    router.serverSession.getRealm(connection);  // only a joined session may publish
    Message publish = Message::makePublish(message.request, message.topic);
    publish.copyArgs(message);
    publish.attributes.setEncoded("exclude_me", &kFalse, 1);
    if (wan) wan->client->peer.send(publish);
}

void Gateway::onLocalRegister(const std::string& procedure) {
    if (wan && wan->joined) registerWan(procedure);
}

void Gateway::registerWan(const std::string& procedure) {
    // One WAN registration per procedure for the whole WAN session: each INVOCATION goes to
    // whichever local callee holds the procedure at that moment.
    if (wan->registeredProcedures.count(procedure)) return;
    WanLink* link = wan;
    wan->client->callee.registerGenericProcedure(
        procedure, [this, procedure](const Message& invocation) { return onWanInvocation(procedure, invocation); },
        [link, procedure](Id, std::string error) {
            // Refused: a later local registration tries again.
            if (!error.empty()) link->registeredProcedures.erase(procedure);
        });
    wan->registeredProcedures.insert(procedure);
}

const wamp::Registration* Gateway::localRegistration(const std::string& procedure) const {
    auto procedures = router.dealer.registrations.find(realm);
    if (procedures == router.dealer.registrations.end()) return nullptr;
    auto it = procedures->second.find(procedure);
    if (it == procedures->second.end() || !it->second.session) return nullptr;
    return &it->second;
}

Message Gateway::onWanInvocation(const std::string& procedure, const Message& invocation) {
    const wamp::Registration* registration = localRegistration(procedure);
    if (!registration || !wan)
        return Message::makeError(wamp::INVOCATION, invocation.request, "wamp.error.no_such_procedure");
    Message local = Message::makeInvocation(invocation.request, registration->registrationId);
    local.copyArgs(invocation);
    wan->pendingInvocations[invocation.request] = registration->session;
    router.peer.sendTo(registration->session, local);
    // The answer is the local callee's YIELD or ERROR, later.
    return Message::makeAbort("delayed response");
}

bool Gateway::takeInvocation(void* connection, Id request) {
    if (!wan) return false;
    auto it = wan->pendingInvocations.find(request);
    if (it == wan->pendingInvocations.end() || it->second != connection) return false;
    wan->pendingInvocations.erase(it);
    return true;
}

void Gateway::onLocalYield(void* connection, const Message& message) {
    if (!takeInvocation(connection, message.request)) return;
    Message yield = Message::makeYield(message.request);
    yield.copyArgs(message);
    wan->client->peer.send(yield);
}

void Gateway::onLocalInvocationError(void* connection, const Message& message) {
    if (!takeInvocation(connection, message.request)) return;
    Message error = Message::makeError(wamp::INVOCATION, message.request, message.error);
    error.copyArgs(message);
    wan->client->peer.send(error);
}

void Gateway::onLocalCall(void* connection, const Message& message) {
    router.serverSession.getRealm(connection);  // only a joined session may call
    if (!wan || !wan->joined) {
        // No WAN session would ever answer it.
        router.serverSession.send(connection, Message::makeError(wamp::CALL, message.request, "wamp.error.canceled"));
        return;
    }
    // Local callers number their requests independently: the WAN router sees ours.
    Id request = Id::Random();
    while (wan->pendingCalls.count(request)) request = Id::Random();
    Message call = Message::makeCall(request, message.procedure);
    call.copyArgs(message);
    wan->pendingCalls[request] = PendingCall{connection, message.request};
    wan->client->peer.send(call);
}

bool Gateway::takeCall(Id request, PendingCall& pending) {
    if (!wan) return false;
    auto it = wan->pendingCalls.find(request);
    if (it == wan->pendingCalls.end()) return false;
    pending = it->second;
    wan->pendingCalls.erase(it);
    return true;
}

void Gateway::onWanResult(const Message& message) {
    PendingCall pending;
    if (!takeCall(message.request, pending)) return;
    Message result = Message::makeResult(pending.request);
    result.copyArgs(message);
    router.serverSession.send(pending.connection, result);
}

void Gateway::onWanCallError(const Message& message) {
    PendingCall pending;
    if (!takeCall(message.request, pending)) return;
    Message error = Message::makeError(wamp::CALL, pending.request, message.error);
    error.copyArgs(message);
    router.serverSession.send(pending.connection, error);
}

void Gateway::onLocalJoin(Id session) {
    ++users;
    if (logger) logger->info("peer '{}' connected, {} users", session.value(), users);
}

void Gateway::onLocalLeave(Id session) {
    --users;
    if (logger) logger->info("peer '{}' disconnected, {} users", session.value(), users);
    if (wan) wan->client->publisher.publish<Id>("vyr.leave", session);
}

void Gateway::onLocalSessionEnd(void* connection) {
    if (!wan) return;
    for (auto it = wan->pendingCalls.begin(); it != wan->pendingCalls.end();) {
        if (it->second.connection == connection)
            it = wan->pendingCalls.erase(it);
        else
            ++it;
    }
    // Invocations that the leaving callee was serving: their WAN callers get an answer.
    for (auto it = wan->pendingInvocations.begin(); it != wan->pendingInvocations.end();) {
        if (it->second != connection) {
            ++it;
            continue;
        }
        const Id request = it->first;
        it = wan->pendingInvocations.erase(it);
        wan->client->peer.send(Message::makeError(wamp::INVOCATION, request, "wamp.error.canceled"));
    }
}

}  // namespace gateway
}  // namespace vyr
