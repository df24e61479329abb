// Peer: handler tables, dispatch of received bytes, sending, and its log lines.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "bytes.h"
#include "wamp/peer.h"

using namespace vyr::wamp;
using vyr::test::Bytes;
using vyr::test::hex;

namespace {

// Registers "wamp_log" on a string stream for the test's lifetime; each line is "<level> <text>".
class LogCapture {
public:
    // Builds a logger with a single sink that writes into out_. The pattern cuts each line to
    // level and text, so tests can compare whole lines without timestamps. The tests create this
    // before their Peer, so the logger is already registered when the Peer looks it up by name.
    explicit LogCapture(spdlog::level::level_enum level) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        logger_ = std::make_shared<spdlog::logger>(logger_name(), sink);
        logger_->set_level(level);
        // register_logger throws when the name is taken, so a logger left under this name is
        // removed first; dropping an absent name does nothing.
        spdlog::drop(logger_name());
        spdlog::register_logger(logger_);
    }
    // Takes the logger out of the global registry, so that a later test does not find one whose
    // stream is gone.
    ~LogCapture() { spdlog::drop(logger_name()); }

    // Splits everything captured since the last clear() into lines. The newline that ends the last
    // message yields no empty element, so a silent log gives an empty vector.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    void clear() { out_.str(""); }

private:
    // The sink holds a reference to this stream, so it is declared before logger_: members are
    // destroyed in reverse order and the stream outlasts the logger's own share.
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
};

using Lines = std::vector<std::string>;

// The connection is an opaque tag that onRecv hands through to the handlers, so tests pass the
// address of any local variable, or null when it does not matter.
void deliver(Peer& peer, const std::string& hexBytes, void* connection = nullptr) {
    const Bytes bytes = hex(hexBytes);
    Buffer exact(bytes.data(), bytes.size());  // exactly sized: overreads are sanitizer errors
    peer.onRecv(connection, exact.data, exact.size);
}

// Sends a Message through serialize() and back through the parser. The buffer dies on return, so
// this relies on onRecv running the handler before it returns.
void deliverMessage(Peer& peer, const Message& m, void* connection = nullptr) {
    const Buffer bytes = m.serialize();
    peer.onRecv(connection, bytes.data, bytes.size);
}

// Records the handlers that ran, as "<tag>:<type>".
struct Calls {
    std::vector<std::string> seen;
    // The returned handler captures this, so the Calls object must stay in place for as long as
    // messages are delivered. The number is the type of the received message: an error handler for
    // CALL records 8 (ERROR), not 48.
    MessageHandler handler(const std::string& tag) {
        return [this, tag](void*, const Message& m) { seen.push_back(tag + ":" + std::to_string(m.type)); };
    }
};

}  // namespace

TEST(PeerRegistration, RefusalsAndReplacement) {
    LogCapture log(spdlog::level::trace);
    Peer peer("client");
    Calls calls;
    peer.registerHandler(RESULT, calls.handler("first"));
    peer.registerHandler(RESULT, calls.handler("second"));
    peer.registerErrorHandler(CALL, calls.handler("err-first"));
    peer.registerErrorHandler(CALL, calls.handler("err-second"));
    // The trace line is written before the check for an existing handler, so a refused
    // registration still logs it, followed by the error line.
    EXPECT_EQ(log.lines(), (Lines{
                               "trace [client] WAMP: Register handler for message type 50",
                               "trace [client] WAMP: Register handler for message type 50",
                               "error WAMP: Handler alreay registered for message type 50",
                               "trace [client] WAMP: Register error handler for message type 48",
                               "trace [client] WAMP: Register error handler for message type 48",
                               "error WAMP: Error handler alreay registered for message type 48",
                           }));

    // Error handlers sit in a table of their own; this call installs the handler for ERROR that
    // looks them up by request type.
    peer.registerErrorDispatcher();
    // MessagePack for [50, 7, {}]: 93 opens an array of three, 32 is RESULT, 07 the request id and
    // 80 an empty map. The next line is [8, 48, 7, {}, "e"], an ERROR answering a CALL. The
    // "first" tags below show that the refused registrations changed nothing.
    deliver(peer, "93 32 07 80");
    deliver(peer, "95 08 30 07 80 a1 65");
    EXPECT_EQ(calls.seen, (Lines{"first:50", "err-first:8"}));

    log.clear();
    calls.seen.clear();
    // The last argument, true, lets a registration replace the existing handler instead of being
    // refused.
    peer.registerHandler(RESULT, calls.handler("third"), true);
    peer.registerErrorHandler(CALL, calls.handler("err-third"), true);
    deliver(peer, "93 32 07 80");
    deliver(peer, "95 08 30 07 80 a1 65");
    EXPECT_EQ(calls.seen, (Lines{"third:50", "err-third:8"}));
    const Lines lines = log.lines();
    // Only a minimum, because at trace level the two deliveries add their own dumps after the
    // registration lines. A refusal would have put an error line at index 1.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "trace [client] WAMP: Register handler for message type 50");
    EXPECT_EQ(lines[1], "trace [client] WAMP: Register error handler for message type 48");
}

