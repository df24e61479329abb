/*
 * Packs one value into a PUBLISH for a topic and sends it through the client session, keeping no
 * record of the request.
 */
#pragma once

// Publisher role: sends PUBLISH without acknowledgement.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "client_session.h"
#include "id.h"
#include "message.h"
#include "rpc.h"

namespace vyr {
namespace wamp {

class Publisher {
public:
    // The session is not owned: it must be non-null, have its peer set, and outlive the publisher.
    explicit Publisher(ClientSession* session);

    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Publishes `value` as the only positional argument, with empty Options.
    template <typename T>
    void publish(const std::string& topic, T value);

    void onPublished(void* connection, const Message& message);
    void onPublishError(void* connection, const Message& message);

    ClientSession* session;
    std::shared_ptr<spdlog::logger> logger;
    std::string name;
};

template <typename T>
void Publisher::publish(const std::string& topic, T value) {
    MessageAttributes options;
    if (logger)
        logger->trace("[{}] PUBLISH to '{}'", name, topic);
    Message message = Message::makePublish(Id::Random(), topic);
    message.mergeAttributes(options);
    // The writer is chosen by T. A text literal arrives as const char* because value is taken by
    // value, and is packed as a string.
    message.args.push_back(detail::packToBuffer(value));
    session->send(message);
}

}  // namespace wamp
}  // namespace vyr
