/*
 * Builds WAMP messages, encodes them as MessagePack arrays and parses them back. A table built at
 * compile time gives the wire order of the elements of each type; serializedSize(), serializeTo()
 * and parse() all follow it, so sending and receiving agree. The make functions fill in the
 * fields, and arguments are then added in encoded form or referred to in a received message. A
 * parsed message keeps its own copy of the bytes in raw, and its arguments and dictionaries point
 * into that copy. serialize() first computes the exact size, then writes, so those two walks must
 * match byte for byte.
 */
#include "message.h"

#include <cstring>
#include <stdexcept>

namespace vyr {
namespace wamp {

namespace {

// One element of a message after its type code.
enum class Field : uint8_t {
    None,
    RequestType,
    Realm,
    AuthMethod,
    Signature,
    Error,
    Reason,
    Topic,
    Procedure,
    Session,
    Request,
    Publication,
    Subscription,
    Registration,
    Dict,
};

// Wire layout of one type: the fixed elements after the type code, and
// whether positional Arguments may follow them.
struct Layout {
    Field fields[5];
    uint8_t fieldCount;
    bool hasArgs;
};

constexpr int32_t kMaxType = YIELD;

// Indexed by type code, with gaps between the codes; known tells a real row from a gap.
struct LayoutTable {
    Layout entries[kMaxType + 1] = {};
    bool known[kMaxType + 1] = {};

    constexpr void add(int32_t type, std::initializer_list<Field> fields, bool hasArgs) {
        Layout& l = entries[type];
        l.fieldCount = 0;
        for (Field f : fields) l.fields[l.fieldCount++] = f;
        l.hasArgs = hasArgs;
        known[type] = true;
    }