TEST(PeerRegistration, ErrorDispatcherReplacesHandlerOfErrorSilently) {
    // Debug hides the trace line of each registration but would show a refusal, so an empty log
    // means that the dispatcher took over ERROR without complaint. The log is checked before the
    // delivery because onRecv itself logs at debug.
    LogCapture log(spdlog::level::debug);
    Peer peer("router");
    Calls calls;
    peer.registerHandler(ERROR, calls.handler("plain"));
    peer.registerErrorHandler(SUBSCRIBE, calls.handler("subscribe"));
    peer.registerErrorDispatcher();
    EXPECT_TRUE(log.lines().empty());
    deliver(peer, "95 08 20 07 80 a1 65");
    EXPECT_EQ(calls.seen, Lines{"subscribe:8"});
}

TEST(PeerDispatch, ErrorsGoByRequestType) {
    LogCapture log(spdlog::level::info);
    Peer peer("client");
    std::vector<std::string> seen;
    // The handler gets the parsed fields: makeError(SUBSCRIBE, 7, ...) arrives with requestType 32
    // and request 7, along with the connection pointer given to onRecv.
    peer.registerErrorHandler(SUBSCRIBE, [&](void* connection, const Message& m) {
        seen.push_back(std::to_string(m.requestType) + " " + m.error + " " + std::to_string(m.request.value()));
        EXPECT_EQ(connection, &seen);
    });
    peer.registerErrorDispatcher();
    deliverMessage(peer, Message::makeError(SUBSCRIBE, 7, "wamp.error.not_authorized"), &seen);
    // CALL has no error handler here, so the dispatcher logs the error URI instead and seen keeps
    // its single entry.
    deliverMessage(peer, Message::makeError(CALL, 9, "wamp.error.no_such_realm"), &seen);
    EXPECT_EQ(seen, Lines{"32 wamp.error.not_authorized 7"});
    EXPECT_EQ(log.lines(), Lines{"error [client WAMP In] wamp.error.no_such_realm"});
}

TEST(PeerDispatch, UnhandledTypesAreWarnedAndDropped) {
    LogCapture log(spdlog::level::info);
    Peer peer("client");
    deliver(peer, "93 05 a1 73 80");  // AUTHENTICATE at a client
    deliver(peer, "92 31 07");        // CANCEL, a type that is only parsed
    // The warning names type 8, the message's own type, and not the request type 48 (hex 30) it
    // carries: without the dispatcher an ERROR is looked up like any other message.
    deliver(peer, "95 08 30 09 80 a1 65");  // ERROR without the dispatcher
    EXPECT_EQ(log.lines(), (Lines{
                               "warning [client] Message type 5 not handled",
                               "warning [client] Message type 49 not handled",
                               "warning [client] Message type 8 not handled",
                           }));
}

