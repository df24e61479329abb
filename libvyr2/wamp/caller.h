#pragma once

// Caller role: sends CALLs and hands each RESULT or ERROR to the call's reply handler.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "client_session.h"
#include "id.h"
#include "message.h"
#include "rpc.h"

namespace vyr {
namespace wamp {

class Caller {
public:
    explicit Caller(ClientSession* session);

    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // Sends the CALL; the kept copy of `rpc` receives the outcome through its onResult.
    template <typename T>
    void call(const RPC<T>& rpc);

    void onResult(void* connection, const Message& message);
    void onError(void* connection, const Message& message);

    ClientSession* session;
    std::map<Id, std::function<void(const Message&)>> pending;
    std::shared_ptr<spdlog::logger> logger;
    std::string name;

private:
    void dispatchReply(void* connection, const Message& message);
};

template <typename T>
void Caller::call(const RPC<T>& rpc) {
    Id request = Id::Random();
    pending[request] = [copy = rpc](const Message& reply) {
        RpcResult<T> result(reply);
        copy.onResult(result);
    };
    if (logger)
        logger->trace("[{}] CALL procedure '{}'", name, rpc.procedure);
    Message message = Message::makeCall(request, rpc.procedure);
    message.args = rpc.args;
    session->send(message);
}

}  // namespace wamp
}  // namespace vyr
