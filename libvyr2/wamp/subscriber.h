#pragma once

// Subscriber role: one SUBSCRIBE per topic, every EVENT to all handlers of its topic.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "client_session.h"
#include "id.h"
#include "message.h"
#include "rpc.h"

namespace vyr {
namespace wamp {

class Subscriber {
public:
    enum TopicStatus : int32_t { requested = 0, subscribed = 1, failed = 2 };

    struct TopicState {
        int32_t state = requested;
        Id subscription;
        std::string error;
        std::set<uint64_t> handlerIds;
    };
    // One record per topic; the other tables point at it, so that each topic is held once.
    using TopicMap = std::map<std::string, TopicState>;

    struct HandlerEntry {
        TopicMap::iterator topic;
        std::function<void(const Message&)> eventHandler;
        // Called once, with the topic's outcome; released after that.
        std::function<void(bool, std::string)> resultCallback;
    };

    struct PendingUnsubscription {
        Id subscription;
        std::string topic;
    };

    explicit Subscriber(ClientSession* session);

    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Returns the handler id; sends SUBSCRIBE only for a topic that has no record.
    uint64_t subscribe(const std::string& topic, const std::function<void(const Message&)>& eventHandler,
                       const std::function<void(bool, std::string)>& resultCallback);

    // Subscribes a handler of the EVENT's single positional argument read as a T.
    template <typename T>
    uint64_t subscribe(const std::string& topic, const std::function<void(T)>& handler,
                       const std::function<void(bool, std::string)>& resultCallback);

    // Removes a handler. With the last handler of its topic the topic goes: UNSUBSCRIBE for
    // a subscribed topic, and its record is dropped at once, so that a later subscribe
    // sends a new SUBSCRIBE; a topic still waiting for its SUBSCRIBED is unsubscribed when
    // that comes, unless it has a handler again by then.
    void unsubscribe(uint64_t handlerId);

    void onSubscribed(void* connection, const Message& message);
    void onUnsubscribed(void* connection, const Message& message);
    void onEvent(void* connection, const Message& message);
    void onSubscribeError(void* connection, const Message& message);
    void onUnsubscribeError(void* connection, const Message& message);

    ClientSession* session;
    std::map<uint64_t, HandlerEntry> handlers;
    TopicMap topics;
    std::map<Id, TopicMap::iterator> subscriptions;
    std::map<Id, TopicMap::iterator> pendingSubscriptions;
    std::map<Id, PendingUnsubscription> pendingUnsubscriptions;
    uint64_t nextHandlerId = 1;
    std::shared_ptr<spdlog::logger> logger;
    std::string name;

private:
    TopicMap::iterator takePendingTopic(Id request);
    void answerWaiting(TopicMap::iterator record, bool ok, const std::string& error);
    void sendUnsubscribe(TopicMap::iterator record);
    std::string topicOf(Id subscription) const;
};

template <typename T>
uint64_t Subscriber::subscribe(const std::string& topic, const std::function<void(T)>& handler,
                               const std::function<void(bool, std::string)>& resultCallback) {
    using Value = std::decay_t<T>;
    auto wrapper = [handler](const Message& event) { handler(detail::readSingleArgument<Value>(event)); };
    return subscribe(topic, std::function<void(const Message&)>(wrapper), resultCallback);
}

}  // namespace wamp
}  // namespace vyr