TEST(PeerDispatch, FailuresAreLoggedAndLaterMessagesStillDispatched) {
    LogCapture log(spdlog::level::info);
    Peer peer("client");
    Calls calls;
    // The publication id picks the failure: 94 24 01 01 80 is [36, 1, 1, {}] and throws a
    // std::exception, while publication 2 throws an int, which a catch of std::exception alone
    // would let through.
    peer.registerHandler(EVENT, [](void*, const Message& m) {
        if (m.publication == Id(1)) throw std::runtime_error("handler failed");
        if (m.publication == Id(2)) throw 42;
    });
    peer.registerHandler(RESULT, calls.handler("result"));

    struct Case {
        const char* what;
        const char* bytes;
        const char* logged;  // text that the error line must contain
    };
    // Each row must yield exactly one error line. The id is cf followed by 2^53 + 1, one above the
    // largest WAMP id. In the string row a5 promises five bytes and two follow. In the Args row dd
    // ff ff ff ff announces 4294967295 elements and nothing follows, so the size check has to fail
    // before any element is read.
    const Case cases[] = {
        {"throwing handler", "94 24 01 01 80", "handler failed"},
        {"handler throwing a non-exception", "94 24 01 02 80", "unknown"},
        {"not an array", "81 00", "inconsistent data while parsing array"},
        {"id too big", "93 32 cf 00 20 00 00 00 00 00 01 80", "WAMP id too big"},
        {"string past the end", "93 01 a5 67 77", "getBytesSize : buffer too short."},
        {"Args claiming 2^32-1 elements", "94 32 07 80 dd ff ff ff ff", "getBytesSize : buffer too short."},
        {"empty message", "", "getBytesSize : buffer too short."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        // Each from a connection of its own: one connection gets a few such lines a second.
        deliver(peer, c.bytes, const_cast<Case*>(&c));
        const Lines lines = log.lines();
        // An ASSERT, because the lines below index lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("error ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];

        // A valid RESULT after each failure shows that the Peer still dispatches. It comes on the
        // null connection and logs nothing at info, so each case adds one entry to calls.seen.
        deliver(peer, "93 32 07 80");
    }
    EXPECT_EQ(calls.seen.size(), std::size(cases));

    // A null pointer with no bytes is dropped the same way.
    log.clear();
    peer.onRecv(nullptr, nullptr, 0);
    EXPECT_EQ(log.lines().size(), 1u);
}

// What one connection's messages make the Peer log is a few lines of each kind a second;
// the rest is counted, and told when the connection is forgotten (as the router does
// when it goes). Other connections keep their own counts.
TEST(PeerLogging, RepeatedLinesAreLimitedPerConnection) {
    LogCapture log(spdlog::level::info);
    Peer peer("router");
    peer.registerErrorDispatcher();
    int flooder = 0, other = 0;
    // Each round produces one line of three different kinds for the same connection. Five of each
    // kind are written, and the other 995 are counted.
    for (int i = 0; i < 1000; ++i) {
        deliver(peer, "93 05 a1 73 80", &flooder);        // AUTHENTICATE: no handler
        deliver(peer, "c1", &flooder);                    // does not parse
        deliver(peer, "95 08 20 07 80 a1 65", &flooder);  // ERROR without an error handler
    }
    deliver(peer, "93 05 a1 73 80", &other);
    // Counts the lines that contain the text, not its occurrences; each comparison adds 0 or 1.
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
        return n;
    };
    // Five from the flooder and one from the other connection, whose own count had not started.
    // With five lines of each of the other two kinds the log holds 6 + 5 + 5 = 16.
    EXPECT_EQ(count("warning [router] Message type 5 not handled"), 6u);
    EXPECT_EQ(count("error [router WAMP In] message dropped: "), 5u);
    // The final e is the error URI itself, sent as a1 65. The "message dropped" lines do not match
    // because an m follows the bracket.
    EXPECT_EQ(count("error [router WAMP In] e"), 5u);
    EXPECT_EQ(log.lines().size(), 16u);

    log.clear();
    // Forgetting the connection writes one summary per kind that had lines left out, at the level
    // of those lines: 1000 - 5 = 995.
    peer.forgetConnection(&flooder);
    const Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "warning 995 more lines like \"[router] Message type 5 not handled\" left out");
    // Compared by prefix, since the quoted line goes on with the parser's own error text.
    EXPECT_EQ(lines[1].rfind("error 995 more lines like \"[router WAMP In] message dropped: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "error 995 more lines like \"[router WAMP In] e\" left out");
    log.clear();
    // This connection logged a single line and had none left out, so there is nothing to report.
    peer.forgetConnection(&other);
    EXPECT_TRUE(log.lines().empty());
}

