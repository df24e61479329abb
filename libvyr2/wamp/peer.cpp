/*
 * Turns received bytes into messages and hands each to the handler registered for its type, and
 * turns outgoing messages into bytes for the transport callbacks. onRecv parses, looks up the type
 * and catches what parsing or a handler throws, so a bad message ends as a log line and not in the
 * transport. An ERROR takes a second step through a table keyed by the request type it answers,
 * once registerErrorDispatcher has been called. The transport callbacks must be set before a send,
 * since calling an empty std::function throws.
 */
#include "peer.h"

#include "dump.h"
#include "msgpack.h"

namespace vyr {
namespace wamp {

const char* logger_name() { return "wamp_log"; }

namespace {

bool tracing(const std::shared_ptr<spdlog::logger>& logger) {
    return logger && logger->level() == spdlog::level::trace;
}

// The type of a message that is an array whose first element is an integer; -1 otherwise.
int32_t typeOf(const uint8_t* data, size_t length) {
    try {
        uint64_t count = 0;
        const size_t at = readArrayHeader(data, length, count);
        int32_t type = -1;
        // The type sits right after the array header: with a one-byte header, at is 1 and length -
        // 1 bytes remain for it. An empty array keeps the -1.
        if (count > 0) readInt32(data + at, length - at, type);
        return type;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

// The logger is looked up once. If none is registered under the name yet, the pointer stays null,
// which is why the direct log calls test it.
Peer::Peer(const std::string& name) : name(name), logger(spdlog::get(logger_name())) {}

void Peer::registerHandler(int type, const MessageHandler& handler, bool replace) {
    if (logger) logger->trace("[{}] WAMP: Register handler for message type {}", name, type);
    // emplace leaves an existing entry untouched and returns it, so the first handler stays in
    // force unless replace is set.
    auto [it, inserted] = handlers.emplace(type, handler);
    if (inserted) return;
    if (replace) {
        it->second = handler;
    } else if (logger) {
        logger->error("WAMP: Handler alreay registered for message type {}", type);
    }
}

void Peer::registerErrorHandler(int requestType, const MessageHandler& handler, bool replace) {
    if (logger) logger->trace("[{}] WAMP: Register error handler for message type {}", name, requestType);
    auto [it, inserted] = errorHandlers.emplace(requestType, handler);
    if (inserted) return;
    if (replace) {
        it->second = handler;
    } else if (logger) {
        logger->error("WAMP: Error handler alreay registered for message type {}", requestType);
    }
}

void Peer::registerErrorDispatcher() {
    // A plain assignment, so it takes the place of an earlier ERROR handler without a log line.
    // The lambda holds this, so the Peer must not be copied or moved afterwards.
    handlers[ERROR] = [this](void* connection, const Message& message) { onError(connection, message); };
}

void Peer::onRecv(void* connection, const uint8_t* data, size_t length) {
    try {
        const Message message = parse(data, length);
        if (tracing(logger) && message.raw)
            logger->trace("[{} WAMP In] {}", name, dumpToString(message.raw.get(), message.rawSize, dumpMaxElements));
        else if (logger)
            logger->debug("[{} WAMP In] onRecv {} bytes", name, length);

        auto it = handlers.find(message.type);
        if (it != handlers.end())
            it->second(connection, message);
        else
            logLimited(connection, spdlog::level::warn, "[{}] Message type {} not handled", name, message.type);
    } catch (const std::exception& e) {
        logLimited(connection, spdlog::level::err, "[{} WAMP In] message dropped: {}", name,
                   transport::peerText(e.what()));
    } catch (...) {
        logLimited(connection, spdlog::level::err, "[{} WAMP In] message dropped: unknown exception", name);
    }
}

Message Peer::parse(const uint8_t* data, size_t length) const {
    try {
        return Message::parse(data, length);
    } catch (const std::exception&) {
        const int32_t type = typeOf(data, length);
        // typeOf has already caught its own exception, so the throw passes on the one from
        // Message::parse.
        if (!unreadableTypes.count(type)) throw;
        return Message(type);
    }
}

void Peer::onError(void* connection, const Message& message) {
    auto it = errorHandlers.find(message.requestType);
    if (it != errorHandlers.end())
        it->second(connection, message);
    else
        logLimited(connection, spdlog::level::err, "[{} WAMP In] {}", name, transport::peerText(message.error));
}

void Peer::sendTo(void* connection, const Message& message) {
    const Buffer bytes = message.serialize();
    if (tracing(logger)) logger->trace("[{} WAMP Out] {}", name, dumpToString(bytes.data, bytes.size, dumpMaxElements));
    // The bytes are freed when this function returns, so the transport callback must be done with
    // them, or have copied them, by then.
    transportSendTo(connection, bytes.data, bytes.size);
}

void Peer::sendToMany(const std::vector<void*>& connections, const Message& message) {
    if (connections.empty()) return;
    auto bytes = std::make_shared<transport::SendBuffer>(message.serializedSize());
    message.serializeTo(bytes->payload());
    if (tracing(logger))
        logger->trace("[{} WAMP Out] {}", name, dumpToString(bytes->payload(), bytes->size(), dumpMaxElements));
    // Each connection gets the same shared buffer, which lives until the last holder lets go.
    // Three connections mean one serialisation and three hand-offs, so the payload must not change
    // from here on.
    for (void* connection : connections) {
        if (transportSendShared)
            transportSendShared(connection, bytes);
        else
            transportSendTo(connection, bytes->payload(), bytes->size());
    }
}

void Peer::send(const Message& message) {
    const Buffer bytes = message.serialize();
    if (tracing(logger)) logger->trace("[{} WAMP Out] {}", name, dumpToString(bytes.data, bytes.size, dumpMaxElements));
    transportSend(bytes.data, bytes.size);
}

}  // namespace wamp
}  // namespace vyr
