#pragma once

// Message dispatcher between a transport and the protocol objects.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "message.h"

namespace vyr {
namespace wamp {

// Name of the logger of the protocol layer.
const char* logger_name();

using MessageHandler = std::function<void(void* connection, const Message& message)>;

class Peer {
public:
    explicit Peer(const std::string& name);

    void registerHandler(int type, const MessageHandler& handler, bool replace = false);
    void registerErrorHandler(int requestType, const MessageHandler& handler, bool replace = false);
    void registerErrorDispatcher();

    void onRecv(void* connection, const uint8_t* data, size_t length);
    void onError(void* connection, const Message& message);

    void sendTo(void* connection, const Message& message);
    void send(const Message& message);

    std::string getName() const { return name; }
    const std::shared_ptr<spdlog::logger>& getLogger() const { return logger; }

    std::string name;
    std::shared_ptr<spdlog::logger> logger;
    std::unordered_map<int, MessageHandler> handlers;
    std::unordered_map<int, MessageHandler> errorHandlers;
    std::function<void(void* connection, const uint8_t* data, size_t length)> transportSendTo;
    std::function<void(const uint8_t* data, size_t length)> transportSend;
};

}  // namespace wamp
}  // namespace vyr