TEST(PeerLogging, DebugLogsReceivedSizesOnly) {
    LogCapture log(spdlog::level::debug);
    Peer peer("client");
    peer.registerHandler(RESULT, [](void*, const Message&) {});
    std::vector<size_t> sent;
    peer.transportSend = [&](const uint8_t*, size_t n) { sent.push_back(n); };
    log.clear();
    deliver(peer, "94 32 07 80 91 05");
    peer.send(Message::makeUnsubscribed(3));
    // The received message is six bytes long and only that size is logged. Sending writes no line
    // at debug, although the three bytes 92 23 03 do reach the transport.
    EXPECT_EQ(log.lines(), Lines{"debug [client WAMP In] onRecv 6 bytes"});
    EXPECT_EQ(sent, std::vector<size_t>{3});
}

TEST(PeerLogging, TraceDumpsBothDirections) {
    LogCapture log(spdlog::level::trace);
    Peer peer("router");
    peer.registerHandler(HELLO, [](void*, const Message&) {});
    // sendTo needs a target even when the test looks only at the log: an empty transportSendTo
    // would throw std::bad_function_call.
    peer.transportSendTo = [](void*, const uint8_t*, size_t) {};
    log.clear();
    deliver(peer, "93 01 a2 67 77 81 a6 61 75 74 68 69 64 a1 75");
    Message event = Message::makeEvent(1, 2);
    // Adds one argument that is already encoded: 9c opens an array of twelve and the numbers 1 to
    // 12 follow, 13 bytes in all. The dump prints ten elements and then the full size. The three
    // closing brackets end the argument, the Args list and the message.
    event.addEncodedArgument("\x9c\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 13);
    peer.sendTo(nullptr, event);
    EXPECT_EQ(log.lines(), (Lines{
                               "trace [router WAMP In] [1, \"gw\", {\"authid\":\"u\"}]",
                               "trace [router WAMP Out] [36, 1, 2, {}, [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, "
                               "... (size=12)]]]",
                           }));
}

TEST(PeerLogging, TraceDumpOfBytesTheParserDidNotRead) {
    // Accepted messages may carry bytes that were never measured: unread Args of an
    // ERROR, the rest of an unknown type, trailing bytes. The dump stays inside them.
    LogCapture log(spdlog::level::trace);
    Peer peer("client");
    Calls calls;
    // Registered as a plain handler for ERROR, without the dispatcher, so these messages reach it
    // whatever their request type.
    peer.registerHandler(ERROR, calls.handler("error"));
    peer.registerHandler(UNSUBSCRIBED, calls.handler("unsubscribed"));
    log.clear();
    // The Args header claims 2^32 - 1 elements with none present. In a RESULT the same header is
    // refused, but an ERROR is accepted with its Args unread, so the dump must find the end of the
    // buffer itself.
    deliver(peer, "96 08 20 09 80 a1 65 dd ff ff ff ff");
    // Here Args is a string header (db) claiming 4096 bytes, with one byte behind it.
    deliver(peer, "96 08 20 09 80 a1 65 db 00 00 10 00 61");
    // The header promises 15 elements for type 49, but the content is c1, a byte MessagePack does
    // not use, and an array header cut short. The message is still dumped, then dropped for want
    // of a handler.
    deliver(peer, "9f 31 07 c1 dc ff");
    // The array ends after two elements, so 92 cf 00 is trailing data: the message is dispatched
    // and the dump stops at [35, 3].
    deliver(peer, "92 23 03 92 cf 00");
    EXPECT_EQ(calls.seen, (Lines{"error:8", "error:8", "unsubscribed:35"}));
    EXPECT_EQ(log.lines().back(), "trace [client WAMP In] [35, 3]");
    size_t dumps = 0;
    for (const std::string& line : log.lines()) dumps += line.rfind("trace [client WAMP In] [", 0) == 0;
    EXPECT_EQ(dumps, 4u);
}

// The log level changes what is written, never what is delivered or sent: an argument
// nested as deep as the parser goes passes at trace (where the dump counts the message's
// own levels too) as at info, and one level more fails at both.
TEST(PeerLogging, DeliveryDoesNotDependOnTheLevel) {
    // One level below kMaxNestingDepth is the deepest argument that still passes, and
    // kMaxNestingDepth itself is the first that fails.
    const Bytes deepest = vyr::test::nestedArrays(kMaxNestingDepth - 1);
    const Bytes tooDeep = vyr::test::nestedArrays(kMaxNestingDepth);
    for (auto level : {spdlog::level::info, spdlog::level::debug, spdlog::level::trace}) {
        SCOPED_TRACE(spdlog::level::to_string_view(level).data());
        LogCapture log(level);
        Peer peer("client");
        Calls calls;
        peer.registerHandler(EVENT, calls.handler("event"));
        size_t sent = 0;
        peer.transportSend = [&](const uint8_t*, size_t) { ++sent; };
        // Removes the registration's trace line, so that lines[0] below is the dump of the first
        // delivery.
        log.clear();

        for (const Bytes* arg : {&deepest, &tooDeep}) {
            Message event = Message::makeEvent(1, 2);
            event.addEncodedArgument(arg->data(), arg->size());
            deliverMessage(peer, event);
            EXPECT_NO_THROW(peer.send(event));
        }
        // A single entry: the first argument is delivered and the deeper one is refused while
        // parsing.
        EXPECT_EQ(calls.seen, Lines{"event:36"});
        EXPECT_EQ(sent, 2u);  // sending does not parse: both go out
        if (level == spdlog::level::trace) {
            const Lines lines = log.lines();
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[0].rfind("trace [client WAMP In] [36, 1, 2, {}, [[[", 0), 0u);
            // The dump abbreviates what lies beyond its own depth limit as [...] instead of
            // failing, which would have stopped a valid message from being delivered.
            EXPECT_NE(lines[0].find("[...]"), std::string::npos);
        }
    }
}

