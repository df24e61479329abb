#pragma once

// One WAMP message of any type: builders, serialiser and parser.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attributes.h"
#include "id.h"
#include "msgpack.h"

namespace vyr {
namespace wamp {

enum MessageType : int32_t {
    HELLO = 1,
    WELCOME = 2,
    ABORT = 3,
    CHALLENGE = 4,
    AUTHENTICATE = 5,
    GOODBYE = 6,
    ERROR = 8,
    PUBLISH = 16,
    PUBLISHED = 17,
    SUBSCRIBE = 32,
    SUBSCRIBED = 33,
    UNSUBSCRIBE = 34,
    UNSUBSCRIBED = 35,
    EVENT = 36,
    CALL = 48,
    RESULT = 50,
    REGISTER = 64,
    REGISTERED = 65,
    UNREGISTER = 66,
    UNREGISTERED = 67,
    INVOCATION = 68,
    YIELD = 70,
};

void validateTopic(const std::string& topic);
void validateProcedure(const std::string& procedure);

// Whether `uri` belongs to the router ("wamp." and below): clients may neither publish
// nor register it; they may subscribe to and call it.
bool isReservedUri(const std::string& uri);

// Whether `uri` is a URI that standard peers accept in any URI field: components of
// printable ASCII other than '.' and '#', none empty, joined by '.' (no blanks).
bool isValidUri(const std::string& uri);

class Message {
public:
    std::unique_ptr<uint8_t[]> raw;
    uint64_t rawSize = 0;
    uint64_t argsOffset = 0;
    uint64_t argsCount = 0;
    int32_t type = 0;
    std::string realm;
    Id session;
    Id request;
    std::string authMethod;
    std::string signature;
    int32_t requestType = 3;
    std::string error;
    std::string reason;
    std::string topic;
    Id publication;
    Id subscription;
    std::string procedure;
    Id registration;
    PackBuffer packBuffer;
    std::vector<Buffer> args;
    MessageAttributes attributes;
    const uint8_t* argsStart = nullptr;
    std::vector<uint64_t> argOffsets;
    std::vector<uint64_t> argSizes;
    MessageAttributesView inArgsKw;
    MessageAttributesView inAttributes;
    // A received message whose positional arguments follow `args` when this one is
    // serialised, read from its bytes instead of copied (referArgs).
    const Message* referredArgs = nullptr;

    explicit Message(int32_t type);
    Message(const Message& other);
    Message(Message&& other) noexcept;
    Message& operator=(const Message& other);
    Message& operator=(Message&& other) noexcept;
    ~Message() = default;

    static Message makeHello(const std::string& realm, const std::string& authid,
                             const std::list<std::string>& authmethods);
    static Message makeWelcome(Id session);
    static Message makeAbort(const std::string& reason);
    static Message makeAuthenticate(const std::string& signature);
    static Message makeGoodbye(const std::string& reason);
    static Message makeError(int32_t requestType, Id request, const std::string& error);
    // ERROR "wamp.error.invalid_argument" for arguments that could not be read, with the
    // reader's text as its first positional argument.
    static Message makeInvalidArgumentError(int32_t requestType, Id request, const std::string& text);
    // ERROR for a failure's text: the text itself as error URI when it is a valid URI,
    // otherwise "wamp.error.runtime_error" with the text as its first positional argument.
    static Message makeFailureError(int32_t requestType, Id request, const std::string& text);
    // ERROR that passes on a received ERROR under another request: its URI and positional
    // arguments when the URI is valid, otherwise "wamp.error.runtime_error" with the received
    // URI text as first positional argument, followed by the received arguments.
    static Message makeRelayedError(int32_t requestType, Id request, const Message& received);
    static Message makePublish(Id request, const std::string& topic);
    static Message makeSubscribe(Id request, const std::string& topic);
    static Message makeSubscribed(Id request, Id subscription);
    static Message makeUnsubscribe(Id request, Id subscription);
    static Message makeUnsubscribed(Id request);
    static Message makeEvent(Id subscription, Id publication);
    static Message makeCall(Id request, const std::string& procedure);
    static Message makeResult(Id request);
    static Message makeRegister(Id request, const std::string& procedure);
    static Message makeRegistered(Id request, Id registration);
    static Message makeUnregister(Id request, Id registration);
    static Message makeUnregistered(Id request);
    static Message makeInvocation(Id request, Id registration);
    static Message makeYield(Id request);

    uint64_t addArgument(int32_t value);
    uint64_t addArgument(int64_t value);
    uint64_t addArgument(Id value);
    // Appends one already encoded value as an argument.
    uint64_t addEncodedArgument(const void* bytes, uint64_t size);
    void addArguments(Id id, const MessageAttributes& dictionary);
    void copyArgs(const Message& received);
    // As copyArgs, without the copy: `received` must outlive every serialisation of this
    // message (and of its copies).
    void referArgs(const Message& received);

    // What a received ERROR reports to users: the text that the two builders above put in
    // it ("wamp.error.invalid_argument : " and the reader's text, or the failure's text),
    // else its error URI.
    std::string errorText() const;

    void setAttribute(const std::string& key,
                      const std::map<std::string, std::map<std::string, std::string>>& value);
    void mergeAttributes(const MessageAttributes& dictionary);

    Buffer serialize() const;
    // The two steps of serialize: the exact size (the number of bytes that serialize()
    // writes), and the bytes written to `out`, which has room for that many.
    uint64_t serializedSize() const;
    void serializeTo(uint8_t* out) const;
    static Message parse(const Buffer& bytes);
    static Message parse(const uint8_t* bytes, uint64_t size);
};

}  // namespace wamp
}  // namespace vyr
