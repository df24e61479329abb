#include "caller.h"

namespace vyr {
namespace wamp {

Caller::Caller(ClientSession* s) : session(s), logger(s->getLogger()), name(s->peer->getName()) {
    session->peer->registerHandler(RESULT, [this](void* c, const Message& m) { onResult(c, m); }, false);
    session->peer->registerErrorHandler(CALL, [this](void* c, const Message& m) { onError(c, m); });
}

void Caller::onResult(void* connection, const Message& message) { dispatchReply(connection, message); }

void Caller::onError(void* connection, const Message& message) { dispatchReply(connection, message); }

void Caller::dispatchReply(void* connection, const Message& message) {
    if (logger)
        logger->trace("[{}] On RESULT", name);
    auto it = pending.find(message.request);
    if (it == pending.end()) {
        session->peer->logLimited(connection, spdlog::level::err,
                                  "Caller::onResult : handler not found for request id={}", message.request.value());
        return;
    }
    // The entry goes once its handler has run, also when the handler throws (a result
    // that does not fit its type), so that a repeated reply cannot run it again.
    std::function<void(const Message&)> handler = std::move(it->second);
    pending.erase(it);
    handler(message);
}

}  // namespace wamp
}  // namespace vyr
