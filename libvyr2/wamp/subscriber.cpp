#include "subscriber.h"

#include <stdexcept>

namespace vyr {
namespace wamp {

Subscriber::Subscriber(ClientSession* s) : session(s), logger(s->getLogger()), name(s->peer->getName()) {
    Peer* peer = session->peer;
    peer->registerHandler(SUBSCRIBED, [this](void* c, const Message& m) { onSubscribed(c, m); }, false);
    peer->registerHandler(UNSUBSCRIBED, [this](void* c, const Message& m) { onUnsubscribed(c, m); }, false);
    peer->registerHandler(EVENT, [this](void* c, const Message& m) { onEvent(c, m); }, false);
    peer->registerErrorHandler(SUBSCRIBE, [this](void* c, const Message& m) { onSubscribeError(c, m); });
    peer->registerErrorHandler(UNSUBSCRIBE, [this](void* c, const Message& m) { onUnsubscribeError(c, m); });
}

uint64_t Subscriber::subscribe(const std::string& topic, const std::function<void(const Message&)>& eventHandler,
                               const std::function<void(bool, std::string)>& resultCallback) {
    if (logger)
        logger->debug("[{}] SUBSCRIBE to '{}'", name, topic);
    uint64_t id = nextHandlerId++;
    handlers[id] = HandlerEntry{topic, eventHandler, resultCallback};
    auto it = topics.find(topic);
    if (it == topics.end()) {
        topics.emplace(topic, TopicState{});
        Id request(id);
        pendingSubscriptions[request] = topic;
        session->send(Message::makeSubscribe(request, topic));
    } else if (it->second.state != requested && resultCallback) {
        resultCallback(it->second.state == subscribed, it->second.error);
    }
    // Looked up again: the result callback may have subscribed further topics.
    topics[topic].handlerIds.insert(id);
    return id;
}

void Subscriber::onSubscribed(void*, const Message& message) {
    std::string topic = takePendingTopic(message.request);
    if (logger)
        logger->debug("[{}] SUBSCRIBED to '{}'", name, topic);
    TopicState& record = topics[topic];
    record.state = subscribed;
    record.subscription = message.subscription;
    record.error.clear();
    subscriptions[message.subscription] = topic;
    answerWaiting(record, true, "");
}

void Subscriber::onSubscribeError(void*, const Message& message) {
    std::string topic = takePendingTopic(message.request);
    if (logger)
        logger->warn("[{}] SUBSCRIBE ERROR to '{}'", name, topic);
    TopicState& record = topics[topic];
    record.state = failed;
    record.error = message.error;
    answerWaiting(record, false, message.error);
}

std::string Subscriber::takePendingTopic(Id request) {
    auto pending = pendingSubscriptions.find(request);
    if (pending == pendingSubscriptions.end())
        throw std::runtime_error("subscribing non existing topic");
    std::string topic = std::move(pending->second);
    pendingSubscriptions.erase(pending);
    return topic;
}

void Subscriber::answerWaiting(const TopicState& record, bool ok, const std::string& error) {
    // Handlers added by a callback below were answered by subscribe itself.
    const uint64_t end = nextHandlerId;
    for (auto id = record.handlerIds.begin(); id != record.handlerIds.end() && *id < end; ++id) {
        auto h = handlers.find(*id);
        if (h != handlers.end() && h->second.resultCallback)
            h->second.resultCallback(ok, error);
    }
}

void Subscriber::onEvent(void*, const Message& message) {
    auto subscription = subscriptions.find(message.subscription);
    if (subscription == subscriptions.end()) {
        if (logger)
            logger->warn("Subscriber::onEvent : topic not found for id {}", message.subscription.value());
        return;
    }
    const std::string& topic = subscription->second;
    auto record = topics.find(topic);
    if (record == topics.end()) {
        if (logger)
            logger->warn("Topic '{}', unknown error during subscribe evaluation", topic);
        return;
    }
    if (logger)
        logger->trace("[{}] processing EVENT on '{}'", name, topic);
    // Handlers subscribed from within a handler start with the next EVENT.
    const uint64_t end = nextHandlerId;
    const std::set<uint64_t>& ids = record->second.handlerIds;
    for (auto id = ids.begin(); id != ids.end() && *id < end; ++id) {
        auto h = handlers.find(*id);
        if (h == handlers.end())
            continue;
        try {
            h->second.eventHandler(message);
        } catch (const std::runtime_error& e) {
            if (logger)
                logger->warn("Topic '{}', error during subscribe evaluation : '{}'", topic, e.what());
        } catch (...) {
            if (logger)
                logger->warn("No data found for topic '{}'", topic);
        }
    }
}

// No UNSUBSCRIBE is ever sent: a reply to a request id that is not pending
// touches no table (it would otherwise drop the record of the topic "").
void Subscriber::onUnsubscribed(void*, const Message& message) {
    auto it = pendingUnsubscriptions.find(message.request);
    PendingUnsubscription entry;
    if (it != pendingUnsubscriptions.end())
        entry = std::move(it->second);
    if (logger)
        logger->debug("[{}] UNSUBSCRIBED from '{}'", name, entry.topic);
    if (it == pendingUnsubscriptions.end())
        return;
    pendingUnsubscriptions.erase(it);
    dropSubscription(entry);
    if (entry.resultCallback)
        entry.resultCallback(true, "");
}

void Subscriber::onUnsubscribeError(void*, const Message& message) {
    auto it = pendingUnsubscriptions.find(message.request);
    if (it == pendingUnsubscriptions.end())
        return;
    PendingUnsubscription entry = std::move(it->second);
    pendingUnsubscriptions.erase(it);
    dropSubscription(entry);
    if (entry.resultCallback)
        entry.resultCallback(false, message.error);
}

void Subscriber::dropSubscription(const PendingUnsubscription& entry) {
    subscriptions.erase(entry.subscription);
    topics.erase(entry.topic);
    handlers.erase(entry.handlerId);
}

}  // namespace wamp
}  // namespace vyr