TEST(PeerSend, HandsSerialisedBytesToTheTransport) {
    Peer peer("client");
    std::vector<std::string> sent;
    int marker = 0;
    peer.transportSendTo = [&](void* connection, const uint8_t* p, size_t n) {
        EXPECT_EQ(connection, &marker);
        sent.push_back("to " + vyr::test::toHex(p, n));
    };
    peer.transportSend = [&](const uint8_t* p, size_t n) { sent.push_back(vyr::test::toHex(p, n)); };
    Message result = Message::makeResult(7);
    result.addArgument(int32_t(5));
    peer.sendTo(&marker, result);
    peer.send(Message::makeUnsubscribed(3));
    // The first entry is [50, 7, {}, [5]], where 91 05 is the Args list with the integer packed
    // into one byte; the second is [35, 3].
    EXPECT_EQ(sent, (Lines{"to 94 32 07 80 91 05", "92 23 03"}));

    // Type 49 can be parsed but not serialised. Unlike failures on the receiving side, which are
    // logged and swallowed, failures to send reach the caller as exceptions.
    EXPECT_THROW(peer.send(Message(49)), std::runtime_error);
    Peer unbound("client");
    EXPECT_THROW(unbound.send(Message::makeUnsubscribed(3)), std::bad_function_call);
    EXPECT_THROW(unbound.sendTo(nullptr, Message::makeUnsubscribed(3)), std::bad_function_call);
}

