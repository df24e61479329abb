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
    struct HandlerEntry {
        std::string topic;
        std::function<void(const Message&)> eventHandler;
        std::function<void(bool, std::string)> resultCallback;
    };

    enum TopicStatus : int32_t { requested = 0, subscribed = 1, failed = 2 };

    struct TopicState {
        int32_t state = requested;
        Id subscription;
        std::string error;
        std::set<uint64_t> handlerIds;
    };

    struct PendingUnsubscription {
        uint64_t handlerId = 0;
        Id subscription;
        std::string topic;
        std::function<void(bool, std::string)> resultCallback;
    };

    explicit Subscriber(ClientSession* session);

    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Returns the handler id; sends SUBSCRIBE only for a topic not seen before.
    uint64_t subscribe(const std::string& topic, const std::function<void(const Message&)>& eventHandler,
                       const std::function<void(bool, std::string)>& resultCallback);

    // Subscribes a handler of the EVENT's single positional argument read as a T.
    template <typename T>
    uint64_t subscribe(const std::string& topic, const std::function<void(T)>& handler,
                       const std::function<void(bool, std::string)>& resultCallback);

    void onSubscribed(void* connection, const Message& message);
    void onUnsubscribed(void* connection, const Message& message);
    void onEvent(void* connection, const Message& message);
    void onSubscribeError(void* connection, const Message& message);
    void onUnsubscribeError(void* connection, const Message& message);

    ClientSession* session;
    std::map<uint64_t, HandlerEntry> handlers;
    std::map<std::string, TopicState> topics;
    std::map<Id, std::string> subscriptions;
    std::map<Id, std::string> pendingSubscriptions;
    std::map<Id, PendingUnsubscription> pendingUnsubscriptions;
    uint64_t nextHandlerId = 1;
    std::shared_ptr<spdlog::logger> logger;
    std::string name;

private:
    std::string takePendingTopic(Id request);
    void answerWaiting(const TopicState& record, bool ok, const std::string& error);
    void dropSubscription(const PendingUnsubscription& entry);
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
