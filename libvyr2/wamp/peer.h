#pragma once

// Message dispatcher between a transport and the protocol objects.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "message.h"
#include "transport/log_limiter.h"
#include "transport/network_peer.h"
#include "transport/peer_text.h"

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
    // A received message of this type whose other fields cannot be read still goes to the
    // type's handler, as a message of that type with none of its fields set.
    void handleUnreadable(int type) { unreadableTypes.insert(type); }

    void onRecv(void* connection, const uint8_t* data, size_t length);
    void onError(void* connection, const Message& message);

    void sendTo(void* connection, const Message& message);
    // One message to each of the connections: serialised once, its bytes shared between
    // them through transportSendShared (through transportSendTo when that is not set).
    void sendToMany(const std::vector<void*>& connections, const Message& message);
    void send(const Message& message);

    std::string getName() const { return name; }
    const std::shared_ptr<spdlog::logger>& getLogger() const { return logger; }

    // A warning or an error that a message from `connection` causes: a few lines of one
    // kind a second at most, then one line that tells how many were left out.
    template <typename... Args>
    void logLimited(void* connection, spdlog::level::level_enum level, fmt::format_string<Args...> format,
                    Args&&... args) {
        lineLimiter.log(logger, connection, level, format, std::forward<Args>(args)...);
    }
    // The connection is gone: the lines left out for it are told, its counts dropped.
    void forgetConnection(void* connection) { lineLimiter.forget(logger, connection); }

    std::string name;
    std::shared_ptr<spdlog::logger> logger;
    std::unordered_map<int, MessageHandler> handlers;
    std::unordered_map<int, MessageHandler> errorHandlers;
    std::function<void(void* connection, const uint8_t* data, size_t length)> transportSendTo;
    std::function<void(const uint8_t* data, size_t length)> transportSend;
    std::function<void(void* connection, const std::shared_ptr<transport::SendBuffer>& message)>
        transportSendShared;
    transport::LogLimiter lineLimiter;

private:
    Message parse(const uint8_t* data, size_t length) const;

    std::unordered_set<int> unreadableTypes;
};

}  // namespace wamp
}  // namespace vyr