// One message to many connections is serialised and dumped once; the transport gets the
// same bytes for each, shared where it takes shared messages, else through transportSendTo.
TEST(PeerSend, ToManyConnectionsSerialisesOnce) {
    LogCapture log(spdlog::level::trace);
    Peer peer("router");
    int marks[3] = {};
    const std::vector<void*> connections{&marks[0], &marks[1], &marks[2]};
    Message result = Message::makeResult(7);
    result.addArgument(int32_t(5));

    std::vector<void*> to;
    std::vector<std::string> sent;
    // Raw pointers kept to compare identity only; they do not keep the buffers alive and must not
    // be dereferenced later.
    std::vector<const vyr::transport::SendBuffer*> buffers;
    peer.transportSendTo = [&](void* connection, const uint8_t* p, size_t n) {
        to.push_back(connection);
        sent.push_back(vyr::test::toHex(p, n));
    };
    log.clear();
    // With transportSendShared still unset, each connection is served through transportSendTo.
    peer.sendToMany(connections, result);
    // Both callbacks are set from here on and the shared one takes precedence. If both ran, the
    // second call would add six entries to the list instead of three.
    peer.transportSendShared = [&](void* connection, const std::shared_ptr<vyr::transport::SendBuffer>& m) {
        to.push_back(connection);
        sent.push_back(vyr::test::toHex(m->payload(), m->size()));
        buffers.push_back(m.get());
    };
    peer.sendToMany(connections, result);
    // An empty list sends nothing and is not dumped either, which is why the log below holds two
    // lines for three calls.
    peer.sendToMany({}, result);

    const std::vector<void*> twice{&marks[0], &marks[1], &marks[2], &marks[0], &marks[1], &marks[2]};
    EXPECT_EQ(to, twice);
    EXPECT_EQ(sent, Lines(6, "94 32 07 80 91 05"));
    ASSERT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers[0], buffers[1]);
    EXPECT_EQ(buffers[1], buffers[2]);
    EXPECT_EQ(log.lines(), Lines(2, "trace [router WAMP Out] [50, 7, {}, [5]]"));
}

TEST(PeerLogging, WithoutLoggerEverythingStillWorks) {
    // With no logger under this name the Peer holds a null one. The calls that follow go through
    // the paths that log elsewhere in these tests, each of which has to cope with that.
    spdlog::drop(logger_name());
    Peer peer("client");
    EXPECT_EQ(peer.getLogger(), nullptr);
    EXPECT_EQ(peer.getName(), "client");
    Calls calls;
    peer.registerHandler(RESULT, calls.handler("a"));
    peer.registerHandler(RESULT, calls.handler("b"));
    peer.registerErrorHandler(CALL, calls.handler("e"));
    peer.registerErrorHandler(CALL, calls.handler("f"));
    peer.registerErrorDispatcher();
    peer.registerHandler(EVENT, [](void*, const Message&) { throw std::runtime_error("x"); });
    deliver(peer, "93 32 07 80");
    deliver(peer, "95 08 30 07 80 a1 65");
    deliver(peer, "95 08 20 07 80 a1 65");  // no error handler
    deliver(peer, "93 05 a1 73 80");        // no handler
    deliver(peer, "94 24 01 01 80");        // throws
    deliver(peer, "c1");                    // garbage
    // The outcome is the same as with a logger: the second registrations are refused, and the
    // throwing handler and the unparsable byte do not escape from onRecv.
    EXPECT_EQ(calls.seen, (Lines{"a:50", "e:8"}));
    size_t bytes = 0;
    peer.transportSend = [&](const uint8_t*, size_t n) { bytes += n; };
    peer.send(Message::makeUnsubscribed(3));
    EXPECT_EQ(bytes, 3u);
}