    // Each row lists the elements in wire order. Reordering one changes both what is sent and what
    // is understood, since writing and parsing read the same row.
    constexpr LayoutTable() {
        using F = Field;
        add(HELLO, {F::Realm, F::Dict}, false);
        add(WELCOME, {F::Session, F::Dict}, false);
        add(ABORT, {F::Dict, F::Reason}, false);
        add(CHALLENGE, {F::AuthMethod, F::Dict}, false);
        add(AUTHENTICATE, {F::Signature, F::Dict}, false);
        add(GOODBYE, {F::Dict, F::Reason}, false);
        add(ERROR, {F::RequestType, F::Request, F::Dict, F::Error}, true);
        add(PUBLISH, {F::Request, F::Dict, F::Topic}, true);
        add(PUBLISHED, {F::Request, F::Publication}, false);
        add(SUBSCRIBE, {F::Request, F::Dict, F::Topic}, false);
        add(SUBSCRIBED, {F::Request, F::Subscription}, false);
        add(UNSUBSCRIBE, {F::Request, F::Subscription}, false);
        add(UNSUBSCRIBED, {F::Request}, false);
        add(EVENT, {F::Subscription, F::Publication, F::Dict}, true);
        add(CALL, {F::Request, F::Dict, F::Procedure}, true);
        add(RESULT, {F::Request, F::Dict}, true);
        add(REGISTER, {F::Request, F::Dict, F::Procedure}, false);
        add(REGISTERED, {F::Request, F::Registration}, false);
        add(UNREGISTER, {F::Request, F::Registration}, false);
        add(UNREGISTERED, {F::Request}, false);
        add(INVOCATION, {F::Request, F::Registration, F::Dict}, true);
        add(YIELD, {F::Request, F::Dict}, true);
    }
};

constexpr LayoutTable kLayouts;

// Null for a type without a row. The range test has to come first, because the type may come
// straight from a peer's bytes and is used as an index.
const Layout* layoutOf(int32_t type) {
    if (type < 0 || type > kMaxType || !kLayouts.known[type]) return nullptr;
    return &kLayouts.entries[type];
}

// Names the member that holds a string element, so that sizing, writing and parsing share one
// mapping. Null sends the caller on to idField().
std::string Message::*stringField(Field f) {
    switch (f) {
        case Field::Realm: return &Message::realm;
        case Field::AuthMethod: return &Message::authMethod;
        case Field::Signature: return &Message::signature;
        case Field::Error: return &Message::error;
        case Field::Reason: return &Message::reason;
        case Field::Topic: return &Message::topic;
        case Field::Procedure: return &Message::procedure;
        default: return nullptr;
    }
}

// The callers use the result without a null test: an element that is neither RequestType, Dict nor
// a string needs a case here.
Id Message::*idField(Field f) {
    switch (f) {
        case Field::Session: return &Message::session;
        case Field::Request: return &Message::request;
        case Field::Publication: return &Message::publication;
        case Field::Subscription: return &Message::subscription;
        case Field::Registration: return &Message::registration;
        default: return nullptr;
    }
}

// Arguments of a received ERROR are read only when it answers a CALL or an INVOCATION.
bool argsRead(const Message& m) {
    return m.type != ERROR || m.requestType == CALL || m.requestType == INVOCATION;
}

// The positional arguments of a received message: their encoded values, which lie one
// after the other in its bytes, and their number.
struct ArgsRegion {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t count = 0;
};

// Offsets are relative to argsStart, where the array header lies. With offsets 1 and 2 and sizes 1
// and 3, the region begins at 1 and ends at 2 + 3 = 5, so size is 4 and the header is left out.
ArgsRegion receivedArgs(const Message* m) {
    if (!m || m->argsCount == 0) return {};
    const uint64_t begin = m->argOffsets.front();
    const uint64_t end = m->argOffsets.back() + m->argSizes.back();
    return {m->argsStart + begin, end - begin, m->argsCount};
}

// Without arguments the element is left out of the message altogether instead of being sent as an
// empty array.
bool argsWritten(const Layout& layout, const Message& m) {
    return layout.hasArgs && (!m.args.empty() || receivedArgs(m.referredArgs).count > 0);
}

Message withRequest(int32_t type, Id request) {
    Message m(type);
    m.request = request;
    return m;
}

const uint8_t* rebase(const uint8_t* p, const Message& from, const uint8_t* to) {
    return p ? to + (p - from.raw.get()) : nullptr;
}

}  // namespace

// The test takes the four letters without a dot, so "wampum.news" is refused as well;
// isReservedUri() looks for "wamp." with the dot.
void validateTopic(const std::string& topic) {
    if (topic.compare(0, 4, "wamp") == 0 && topic != "wamp.session.on_leave" &&
        topic != "wamp.session.on_join")
        throw std::runtime_error("wamp topic '" + topic + "'invalid, cannot start with 'wamp'");
}

void validateProcedure(const std::string& procedure) {
    if (procedure.compare(0, 4, "wamp") == 0 && procedure != "wamp.session.count")
        throw std::runtime_error("wamp procedure cannot start with 'wamp'");
}

bool isReservedUri(const std::string& uri) { return uri.compare(0, 5, "wamp.") == 0; }

// Dots separate components that must not be empty, made of printable ASCII other than space and
// '#'. "a..b" fails at the second dot, and "a." and the empty string fail at the final test.
bool isValidUri(const std::string& uri) {
    bool componentEmpty = true;
    for (const unsigned char c : uri) {
        if (c == '.') {
            if (componentEmpty) return false;
            componentEmpty = true;
        } else if (c > ' ' && c < 0x7f && c != '#') {
            componentEmpty = false;
        } else {
            return false;
        }
    }
    return !componentEmpty;
}

Message::Message(int32_t type) : type(type) {}

// referredArgs is copied as a pointer, so the copy refers to the same received message and depends
// on its lifetime too.
Message::Message(const Message& other)
    : rawSize(other.rawSize),
      argsOffset(other.argsOffset),
      argsCount(other.argsCount),
      type(other.type),
      realm(other.realm),
      session(other.session),
      request(other.request),
      authMethod(other.authMethod),
      signature(other.signature),
      requestType(other.requestType),
      error(other.error),
      reason(other.reason),
      topic(other.topic),
      publication(other.publication),
      subscription(other.subscription),
      procedure(other.procedure),
      registration(other.registration),
      packBuffer(other.packBuffer),
      args(other.args),
      attributes(other.attributes),
      argOffsets(other.argOffsets),
      argSizes(other.argSizes),
      inArgsKw(other.inArgsKw),
      inAttributes(other.inAttributes),
      referredArgs(other.referredArgs) {
    if (other.raw) {
        raw.reset(new uint8_t[rawSize]);
        if (rawSize) std::memcpy(raw.get(), other.raw.get(), rawSize);
    }
    // Everything that pointed into the source's bytes now points into ours.
    argsStart = rebase(other.argsStart, other, raw.get());
    inArgsKw.data = rebase(other.inArgsKw.data, other, raw.get());
    inAttributes.data = rebase(other.inAttributes.data, other, raw.get());
}

Message::Message(Message&& other) noexcept : Message(0) { *this = std::move(other); }

Message& Message::operator=(const Message& other) {
    // The copy is complete before anything here changes, so a failed allocation leaves this
    // message as it was. A new member has to be added to the copy constructor and to the move
    // assignment.
    if (this != &other) *this = Message(other);
    return *this;
}

Message& Message::operator=(Message&& other) noexcept {
    // Moving onto itself must stop here, or the reset at the end would drop the size and pointers
    // of its own bytes.
    if (this == &other) return *this;
    raw = std::move(other.raw);
    rawSize = other.rawSize;
    argsOffset = other.argsOffset;
    argsCount = other.argsCount;
    type = other.type;
    realm = std::move(other.realm);
    session = other.session;
    request = other.request;
    authMethod = std::move(other.authMethod);
    signature = std::move(other.signature);
    requestType = other.requestType;
    error = std::move(other.error);
    reason = std::move(other.reason);
    topic = std::move(other.topic);
    publication = other.publication;
    subscription = other.subscription;
    procedure = std::move(other.procedure);
    registration = other.registration;
    packBuffer = std::move(other.packBuffer);
    args = std::move(other.args);
    attributes = std::move(other.attributes);
    // The bytes moved with raw, so these still point at them.
    argsStart = other.argsStart;
    argOffsets = std::move(other.argOffsets);
    argSizes = std::move(other.argSizes);
    inArgsKw = std::move(other.inArgsKw);
    inAttributes = std::move(other.inAttributes);
    referredArgs = other.referredArgs;
    // The source keeps no bytes and nothing that pointed into them.
    other.rawSize = 0;
    other.argsOffset = 0;
    other.argsCount = 0;
    other.argsStart = nullptr;
    other.inArgsKw.data = nullptr;
    other.inAttributes.data = nullptr;
    return *this;
}

namespace {

// Encodes one argument into packBuffer and appends a copy of it to args.
template <typename Pack>
uint64_t addPackedTo(Message& m, Pack pack) {
    // packBuffer is reused from argument to argument, so it is emptied first; pack must write one
    // value into the packBuffer of this same message.
    m.packBuffer.clear();
    pack();
    m.args.emplace_back(m.packBuffer);
    return m.packBuffer.size();
}

}  // namespace

Message Message::makeHello(const std::string& realm, const std::string& authid,
                           const std::list<std::string>& authmethods) {
    Message m(HELLO);
    m.realm = realm;
    if (!authid.empty()) m.attributes.set("authid", authid);
    if (!authmethods.empty())
        m.attributes.set("authmethods", std::vector<std::string>(authmethods.begin(), authmethods.end()));
    m.setAttribute("roles", {{"publisher", {}}, {"subscriber", {}}, {"caller", {}}, {"callee", {}}});
    return m;
}

Message Message::makeWelcome(Id session) {
    Message m(WELCOME);
    m.session = session;
    m.setAttribute("roles", {{"broker", {}}, {"dealer", {}}});
    return m;
}

Message Message::makeAbort(const std::string& reason) {
    Message m(ABORT);
    m.reason = reason;
    return m;
}

Message Message::makeAuthenticate(const std::string& signature) {
    Message m(AUTHENTICATE);
    m.signature = signature;
    return m;
}

Message Message::makeGoodbye(const std::string& reason) {
    Message m(GOODBYE);
    m.reason = reason;
    return m;
}

Message Message::makeError(int32_t requestType, Id request, const std::string& error) {
    Message m = withRequest(ERROR, request);
    m.requestType = requestType;
    m.error = error;
    return m;
}

namespace {

const char* const kInvalidArgument = "wamp.error.invalid_argument";
const char* const kRuntimeError = "wamp.error.runtime_error";

// The text travels as the first positional argument, where errorText() looks for it on the other
// side.
Message errorWithText(int32_t requestType, Id request, const std::string& error, const std::string& text) {
    Message m = Message::makeError(requestType, request, error);
    PackBuffer pb;
    packString(pb, text);
    m.addEncodedArgument(pb.data(), pb.size());
    return m;
}

}  // namespace

Message Message::makeInvalidArgumentError(int32_t requestType, Id request, const std::string& text) {
    return errorWithText(requestType, request, kInvalidArgument, text);
}

// A text that is itself a valid URI becomes the error: "app.error.not_found" is sent as it stands,
// while "no such user" has spaces and becomes the argument of wamp.error.runtime_error.
Message Message::makeFailureError(int32_t requestType, Id request, const std::string& text) {
    if (isValidUri(text)) return makeError(requestType, request, text);
    return errorWithText(requestType, request, kRuntimeError, text);
}

// An error name that is no valid URI is not passed on as the error; it becomes the text of a
// runtime error.
Message Message::makeRelayedError(int32_t requestType, Id request, const Message& received) {
    Message m = isValidUri(received.error) ? makeError(requestType, request, received.error)
                                           : errorWithText(requestType, request, kRuntimeError, received.error);
    // copyArgs() appends, so after a replaced error the received arguments follow the text, one
    // place later than they were.
    m.copyArgs(received);
    return m;
}

Message Message::makePublish(Id request, const std::string& topic) {
    validateTopic(topic);
    Message m = withRequest(PUBLISH, request);
    m.topic = topic;
    return m;
}

Message Message::makeSubscribe(Id request, const std::string& topic) {
    validateTopic(topic);
    Message m = withRequest(SUBSCRIBE, request);
    m.topic = topic;
    return m;
}

Message Message::makeSubscribed(Id request, Id subscription) {
    Message m = withRequest(SUBSCRIBED, request);
    m.subscription = subscription;
    return m;
}

Message Message::makeUnsubscribe(Id request, Id subscription) {
    Message m = withRequest(UNSUBSCRIBE, request);
    m.subscription = subscription;
    return m;
}

Message Message::makeUnsubscribed(Id request) { return withRequest(UNSUBSCRIBED, request); }

Message Message::makeEvent(Id subscription, Id publication) {
    Message m(EVENT);
    m.subscription = subscription;
    m.publication = publication;
    return m;
}

// The name is not checked here, unlike in makeRegister(), so calls of reserved procedures can be
// built.
Message Message::makeCall(Id request, const std::string& procedure) {
    Message m = withRequest(CALL, request);
    m.procedure = procedure;
    return m;
}

Message Message::makeResult(Id request) { return withRequest(RESULT, request); }

Message Message::makeRegister(Id request, const std::string& procedure) {
    validateProcedure(procedure);
    Message m = withRequest(REGISTER, request);
    m.procedure = procedure;
    return m;
}

Message Message::makeRegistered(Id request, Id registration) {
    Message m = withRequest(REGISTERED, request);
    m.registration = registration;
    return m;
}

Message Message::makeUnregister(Id request, Id registration) {
    Message m = withRequest(UNREGISTER, request);
    m.registration = registration;
    return m;
}

Message Message::makeUnregistered(Id request) { return withRequest(UNREGISTERED, request); }

Message Message::makeInvocation(Id request, Id registration) {
    Message m = withRequest(INVOCATION, request);
    m.registration = registration;
    return m;
}

Message Message::makeYield(Id request) { return withRequest(YIELD, request); }

uint64_t Message::addArgument(int32_t value) {
    return addPackedTo(*this, [&] { packInt32(packBuffer, value); });
}

uint64_t Message::addArgument(int64_t value) {
    return addPackedTo(*this, [&] { packInt64(packBuffer, value); });
}

uint64_t Message::addArgument(Id value) {
    return addPackedTo(*this, [&] { packUInt64(packBuffer, value.value()); });
}

// The bytes must be exactly one encoded value: serializeTo() copies them unchanged and counts each
// Buffer as one element of the array.
uint64_t Message::addEncodedArgument(const void* bytes, uint64_t size) {
    args.emplace_back(bytes, size);
    return size;
}

void Message::addArguments(Id id, const MessageAttributes& dictionary) {
    // Encode the dictionary first so that a failure adds neither argument.
    packBuffer.clear();
    packAttributes(packBuffer, dictionary);
    // addArgument() empties packBuffer, so the dictionary needs a Buffer of its own before the id
    // is packed.
    Buffer encoded(packBuffer);
    addArgument(id);
    args.push_back(std::move(encoded));
}

// Keeps only the address: the received message must stay alive and in place until this message,
// and any copy of it, has been serialized. copyArgs() has no such condition.
void Message::referArgs(const Message& received) { referredArgs = &received; }

void Message::copyArgs(const Message& received) {
    args.reserve(args.size() + received.argsCount);
    for (uint64_t i = 0; i < received.argsCount; ++i)
        args.emplace_back(received.argsStart + received.argOffsets[i], received.argSizes[i]);
}

// Reads the arguments of a parsed message, so an error built locally gives only its URI. With the
// first argument "bad port", an invalid_argument error gives "wamp.error.invalid_argument : bad
// port" and a runtime_error gives "bad port".
std::string Message::errorText() const {
    const bool invalidArgument = error == kInvalidArgument;
    if (!invalidArgument && error != kRuntimeError) return error;
    if (argsCount == 0 || argsStart == nullptr || argOffsets.empty()) return error;
    const uint8_t* first = argsStart + argOffsets[0];
    if (getValueType(first) != ValueType::String) return error;
    std::string text;
    readString(first, argSizes[0], text);
    return invalidArgument ? error + " : " + text : text;
}

void Message::setAttribute(const std::string& key,
                           const std::map<std::string, std::map<std::string, std::string>>& value) {
    attributes.packBuffer.clear();
    packStringMapMap(attributes.packBuffer, value);
    attributes.setEncoded(key, attributes.packBuffer.data(), attributes.packBuffer.size());
}

// On a key that both hold, the given dictionary wins; other entries stay.
void Message::mergeAttributes(const MessageAttributes& dictionary) {
    for (const auto& [key, value] : dictionary.entries) attributes.entries[key] = value;
}

// Has to mirror serializeTo() branch by branch: serialize() allocates exactly this many bytes, and
// the writing does not check bounds.
uint64_t Message::serializedSize() const {
    const Layout* layout = layoutOf(type);
    if (!layout) throw std::runtime_error("Wamp message serialize : unkown message type");
    uint64_t size = 1 + getInt32Size(type);
    for (uint8_t i = 0; i < layout->fieldCount; ++i) {
        const Field f = layout->fields[i];
        if (f == Field::RequestType)
            size += getInt32Size(requestType);
        else if (f == Field::Dict)
            size += attributes.entries.empty() ? 1 : attributes.getPackedSize();
        else if (auto s = stringField(f))
            size += getStringSize(this->*s);
        else
            size += getUInt64Size((this->*idField(f)).value());
    }
    if (argsWritten(*layout, *this)) {
        const ArgsRegion referred = receivedArgs(referredArgs);
        size += getArrayHeaderSize(args.size() + referred.count) + referred.size;
        for (const Buffer& a : args) size += a.size;
    }
    return size;
}

void Message::serializeTo(uint8_t* out) const {
    const Layout* layout = layoutOf(type);
    if (!layout) throw std::runtime_error("Wamp message serialize : unkown message type");
    const bool withArgs = argsWritten(*layout, *this);
    // The first byte is a fixarray header: 0x90 plus the element count. An EVENT with arguments
    // has 1 + 3 + 1 = 5 elements and starts with 0x95. The largest, ERROR with arguments, has 6,
    // well within the 15 that this form can hold.
    uint8_t* p = out;
    *p++ = static_cast<uint8_t>(0x90 | (1 + layout->fieldCount + (withArgs ? 1 : 0)));
    p += writeInt32(p, type);
    for (uint8_t i = 0; i < layout->fieldCount; ++i) {
        const Field f = layout->fields[i];
        if (f == Field::RequestType)
            p += writeInt32(p, requestType);
        else if (f == Field::Dict && attributes.entries.empty())
            *p++ = 0x80;
        else if (f == Field::Dict)
            p += writeAttributes(p, attributes);
        else if (auto s = stringField(f))
            p += writeString(p, this->*s);
        else
            p += writeUInt64(p, (this->*idField(f)).value());
    }
    if (withArgs) {
        const ArgsRegion referred = receivedArgs(referredArgs);
        // Own arguments come before the referred ones under one header: one own and two referred
        // give an array of 3.
        p += writeArrayHeader(p, args.size() + referred.count);
        for (const Buffer& a : args) {
            // memcpy must not get a null pointer, even for zero bytes.
            if (a.size) std::memcpy(p, a.data, a.size);
            p += a.size;
        }
        // The referred values lie back to back and are already encoded, so one copy moves them
        // all.
        if (referred.size) std::memcpy(p, referred.data, referred.size);
    }
}

Buffer Message::serialize() const {
    // Exact size first, so that the bytes are allocated once; every byte is written, so
    // the array is not zeroed first.
    const uint64_t size = serializedSize();
    Buffer out;
    out.data = new uint8_t[size];
    out.size = size;
    serializeTo(out.data);
    return out;
}

Message Message::parse(const Buffer& bytes) {
    return parse(bytes.data, bytes.size);
}

Message Message::parse(const uint8_t* bytes, uint64_t size) {
    uint64_t count = 0;
    uint64_t pos = readArrayHeader(bytes, size, count);
    int32_t type = 0;
    pos += readInt32(bytes + pos, size - pos, type);

    Message m(type);
    // From here on the message reads its own copy, so it does not depend on the caller's bytes.
    // pos stays valid, as both hold the same bytes.
    m.raw.reset(new uint8_t[size]);
    m.rawSize = size;
    if (size) std::memcpy(m.raw.get(), bytes, size);
    const uint8_t* raw = m.raw.get();

    const Layout* layout = layoutOf(type);
    // An unknown type is no error here: the message comes back with its type and raw bytes, and
    // the other fields unset.
    if (!layout) return m;

    for (uint8_t i = 0; i < layout->fieldCount; ++i) {
        const Field f = layout->fields[i];
        const uint64_t left = size - pos;
        if (f == Field::RequestType)
            pos += readInt32(raw + pos, left, m.requestType);
        else if (f == Field::Dict)
            pos += m.inAttributes.parse(raw + pos, left);
        else if (auto s = stringField(f))
            pos += readString(raw + pos, left, m.*s);
        else
            pos += readId(raw + pos, left, m.*idField(f));
    }

    // Counts the type code too: for CALL fixed is 4, so a count of 5 means Arguments follow, and 6
    // means ArgumentsKw as well.
    const uint64_t fixed = 1 + layout->fieldCount;
    if (!layout->hasArgs || count <= fixed || !argsRead(m)) return m;

    // Marks the array header, not the first argument; the offsets below count from here, so the
    // first one is the size of the header.
    m.argsOffset = pos;
    m.argsStart = raw + pos;
    uint64_t n = 0;
    pos += readArrayHeader(raw + pos, size - pos, n);
    // Every argument takes at least one byte: never reserve more than remain.
    const uint64_t bound = n < size - pos ? n : size - pos;
    m.argOffsets.reserve(bound);
    m.argSizes.reserve(bound);
    // Records where each argument lies without decoding it. After a one-byte header, the values
    // 0x07 and 0xa2 0x68 0x69 get offsets 1 and 2 and sizes 1 and 3.
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t len = getBytesSize(raw + pos, size - pos);
        m.argOffsets.push_back(pos - m.argsOffset);
        m.argSizes.push_back(len);
        pos += len;
    }
    m.argsCount = n;

    // ArgumentsKw comes right after the last argument, so pos is correct only once the loop has
    // passed them all.
    if (count > fixed + 1) m.inArgsKw.parse(raw + pos, size - pos);
    return m;
}

}  // namespace wamp
}  // namespace vyr
