#include "forwarding.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "transport/ws_peer.h"
#include "wamp/msgpack.h"

namespace vyr {
namespace gateway {

using wamp::Id;
using wamp::Message;

namespace {

const uint8_t kFalse = 0xc2;
const char* const kPayloadSizeExceeded = "wamp.error.payload_size_exceeded";

// The most that one WAN message may hold: what our own transport takes from a peer.
constexpr uint64_t kWanLimit = transport::WsPeer::maxMessageSize;

// The largest WAN SUBSCRIBE or REGISTER for a URI: [type, request id, {}, uri].
uint64_t announcementSize(const std::string& uri) {
    return wamp::getArrayHeaderSize(4) + wamp::getInt32Size(wamp::REGISTER) + wamp::getUInt64Size(Id::kMax) + 1 +
           wamp::getStringSize(uri);
}

const char* typeName(int32_t type) {
    switch (type) {
        case wamp::SUBSCRIBE: return "SUBSCRIBE";
        case wamp::REGISTER: return "REGISTER";
        case wamp::PUBLISH: return "PUBLISH";
        case wamp::CALL: return "CALL";
        case wamp::YIELD: return "YIELD";
        default: return "ERROR";
    }
}

// What a topic or procedure costs the heap besides its URI (table nodes on both sides), and
// how much of it has to be freed before the heap is trimmed.
constexpr uint64_t kRecordCost = 512;
constexpr uint64_t kTrimStep = 1024 * 1024;

// Announcements lost with a link that are logged one by one; the rest are counted.
constexpr uint64_t kLostLogged = 10;

// Whether the WAN client may send a URI that `check` (a builder's check) accepts.
bool forwardable(void (*check)(const std::string&), const std::string& uri) {
    try {
        check(uri);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

Gateway::Gateway(wamp::Router& router, const std::string& realm, std::shared_ptr<spdlog::logger> logger)
    : router(router), realm(realm), logger(std::move(logger)) {
    // The local side is the gateway's from the start, with or without a WAN connection.
    wamp::Peer& local = router.peer;
    // A SUBSCRIBE or REGISTER whose WAN form would be too big is refused before the local
    // Broker or Dealer answers it.
    local.registerHandler(
        wamp::SUBSCRIBE,
        [this](void* c, const Message& m) {
            if (!refuseAnnouncement(c, m, m.topic)) this->router.broker.onSubscribe(c, m);
        },
        true);
    local.registerHandler(
        wamp::REGISTER,
        [this](void* c, const Message& m) {
            if (!refuseAnnouncement(c, m, m.procedure)) this->router.dealer.onRegister(c, m);
        },
        true);
    router.broker.subscribeCallback = [this](Id, const std::string& topic) { onLocalSubscribed(topic); };
    router.broker.unsubscribeCallback = [this](Id, const std::string& topic) { onLocalTopicGone(topic); };
    local.registerHandler(wamp::PUBLISH, [this](void* c, const Message& m) { onLocalPublish(c, m); }, true);
    router.dealer.registerCallback = [this](void*, const std::string& procedure, Id) { onLocalRegistered(procedure); };
    router.dealer.unregisterCallback = [this](void*, const std::string& procedure, Id registration) {
        onLocalRegistrationGone(procedure, registration);
    };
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
    // What departed clients held is freed once the WAN router has let go of it too.
    auto releasing = [this](const wamp::MessageHandler& handler) -> wamp::MessageHandler {
        return [this, handler](void* c, const Message& m) {
            handler(c, m);
            releaseMemory();
        };
    };
    wamp::Subscriber* subscriber = &link.client->subscriber;
    wamp::Callee* callee = &link.client->callee;
    remote.registerHandler(
        wamp::UNSUBSCRIBED, releasing([subscriber](void* c, const Message& m) { subscriber->onUnsubscribed(c, m); }),
        true);
    remote.registerErrorHandler(
        wamp::UNSUBSCRIBE, releasing([subscriber](void* c, const Message& m) { subscriber->onUnsubscribeError(c, m); }),
        true);
    remote.registerHandler(
        wamp::UNREGISTERED, releasing([callee](void* c, const Message& m) { callee->onUnregistered(c, m); }), true);
    remote.registerErrorHandler(
        wamp::UNREGISTER, releasing([callee](void* c, const Message& m) { callee->onUnregisterError(c, m); }), true);
}

void Gateway::detach() {
    if (!wan) return;
    if (wan->joined) {
        // What the WAN router never answered may be what made it close the link: each is made
        // again on its own, and one lost again then waits for the link to stay up.
        uint64_t noted = 0;
        for (const auto& pending : wan->client->subscriber.pendingSubscriptions) {
            const auto& record = *pending.second;
            if (!record.second.handlerIds.empty()) noteLost(lostTopics, "SUBSCRIBE", record.first, noted++);
        }
        // A procedure may wait for two answers (its callee went and came back meanwhile).
        std::set<std::string> procedures;
        for (const auto& pending : wan->client->callee.pendingRegistrations) {
            if (localRegistration(pending.second.procedure)) procedures.insert(pending.second.procedure);
        }
        for (const std::string& procedure : procedures) noteLost(lostProcedures, "REGISTER", procedure, noted++);
        if (noted > kLostLogged && logger)
            logger->warn("{} more WAN SUBSCRIBEs and REGISTERs unanswered at the loss of the WAN link: each made "
                         "again on its own",
                         noted - kLostLogged);
    }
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

void Gateway::noteLost(LostAnnouncements& lost, const char* what, const std::string& uri, uint64_t index) {
    const unsigned losses = lost.lost(uri);
    if (!logger || index >= kLostLogged) return;
    if (losses == 1) {
        logger->warn("WAN {} '{}' unanswered at the loss of the WAN link: made again on its own", what,
                     transport::peerText(uri));
        return;
    }
    const auto pause = std::chrono::duration_cast<std::chrono::seconds>(LostAnnouncements::pause(losses));
    logger->warn("WAN {} '{}' unanswered at the loss of the WAN link {} times in a row (the WAN router may refuse "
                 "it, for one as too big): made again on its own once the link has stayed up for {} s",
                 what, transport::peerText(uri), losses, pause.count());
}

void Gateway::onWanJoined(Id session) {
    if (logger) logger->info("connected to main router session={}", session.value());
    if (!wan) return;
    wan->joined = true;
    wan->joinedAt = LostAnnouncements::Clock::now();
    for (Id session : departures) wan->client->publisher.publish<Id>("vyr.leave", session);
    departures.clear();
    // A new WAN session knows nothing of what the local clients hold: announce it again,
    // the lost announcements one at a time afterwards.
    auto topics = router.broker.topics.find(realm);
    if (topics != router.broker.topics.end()) {
        for (const auto& entry : topics->second) {
            if (!entry.second.subscribers.empty()) onLocalSubscribed(entry.first);
        }
    }
    auto procedures = router.dealer.registrations.find(realm);
    if (procedures != router.dealer.registrations.end()) {
        for (const auto& entry : procedures->second) {
            if (entry.second.session) onLocalRegistered(entry.first);  // the router's own stay local
        }
    }
    retryNext();
}

void Gateway::onWanJoinFailed(const std::string& reason) {
    if (logger) logger->error("Connection failed '{}'", transport::peerText(reason));
}

bool Gateway::fits(uint64_t size, int32_t type) {
    if (size <= kWanLimit) return true;
    if (logger)
        logger->warn("local {} refused: forwarded it would take {} bytes, more than the {} that a WAN message may have",
                     typeName(type), size, kWanLimit);
    return false;
}

bool Gateway::refuseAnnouncement(void* connection, const Message& message, const std::string& uri) {
    router.serverSession.getRealm(connection);  // only a joined session may subscribe or register
    if (fits(announcementSize(uri), message.type)) return false;
    router.serverSession.send(connection, Message::makeError(message.type, message.request, kPayloadSizeExceeded));
    return true;
}

bool Gateway::subscribedOnWan(const std::string& topic) const {
    const auto& topics = wan->client->subscriber.topics;
    auto it = topics.find(topic);
    return it != topics.end() && !it->second.handlerIds.empty();
}

bool Gateway::hasLocalSubscribers(const std::string& topic) const {
    auto topics = router.broker.topics.find(realm);
    if (topics == router.broker.topics.end()) return false;
    auto it = topics->second.find(topic);
    return it != topics->second.end() && !it->second.subscribers.empty();
}

void Gateway::onLocalSubscribed(const std::string& topic) {
    // Before the WAN join, the join itself announces every local topic; a lost announcement
    // waits for its turn.
    if (!wan || !wan->joined || subscribedOnWan(topic)) return;
    if (lostTopics.contains(topic)) return;
    // A topic that the WAN client may not subscribe to stays local.
    if (!forwardable(wamp::validateTopic, topic)) return;
    subscribeWan(topic, false);
}

void Gateway::subscribeWan(const std::string& topic, bool retry) {
    ++wan->unanswered;
    // The handlers hold no copy of the topic: the WAN subscriber keeps the one it needs.
    wan->client->subscriber.subscribe(
        topic, [this](const Message& event) { onWanEvent(event); },
        [this, retry](bool, std::string) { answered(retry, lostTopics); });
}

void Gateway::onWanEvent(const Message& event) {
    const auto& subscriptions = wan->client->subscriber.subscriptions;
    auto it = subscriptions.find(event.subscription);
    if (it != subscriptions.end()) router.broker.publishMessage(realm, it->second->first, false, event);
}

void Gateway::onLocalTopicGone(const std::string& topic) {
    released += topic.size() + kRecordCost;
    lostTopics.forget(topic);
    if (!wan) return;
    wamp::Subscriber& subscriber = wan->client->subscriber;
    auto record = subscriber.topics.find(topic);
    if (record == subscriber.topics.end() || record->second.handlerIds.empty()) return;
    // Its answer, when it is still to come, no longer matters.
    const bool awaited = record->second.state == wamp::Subscriber::requested;
    const std::vector<uint64_t> handlers(record->second.handlerIds.begin(), record->second.handlerIds.end());
    for (uint64_t id : handlers) subscriber.unsubscribe(id);
    if (!awaited) return;
    const bool retried = wan->retrying == WanLink::topic && wan->retryUri == topic;
    answered(retried, lostTopics);
}

void Gateway::onLocalRegistered(const std::string& procedure) {
    if (!wan || !wan->joined) return;
    if (lostProcedures.contains(procedure)) return;
    if (!forwardable(wamp::validateProcedure, procedure)) return;
    registerWan(procedure, false);
}

void Gateway::registerWan(const std::string& procedure, bool retry) {
    ++wan->unanswered;
    wan->client->callee.registerGenericProcedure(
        procedure, [this](const Message& invocation) { return onWanInvocation(invocation); },
        [this, retry](Id registration, std::string error) { onWanRegistered(retry, registration, error); });
}

void Gateway::onWanRegistered(bool retry, Id registration, const std::string& error) {
    answered(retry, lostProcedures);
    // Refused: the local callee is not told; a later local registration tries again.
    if (!error.empty()) return;
    const auto& procedures = wan->client->callee.registrations;
    auto it = procedures.find(registration);
    const wamp::Registration* local = it == procedures.end() ? nullptr : localRegistration(it->second.procedure);
    // One WAN registration for the local callee that holds the procedure now; none once it has gone.
    if (local && !wan->registrations.count(local->registrationId))
        wan->registrations[local->registrationId] = registration;
    else
        wan->client->callee.unregisterProcedure(registration, nullptr);
}

void Gateway::onLocalRegistrationGone(const std::string& procedure, Id registration) {
    released += procedure.size() + kRecordCost;
    lostProcedures.forget(procedure);
    if (!wan) return;
    auto it = wan->registrations.find(registration);
    if (it == wan->registrations.end()) return;  // a REGISTER still unanswered is undone by its answer
    wan->client->callee.unregisterProcedure(it->second, nullptr);
    wan->registrations.erase(it);
}

void Gateway::answered(bool retry, LostAnnouncements& lost) {
    --wan->unanswered;
    if (retry) {
        lost.forget(wan->retryUri);
        wan->retrying = WanLink::none;
        wan->retryUri.clear();
    }
    retryNext();
}

void Gateway::poll() {
    if (lostTopics.empty() && lostProcedures.empty()) return;
    retryNext();
}

void Gateway::retryNext() {
    if (!wan || !wan->joined || wan->retrying != WanLink::none || wan->unanswered > 0) return;
    if (!retryFirst(lostTopics, WanLink::topic)) retryFirst(lostProcedures, WanLink::procedure);
}

bool Gateway::retryFirst(LostAnnouncements& lost, WanLink::Retry kind) {
    const auto now = LostAnnouncements::Clock::now();
    while (const std::string* due = lost.due(wan->joinedAt, now)) {
        const std::string uri = *due;
        // Local clients may have let go of it meanwhile.
        const bool held =
            kind == WanLink::topic
                ? hasLocalSubscribers(uri) && !subscribedOnWan(uri) && forwardable(wamp::validateTopic, uri)
                : localRegistration(uri) && forwardable(wamp::validateProcedure, uri);
        if (!held) {
            lost.forget(uri);
            continue;
        }
        if (lost.losses(uri) > 1 && logger)
            logger->info("WAN {} '{}' made again on its own, the link having stayed up for {} s",
                         kind == WanLink::topic ? "SUBSCRIBE" : "REGISTER", transport::peerText(uri),
                         std::chrono::duration_cast<std::chrono::seconds>(now - wan->joinedAt).count());
        wan->retrying = kind;
        wan->retryUri = uri;
        if (kind == WanLink::topic)
            subscribeWan(uri, true);
        else
            registerWan(uri, true);
        return true;
    }
    return false;
}

const wamp::Registration* Gateway::localRegistration(const std::string& procedure) const {
    auto procedures = router.dealer.registrations.find(realm);
    if (procedures == router.dealer.registrations.end()) return nullptr;
    auto it = procedures->second.find(procedure);
    if (it == procedures->second.end() || !it->second.session) return nullptr;
    return &it->second;
}

void Gateway::onLocalPublish(void* connection, const Message& message) {
    router.serverSession.getRealm(connection);  // only a joined session may publish
    if (wamp::isReservedUri(message.topic)) {
        // Only routers publish there: a WAN router would pass it on as its own meta event.
        router.broker.refusePublish(connection, message, "wamp.error.invalid_uri");
        return;
    }
    Message publish = Message::makePublish(message.request, message.topic);
    publish.referArgs(message);
    publish.attributes.setEncoded("exclude_me", &kFalse, 1);
    if (!fits(publish, wamp::PUBLISH)) {
        router.broker.refusePublish(connection, message, kPayloadSizeExceeded);
        return;
    }
    if (wan) wan->client->peer.send(publish);
}

Message Gateway::onWanInvocation(const Message& invocation) {
    const auto& procedures = wan->client->callee.registrations;
    auto it = procedures.find(invocation.registration);
    const wamp::Registration* registration = it == procedures.end() ? nullptr : localRegistration(it->second.procedure);
    if (!registration)
        return Message::makeError(wamp::INVOCATION, invocation.request, "wamp.error.no_such_procedure");
    Message local = Message::makeInvocation(invocation.request, registration->registrationId);
    local.referArgs(invocation);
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

void Gateway::sendAnswer(const Message& answer, int32_t type) {
    if (fits(answer, type))
        wan->client->peer.send(answer);
    else
        wan->client->peer.send(Message::makeError(wamp::INVOCATION, answer.request, kPayloadSizeExceeded));
}

void Gateway::onLocalYield(void* connection, const Message& message) {
    if (!takeInvocation(connection, message.request)) return;
    Message yield = Message::makeYield(message.request);
    yield.referArgs(message);
    sendAnswer(yield, wamp::YIELD);
}

void Gateway::onLocalInvocationError(void* connection, const Message& message) {
    if (!takeInvocation(connection, message.request)) return;
    // The WAN caller gets a valid URI, as from our own router.
    sendAnswer(Message::makeRelayedError(wamp::INVOCATION, message.request, message), wamp::ERROR);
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
    call.referArgs(message);
    if (!fits(call, wamp::CALL)) {
        router.serverSession.send(connection, Message::makeError(wamp::CALL, message.request, kPayloadSizeExceeded));
        return;
    }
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
    result.referArgs(message);
    router.serverSession.send(pending.connection, result);
}

void Gateway::onWanCallError(const Message& message) {
    PendingCall pending;
    if (!takeCall(message.request, pending)) return;
    Message error = Message::makeError(wamp::CALL, pending.request, message.error);
    error.referArgs(message);
    router.serverSession.send(pending.connection, error);
}

void Gateway::releaseMemory() {
    // The WAN client's tables and messages for the UNSUBSCRIBEs and UNREGISTERs still take up
    // the heap until the WAN router has answered them all: once more then.
    const bool settled = !wan || (wan->client->subscriber.pendingUnsubscriptions.empty() &&
                                  wan->client->callee.pendingUnregistrations.empty());
    if (released >= kTrimStep) {
        released = 0;
        trimWhenSettled = !settled;
    } else if (trimWhenSettled && settled) {
        trimWhenSettled = false;
    } else {
        return;
    }
#ifdef __GLIBC__
    // Freed small blocks lie scattered over the heap, which free() alone never gives back.
    malloc_trim(0);
#endif
}

void Gateway::onLocalJoin(Id session) {
    ++users;
    if (logger) logger->info("peer '{}' connected, {} users", session.value(), users);
}

void Gateway::onLocalLeave(Id session) {
    --users;
    if (logger) logger->info("peer '{}' disconnected, {} users", session.value(), users);
    // Seen while no WAN session is there: announced after the next join.
    if (wan && wan->joined)
        wan->client->publisher.publish<Id>("vyr.leave", session);
    else
        departures.push_back(session);
}

void Gateway::onLocalSessionEnd(void* connection) {
    releaseMemory();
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
