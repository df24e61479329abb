/*
 * Shares one SUBSCRIBE among all local handlers of a topic and passes each EVENT on to them. A
 * topic record starts as requested and becomes subscribed or failed with the router's answer; the
 * last handler to leave a subscribed topic triggers UNSUBSCRIBE. The records live in topics, while
 * handlers, pendingSubscriptions and subscriptions hold iterators to them, so a record may be
 * erased only when no entry there still refers to it. User callbacks may call subscribe and
 * unsubscribe, so state is looked up again after each one.
 */
#include "subscriber.h"

#include <stdexcept>
#include <vector>

namespace vyr {
namespace wamp {

Subscriber::Subscriber(ClientSession* s) : session(s), logger(s->getLogger()), name(s->peer->getName()) {
    Peer* peer = session->peer;
    // With replace false, the first subscriber on a peer keeps these message types; the handlers
    // of a second one are refused with an error line.
    peer->registerHandler(SUBSCRIBED, [this](void* c, const Message& m) { onSubscribed(c, m); }, false);
    peer->registerHandler(UNSUBSCRIBED, [this](void* c, const Message& m) { onUnsubscribed(c, m); }, false);
    peer->registerHandler(EVENT, [this](void* c, const Message& m) { onEvent(c, m); }, false);
    peer->registerErrorHandler(SUBSCRIBE, [this](void* c, const Message& m) { onSubscribeError(c, m); });
    peer->registerErrorHandler(UNSUBSCRIBE, [this](void* c, const Message& m) { onUnsubscribeError(c, m); });
}

uint64_t Subscriber::subscribe(const std::string& topic, const std::function<void(const Message&)>& eventHandler,
                               const std::function<void(bool, std::string)>& resultCallback) {
    if (logger)
        logger->debug("[{}] SUBSCRIBE to '{}'", name, transport::peerText(topic));
    uint64_t id = nextHandlerId++;
    auto it = topics.find(topic);
    if (it != topics.end()) {
        // Nothing is sent; a topic that has had its answer gives it at once.
        const bool answered = it->second.state != requested;
        handlers[id] = HandlerEntry{it, eventHandler, answered ? nullptr : resultCallback};
        it->second.handlerIds.insert(id);
        // A failed topic that still has handlers answers false with the stored error. A new
        // SUBSCRIBE goes out only after its last handler has left and the record is gone.
        if (answered && resultCallback)
            resultCallback(it->second.state == subscribed, it->second.error);
        return id;
    }
    it = topics.emplace(topic, TopicState{}).first;
    handlers[id] = HandlerEntry{it, eventHandler, resultCallback};
    // Every handler is in its record, also when the SUBSCRIBE below is refused: a record
    // goes only once it has none.
    it->second.handlerIds.insert(id);
    // The id of the first handler doubles as the request id: if handler 5 opens the topic, the
    // SUBSCRIBE is request 5, and the answer is found under 5.
    Id request(id);
    // Entered before the send, so that an answer finds its topic however soon it comes.
    pendingSubscriptions[request] = it;
    session->send(Message::makeSubscribe(request, topic));
    return id;
}

void Subscriber::unsubscribe(uint64_t handlerId) {
    auto h = handlers.find(handlerId);
    // An unknown id, or one already unsubscribed, changes nothing.
    if (h == handlers.end())
        return;
    // Copied out first, because erasing the handler entry destroys the iterator it holds.
    const TopicMap::iterator record = h->second.topic;
    handlers.erase(h);
    record->second.handlerIds.erase(handlerId);
    if (logger)
        logger->debug("[{}] UNSUBSCRIBE from '{}'", name, transport::peerText(record->first));
    if (!record->second.handlerIds.empty())
        return;
    if (record->second.state == subscribed)
        sendUnsubscribe(record);
    else if (record->second.state == failed)
        topics.erase(record);
    // A topic still requested is unsubscribed when its SUBSCRIBED comes.
}

// Takes the record out of the tables before sending, so a subscribe to the same topic from now on
// opens a new record with its own SUBSCRIBE. The caller's iterator is dead afterwards.
void Subscriber::sendUnsubscribe(TopicMap::iterator record) {
    const Id subscription = record->second.subscription;
    auto mapping = subscriptions.find(subscription);
    // The id may by now map to another record, if a later SUBSCRIBED carried the same one; that
    // entry has to stay.
    if (mapping != subscriptions.end() && mapping->second == record)
        subscriptions.erase(mapping);
    // Counted like the SUBSCRIBEs, so that no two requests share an id.
    const Id request(nextHandlerId++);
    // extract lets the topic name be moved out of the map's key, which is const inside the map. It
    // is kept for the log line in onUnsubscribed.
    auto node = topics.extract(record);
    pendingUnsubscriptions[request] = PendingUnsubscription{subscription, std::move(node.key())};
    session->send(Message::makeUnsubscribe(request, subscription));
}

void Subscriber::onSubscribed(void*, const Message& message) {
    // Throws for a request that is not pending, before any state has changed.
    const TopicMap::iterator record = takePendingTopic(message.request);
    if (logger)
        logger->debug("[{}] SUBSCRIBED to '{}'", name, transport::peerText(record->first));
    record->second.state = subscribed;
    record->second.subscription = message.subscription;
    record->second.error.clear();
    subscriptions[message.subscription] = record;
    if (record->second.handlerIds.empty()) {
        // Every handler went while it was requested.
        sendUnsubscribe(record);
        return;
    }
    // Must come last: a callback may unsubscribe the final handler, and the record is then gone.
    answerWaiting(record, true, "");
}

void Subscriber::onSubscribeError(void*, const Message& message) {
    const TopicMap::iterator record = takePendingTopic(message.request);
    if (logger)
        logger->warn("[{}] SUBSCRIBE ERROR to '{}'", name, transport::peerText(record->first));
    record->second.state = failed;
    record->second.error = message.error;
    // With nobody left to tell, the record goes, so that a later subscribe asks the router again.
    if (record->second.handlerIds.empty()) {
        topics.erase(record);
        return;
    }
    // The text is passed from the message and not from the record, which a callback may erase
    // while the reference is still in use.
    answerWaiting(record, false, message.error);
}

Subscriber::TopicMap::iterator Subscriber::takePendingTopic(Id request) {
    auto pending = pendingSubscriptions.find(request);
    if (pending == pendingSubscriptions.end())
        throw std::runtime_error("subscribing non existing topic");
    const TopicMap::iterator record = pending->second;
    // Each request is answered once; a second answer with the same id throws above.
    pendingSubscriptions.erase(pending);
    return record;
}

void Subscriber::answerWaiting(TopicMap::iterator record, bool ok, const std::string& error) {
    // A copy: a callback may subscribe (answered by subscribe itself) and unsubscribe.
    const std::vector<uint64_t> ids(record->second.handlerIds.begin(), record->second.handlerIds.end());
    for (uint64_t id : ids) {
        // An earlier callback in this loop may have removed the handler, so its id can lead
        // nowhere by now.
        auto h = handlers.find(id);
        if (h == handlers.end() || !h->second.resultCallback)
            continue;
        // Moved out and cleared before the call: the callback may unsubscribe its own handler and
        // so destroy the entry, and it must not run twice.
        auto callback = std::move(h->second.resultCallback);
        h->second.resultCallback = nullptr;
        callback(ok, error);
    }
}

std::string Subscriber::topicOf(Id subscription) const {
    auto it = subscriptions.find(subscription);
    // Empty when the subscription is gone, as when a handler unsubscribes the last id and then
    // throws.
    return it == subscriptions.end() ? std::string() : it->second->first;
}

void Subscriber::onEvent(void* connection, const Message& message) {
    Peer& peer = *session->peer;
    auto subscription = subscriptions.find(message.subscription);
    if (subscription == subscriptions.end()) {
        peer.logLimited(connection, spdlog::level::warn, "Subscriber::onEvent : topic not found for id {}",
                        message.subscription.value());
        return;
    }
    if (logger)
        logger->trace("[{}] processing EVENT on '{}'", name, transport::peerText(subscription->second->first));
    // The handlers in id order, looked up again after each: a handler may subscribe (the
    // new one starts with the next EVENT) and unsubscribe.
    const uint64_t end = nextHandlerId;
    uint64_t last = 0;
    for (;;) {
        // The handler just run may have ended the subscription, which stops the loop. The
        // reference to the ids below is likewise good only until the next handler is called.
        subscription = subscriptions.find(message.subscription);
        if (subscription == subscriptions.end())
            break;
        const std::set<uint64_t>& ids = subscription->second->second.handlerIds;
        // With ids 2 and 5 and end at 6, handler 2 may subscribe and get 6. The next pass still
        // takes 5, then finds 6, which is not below end, and stops.
        auto next = ids.upper_bound(last);
        if (next == ids.end() || *next >= end)
            break;
        last = *next;
        auto h = handlers.find(last);
        if (h == handlers.end())
            continue;
        // A copy: the handler may unsubscribe itself.
        const std::function<void(const Message&)> handler = h->second.eventHandler;
        // A handler that throws does not keep the later ones from the event. Only
        // std::runtime_error has its text logged; other exceptions, std::logic_error among them,
        // take the second branch.
        try {
            handler(message);
        } catch (const std::runtime_error& e) {
            peer.logLimited(connection, spdlog::level::warn, "Topic '{}', error during subscribe evaluation : '{}'",
                            transport::peerText(topicOf(message.subscription)), transport::peerText(e.what()));
        } catch (...) {
            peer.logLimited(connection, spdlog::level::warn, "No data found for topic '{}'",
                            transport::peerText(topicOf(message.subscription)));
        }
    }
}

void Subscriber::onUnsubscribed(void*, const Message& message) {
    auto it = pendingUnsubscriptions.find(message.request);
    if (logger)
        logger->debug("[{}] UNSUBSCRIBED from '{}'", name,
                      transport::peerText(it == pendingUnsubscriptions.end() ? "" : it->second.topic));
    // Unlike an unexpected SUBSCRIBED, an answer to an unknown request is only logged, with an
    // empty topic.
    if (it != pendingUnsubscriptions.end())
        pendingUnsubscriptions.erase(it);
}

void Subscriber::onUnsubscribeError(void* connection, const Message& message) {
    session->peer->logLimited(connection, spdlog::level::warn, "[{}] UNSUBSCRIBE ERROR '{}'", name,
                              transport::peerText(message.error));
    // The topic record already went when the UNSUBSCRIBE was sent, so a refusal brings no handler
    // back and only the pending entry is left to drop.
    pendingUnsubscriptions.erase(message.request);
}

}  // namespace wamp
}  // namespace vyr
