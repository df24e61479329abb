#pragma once

// Publish and subscribe of the router: exact topic matching per realm.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "attributes.h"
#include "held_ids.h"
#include "id.h"
#include "message.h"
#include "server_session.h"

namespace vyr {
namespace wamp {

struct Topic {
    Id subscriptionId;
    std::set<void*> subscribers;
    std::map<Id, std::function<void(const Message&)>> serverSideSubscribers;
};

// One positional argument of a router-side publication; further types add their own
// `Message::addArgument` overload.
template <typename T>
void appendArgument(Message& message, const T& value) {
    message.addArgument(value);
}
void appendArgument(Message& message, const MessageAttributes& value);

class Broker {
public:
    explicit Broker(ServerSession* serverSession);
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    ServerSession* serverSession;
    std::map<std::string, std::map<std::string, Topic>> topics;
    Id nextSubscriptionId = 1;
    std::shared_ptr<spdlog::logger> logger;
    std::string name;
    std::function<void(Id subscription, const std::string& topic)> subscribeCallback;
    // Called when the last client subscriber of a topic has gone (UNSUBSCRIBE or the end of
    // its session).
    std::function<void(Id subscription, const std::string& topic)> unsubscribeCallback;

    void onSubscribe(void* connection, const Message& message);
    void onUnsubscribe(void* connection, const Message& message);
    void onPublish(void* connection, const Message& message);
    void removeSession(void* connection);
    // Refuses a PUBLISH with `error`. As a PUBLISHED would, the refusal goes only to a
    // publisher that asked for an acknowledgement: others take it for a stray reply.
    void refusePublish(void* connection, const Message& message, const std::string& error);

    Topic* find(const std::string& realm, const std::string& topic);
    // The EVENT, serialised once, to every subscriber of the topic; not to the publisher
    // when `exclude` is set.
    void sendEvent(void* publisher, const Topic& topic, const Message& event, bool exclude);
    void callServerSideSubscribers(const Topic& topic, const Message& message);

    // Router-side publication: one EVENT to every subscriber of the topic in the realm.
    template <typename... T>
    void publish(const std::string& realm, const std::string& topic, bool serverSide, const T&... values) {
        if (logger) logger->trace("[{}] send EVENT on '{}' in realm '{}'", name, transport::peerText(topic),
                                  transport::peerText(realm));
        Topic* t = find(realm, topic);
        if (!t) return;
        Message event = Message::makeEvent(t->subscriptionId, Id::Random());
        (appendArgument(event, values), ...);
        sendEvent(nullptr, *t, event, false);
        if (serverSide) {
            Message publish = internalPublish(topic);
            (appendArgument(publish, values), ...);
            callServerSideSubscribers(*t, reparse(publish));
        }
    }

    // Router-side publication of the positional arguments of a received message.
    void publishMessage(const std::string& realm, const std::string& topic, bool serverSide, const Message& source);

private:
    // Where the record of each subscription id is, and the subscriptions of each
    // connection: an UNSUBSCRIBE or a departure looks up only what it concerns. A key points
    // at the realm and topic that key the record in `topics`, so that each topic is held once;
    // it goes with the record.
    struct TopicKey {
        const std::string* realm;
        const std::string* topic;
    };
    std::map<Id, TopicKey> topicKeys;
    HeldIds subscriptionsOf;

    Topic* findById(const std::string& realm, Id subscription);
    // Takes the connection off the subscription's subscribers.
    void dropSubscriber(Id subscription, void* connection);
    // A topic record that nobody subscribes to any more, client or router, is removed;
    // a later SUBSCRIBE makes it again, with a new subscription id.
    static bool unused(const Topic& topic);
    static Message internalPublish(const std::string& topic);
    static Message reparse(const Message& message);
};

}  // namespace wamp
}  // namespace vyr
