/*
 * Routes publications to the subscribers of a topic, both client connections and functions inside
 * the router. Control enters through the handlers that the constructor registers with the peer,
 * through the session's leave listener, and through the router's own publish calls. A client
 * subscription is recorded in the topic table, in the index by id and in the list per connection;
 * subscribing and dropSubscriber keep the three in step. A client's PUBLISH runs the router's
 * functions before the event goes out, while a publication by the router sends the event first.
 */
#include "broker.h"

#include <stdexcept>
#include <vector>

namespace vyr {
namespace wamp {

void appendArgument(Message& message, const MessageAttributes& value) {
    PackBuffer pb;
    packAttributes(pb, value);
    message.addEncodedArgument(pb.data(), pb.size());
}

// The handlers capture this, so the broker must stay alive for as long as the peer or the session
// may call them.
Broker::Broker(ServerSession* serverSession)
    : serverSession(serverSession), logger(serverSession->peer->logger), name(serverSession->peer->name) {
    Peer* peer = serverSession->peer;
    peer->registerHandler(SUBSCRIBE, [this](void* c, const Message& m) { onSubscribe(c, m); });
    peer->registerHandler(UNSUBSCRIBE, [this](void* c, const Message& m) { onUnsubscribe(c, m); });
    peer->registerHandler(PUBLISH, [this](void* c, const Message& m) { onPublish(c, m); });
    serverSession->leaveListeners.push_back([this](void* c) { removeSession(c); });
}

void Broker::onSubscribe(void* connection, const Message& message) {
    const std::string realm = serverSession->getRealm(connection);
    if (logger) logger->debug("[{}] on SUBSCRIBE on '{}'", name, transport::peerText(message.topic));

    auto realmIt = topics.try_emplace(realm).first;
    auto& realmTopics = realmIt->second;
    auto it = realmTopics.find(message.topic);
    // Only the first SUBSCRIBE to a topic in a realm draws an id; later ones share it. Starting
    // from 1, the first topic gets 1 and the next 2, whatever their realms, since the counter is
    // common to all.
    if (it == realmTopics.end()) {
        const Id id = nextSubscriptionId;
        nextSubscriptionId = Id(id.value() + 1);
        it = realmTopics.emplace(message.topic, Topic{id, {}, {}}).first;
        // Pointers to the keys are sound because std::map never moves its nodes; they hold until
        // the record is erased.
        topicKeys[id] = TopicKey{&realmIt->first, &it->first};
    }
    it->second.subscribers.insert(connection);
    const Id subscription = it->second.subscriptionId;
    subscriptionsOf.add(connection, subscription);

    // The reply goes first, so that an event published by the callback is sent after the id it
    // refers to.
    serverSession->send(connection, Message::makeSubscribed(message.request, subscription));
    if (subscribeCallback) subscribeCallback(subscription, message.topic);
}

void Broker::onUnsubscribe(void* connection, const Message& message) {
    const std::string realm = serverSession->getRealm(connection);
    if (logger) logger->debug("[{}] on UNSUBSCRIBE on '{}'", name, message.subscription.value());

    const Topic* t = findById(realm, message.subscription);
    // An id of another realm, or one that this connection doesn't hold, is answered like an
    // unknown id.
    if (t && t->subscribers.count(connection)) {
        if (!connection) throw std::runtime_error("removeSubscription : subscriber_id not set");
        // May erase the record, so t must not be used after this call.
        dropSubscriber(message.subscription, connection);
        serverSession->send(connection, Message::makeUnsubscribed(message.request));
        return;
    }
    serverSession->send(connection,
                        Message::makeError(UNSUBSCRIBE, message.request, "wamp.error.no_such_subscription"));
}

namespace {

// The received Options' flag `key`: whether it holds MessagePack true, `absent` without it.
bool optionFlag(const Message& message, const std::string& key, bool absent) {
    // The default applies only when the key is missing: a value that is present but not true, such
    // as the integer 1, gives false even where `absent` is true.
    auto slice = message.inAttributes.find(key);
    if (!slice) return absent;
    return slice->size > 0 && *message.inAttributes.at(*slice) == 0xc3;
}

}  // namespace

void Broker::onPublish(void* connection, const Message& message) {
    const std::string realm = serverSession->getRealm(connection);
    // Tested before the lookup, so a reserved topic is refused whether or not it has subscribers.
    if (isReservedUri(message.topic)) {
        // Only the router publishes there.
        refusePublish(connection, message, "wamp.error.invalid_uri");
        return;
    }

    const bool exclude = optionFlag(message, "exclude_me", true);

    Topic* t = find(realm, message.topic);
    if (!t) return;
    callServerSideSubscribers(*t, message);

    Message event = Message::makeEvent(t->subscriptionId, Id::Random());
    event.referArgs(message);
    sendEvent(connection, *t, event, exclude);
}

void Broker::refusePublish(void* connection, const Message& message, const std::string& error) {
    if (optionFlag(message, "acknowledge", false))
        serverSession->send(connection, Message::makeError(PUBLISH, message.request, error));
}

void Broker::removeSession(void* connection) {
    // Each id takes the same path as an UNSUBSCRIBE, so the callback and the removal of unused
    // records happen here too.
    for (Id subscription : subscriptionsOf.take(connection)) dropSubscriber(subscription, connection);
}

// Ids are unique across realms, so the realm must be compared as well: otherwise a client could
// reach a subscription of another realm by its number.
Topic* Broker::findById(const std::string& realm, Id subscription) {
    auto key = topicKeys.find(subscription);
    if (key == topicKeys.end() || *key->second.realm != realm) return nullptr;
    Topic* t = find(realm, *key->second.topic);
    return t && t->subscriptionId == subscription ? t : nullptr;
}

// With subscribers A and B, dropping A only shortens the set; dropping B then empties it, calls
// unsubscribeCallback and, if no router function is left, removes the record.
void Broker::dropSubscriber(Id subscription, void* connection) {
    subscriptionsOf.remove(connection, subscription);
    auto key = topicKeys.find(subscription);
    if (key == topicKeys.end()) return;
    auto realmIt = topics.find(*key->second.realm);
    if (realmIt == topics.end()) return;
    auto it = realmIt->second.find(*key->second.topic);
    if (it == realmIt->second.end() || it->second.subscriptionId != subscription) return;
    // The result of erase keeps the callback from running for a connection that was not
    // subscribed. It runs before the removal below because it->first is a key of the record.
    if (it->second.subscribers.erase(connection) && it->second.subscribers.empty() && unsubscribeCallback)
        unsubscribeCallback(subscription, it->first);
    if (!unused(it->second)) return;
    // The index entry has to go along with the record, as its pointers lead to the keys erased
    // here.
    realmIt->second.erase(it);
    if (realmIt->second.empty()) topics.erase(realmIt);
    topicKeys.erase(key);
}

bool Broker::unused(const Topic& topic) { return topic.subscribers.empty() && topic.serverSideSubscribers.empty(); }

// Looks up without creating anything; the pointer is valid until the record is erased.
Topic* Broker::find(const std::string& realm, const std::string& topic) {
    auto realmIt = topics.find(realm);
    if (realmIt == topics.end()) return nullptr;
    auto it = realmIt->second.find(topic);
    return it == realmIt->second.end() ? nullptr : &it->second;
}

// With subscribers A, B and C and publisher B, `exclude` leaves A and C. The router passes a null
// publisher and false, so nobody is left out.
void Broker::sendEvent(void* publisher, const Topic& topic, const Message& event, bool exclude) {
    std::vector<void*> receivers;
    receivers.reserve(topic.subscribers.size());
    for (void* subscriber : topic.subscribers) {
        if (exclude && subscriber == publisher) continue;
        receivers.push_back(subscriber);
    }
    serverSession->peer->sendToMany(receivers, event);
}

void Broker::callServerSideSubscribers(const Topic& topic, const Message& message) {
    // A copy: a subscriber may change the table while it runs.
    const auto subscribers = topic.serverSideSubscribers;
    for (const auto& entry : subscribers) {
        // Caught per function, so that one that throws doesn't keep the others from running or the
        // caller from going on.
        try {
            entry.second(message);
        } catch (const std::runtime_error& e) {
            if (logger) logger->error("Error during server side subscribe evaluation : '{}'",
                                      transport::peerText(e.what()));
        } catch (...) {
            if (logger) logger->error("Unknown error during server side subscribe evaluation.");
        }
    }
}

Message Broker::internalPublish(const std::string& topic) {
    // The fields of a PUBLISH without the client's topic check: it never leaves the router.
    Message publish(PUBLISH);
    publish.request = Id::Random();
    publish.topic = topic;
    return publish;
}

// The round trip gives router functions a message with the fields that parsing fills in, as for
// one received from a client.
Message Broker::reparse(const Message& message) { return Message::parse(message.serialize()); }

void Broker::publishMessage(const std::string& realm, const std::string& topic, bool serverSide,
                            const Message& source) {
    if (logger) logger->trace("[{}] send EVENT on '{}' in realm '{}'", name, transport::peerText(topic),
                              transport::peerText(realm));
    Topic* t = find(realm, topic);
    if (!t) return;
    Message event = Message::makeEvent(t->subscriptionId, Id::Random());
    event.referArgs(source);
    // The source's sender is not excluded: if it subscribes to the topic, it gets the event too.
    sendEvent(nullptr, *t, event, false);
    if (serverSide) {
        Message publish = Message::makePublish(Id::Random(), topic);
        publish.copyArgs(source);
        callServerSideSubscribers(*t, reparse(publish));
    }
}

}  // namespace wamp
}  // namespace vyr
