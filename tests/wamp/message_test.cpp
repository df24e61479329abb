// WAMP messages: builders, wire form in both directions, copies and moves.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "bytes.h"
#include "error_text.h"
#include "wamp/message.h"

using namespace vyr::wamp;
using vyr::test::Bytes;
using vyr::test::concat;
using vyr::test::errorOf;
using vyr::test::hex;
using vyr::test::toHex;

namespace {

// Compared letter for letter with the exception text, so a change of wording in the parser has to
// be made here too. The tables expect it wherever a header, a length or a field needs more bytes
// than are left.
const char* kTooShort = "getBytesSize : buffer too short.";

// Hex of a string's bytes, for writing expected messages with readable text.
std::string str(const std::string& s) { return toHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string hexOf(const Buffer& b) { return toHex(b.data, b.size); }

// Parses from an exactly sized heap copy, so that any read past the end is a sanitizer error.
Message parseBytes(const Bytes& bytes) {
    Buffer exact(bytes.data(), bytes.size());
    return Message::parse(exact);
}

// Offsets count from the header byte of the Args array and not from the start of the message, so
// the first argument behind a one-byte header has offset 1. i must be below argsCount; nothing
// checks it here.
std::string argHex(const Message& m, uint64_t i) { return toHex(m.argsStart + m.argOffsets[i], m.argSizes[i]); }

// The view turns a slice into a pointer through at(). A missing key yields a text that no hex dump
// can equal, so a comparison fails readably and does not read through an empty slice.
std::string attrHex(const MessageAttributesView& view, const std::string& key) {
    auto slice = view.find(key);
    return slice ? toHex(view.at(*slice), slice->size) : "<missing>";
}

// Index of a received message as it should be after parsing.
struct Index {
    uint64_t argsOffset;
    // Position of each argument counted from the Args header. 94 32 07 80 91 05 gives argsOffset
    // 4, argument offset 1 and size 1, so the 05 is byte 5 of the message.
    std::vector<uint64_t> argOffsets;
    std::vector<uint64_t> argSizes;
};

void expectIndex(const Message& m, const Index& expected) {
    EXPECT_EQ(m.argsCount, expected.argOffsets.size());
    EXPECT_EQ(m.argsOffset, expected.argsOffset);
    EXPECT_EQ(m.argOffsets, expected.argOffsets);
    EXPECT_EQ(m.argSizes, expected.argSizes);
    // No Args at all and an empty Args list differ: the first leaves argsStart null, the second
    // has argsOffset set and a pointer to the 90 byte.
    if (expected.argOffsets.empty() && expected.argsOffset == 0) {
        EXPECT_EQ(m.argsStart, nullptr);
    } else {
        EXPECT_EQ(m.argsStart, m.raw.get() + m.argsOffset);
    }
}

// Received PUBLISHes [16, 1, {}, "t", [5, "hi"]] and [16, 1, {}, "t"], whose arguments
// messages below refer to.
const Message& publishedWithArgs() {
    // Static, because messages made with referArgs read the arguments out of this one's bytes when
    // they are serialised, after the lambda that built them has returned.
    static const Message m = parseBytes(hex("95 10 01 80 a1 74 92 05 a2 68 69"));
    return m;
}
const Message& publishedWithoutArgs() {
    static const Message m = parseBytes(hex("94 10 01 80 a1 74"));
    return m;
}

}  // namespace

// ---------------------------------------------------------------- builders and URI checks

TEST(MessageUris, TopicAndProcedureChecks) {
    struct Case {
        const char* uri;
        bool topicOk;
        bool procedureOk;
    };
    // The bare prefix is refused, with or without a dot after it, and case counts: wampum fails,
    // Wamp.x passes. The exceptions are whole names, so wamp.session.on_join is a topic but
    // wamp.session.on_join.x is not. wamp.session.count is allowed as a procedure only.
    const Case cases[] = {
        {"wamp", false, false},
        {"wampum", false, false},
        {"wam", true, true},
        {"Wamp.x", true, true},
        {"vyr.ping", true, true},
        {"", true, true},
        {"wamp.session.on_join", true, false},
        {"wamp.session.on_leave", true, false},
        {"wamp.session.on_join.x", false, false},
        {"wamp.session.count", false, true},
        {"wamp.registration.list", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const std::string topicError =
            c.topicOk ? "" : std::string("wamp topic '") + c.uri + "'invalid, cannot start with 'wamp'";
        const std::string procedureError = c.procedureOk ? "" : "wamp procedure cannot start with 'wamp'";
        EXPECT_EQ(errorOf([&] { validateTopic(c.uri); }), topicError);
        EXPECT_EQ(errorOf([&] { Message::makePublish(1, c.uri); }), topicError);
        EXPECT_EQ(errorOf([&] { Message::makeSubscribe(1, c.uri); }), topicError);
        EXPECT_EQ(errorOf([&] { validateProcedure(c.uri); }), procedureError);
        EXPECT_EQ(errorOf([&] { Message::makeRegister(1, c.uri); }), procedureError);
        // A CALL takes any URI in the table, the reserved ones too; the check guards what is
        // registered and not what is called.
        EXPECT_EQ(errorOf([&] { Message::makeCall(1, c.uri); }), "");
    }
}

TEST(MessageUris, ValidUris) {
    for (const char* uri : {"wamp.error.runtime_error", "x", "vyr.peerinfo.42", "Com.Ex-1_a:b", "a!$%&'()*+,/;<=>?@[]"})
        EXPECT_TRUE(isValidUri(uri)) << uri;
    for (const char* uri : {"", ".", "a.", ".a", "a..b", "a b", "a\tb", "a\nb", "a#b", "wamp.error.invalid_argument : x",
                            "caf\xc3\xa9", "a\x7f"})
        EXPECT_FALSE(isValidUri(uri)) << uri;
    // The length is passed because a plain literal would end at the zero byte and test only "a".
    EXPECT_FALSE(isValidUri(std::string("a\0b", 3)));
}

// ERRORs built from a failure's text keep a valid URI; the text travels as the first
// argument, and the received ERROR reports the same text as the URI used to.
TEST(MessageUris, ErrorTextTravelsAsFirstArgument) {
    // 81 bytes long, over the 31 that a one-byte string header can describe, which is why the
    // expected list has d9 51 in front of the text.
    const std::string argument = "IncomingMessage::fillArgsNS : wrong number of arguments. 0 in message, 1 in tuple";
    struct Case {
        const char* name;
        Message built;
        std::string uri;
        std::string argsHex;  // the Arguments list, "" when there is none
        std::string reported;
    };
    // A failure text that is itself a valid URI becomes the error URI and travels without
    // arguments. A text that is not, the empty one included, goes into the Args under
    // wamp.error.runtime_error; empty text is the single byte a0.
    const Case cases[] = {
        {"invalid argument", Message::makeInvalidArgumentError(CALL, 7, argument), "wamp.error.invalid_argument",
         "91 d9 51" + str(argument),
         "wamp.error.invalid_argument : " + argument},
        {"failure text with blanks", Message::makeFailureError(INVOCATION, 7, "division by zero"),
         "wamp.error.runtime_error", "91b0" + str("division by zero"), "division by zero"},
        {"failure text that is a URI", Message::makeFailureError(CALL, 7, "vyr.error.thrown"), "vyr.error.thrown", "",
         "vyr.error.thrown"},
        {"empty failure text", Message::makeFailureError(CALL, 7, ""), "wamp.error.runtime_error", "91a0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built.type, ERROR);
        EXPECT_EQ(c.built.request, Id(7));
        EXPECT_EQ(c.built.error, c.uri);
        EXPECT_TRUE(isValidUri(c.built.error));
        const Message received = Message::parse(c.built.serialize());
        EXPECT_EQ(received.error, c.uri);
        // Nothing follows the Args in these messages, so the bytes from argsStart to the end of
        // raw are the whole list with its header. Without Args the pointer is null and must not be
        // read.
        EXPECT_EQ(received.argsCount ? toHex(received.argsStart, received.rawSize - received.argsOffset) : "",
                  toHex(hex(c.argsHex)));
        EXPECT_EQ(received.errorText(), c.reported);
    }

    // Other ERRORs report their URI, whatever their arguments.
    const struct {
        std::string wire;
        std::string reported;
    } others[] = {
        {"96 08 30 07 80 ac" + str("com.x.failed") + "91 a1 79", "com.x.failed"},
        {"96 08 30 07 80 b8" + str("wamp.error.runtime_error") + "91 05", "wamp.error.runtime_error"},
        {"95 08 30 07 80 b8" + str("wamp.error.runtime_error"), "wamp.error.runtime_error"},
        {"96 08 30 07 80 bb" + str("wamp.error.invalid_argument") + "90", "wamp.error.invalid_argument"},
    };
    // The argument stands in for the URI only when it is a string under one of the two generic
    // URIs: com.x.failed with "y" keeps its URI, and runtime_error with the integer 5 or without
    // Args reports itself.
    for (const auto& o : others) EXPECT_EQ(parseBytes(hex(o.wire)).errorText(), o.reported) << o.wire;
}

// A relayed ERROR keeps a valid URI and the arguments; an invalid URI travels as the first
// argument of "wamp.error.runtime_error", ahead of the arguments.
TEST(MessageUris, RelayedErrorKeepsItsUriValid) {
    const struct {
        std::string wire;  // the received ERROR
        std::string uri;
        std::string argsHex;
    } cases[] = {
        {"96 08 44 07 80 ac" + str("com.x.failed") + "91 a1 79", "com.x.failed", "91 a1 79"},
        {"95 08 44 07 80 ac" + str("com.x.failed"), "com.x.failed", ""},
        {"96 08 44 07 80 b0" + str("not a uri at all") + "92 05 a1 79", "wamp.error.runtime_error",
         "93 b0" + str("not a uri at all") + "05 a1 79"},
        {"95 08 44 07 80 a0", "wamp.error.runtime_error", "91 a0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        // The received ERROR answers INVOCATION 7 and the relayed one must answer CALL 9. The
        // parsed message is a temporary that ends with this statement, so the result must not
        // depend on its bytes when it is serialised below.
        const Message relayed = Message::makeRelayedError(CALL, 9, parseBytes(hex(c.wire)));
        EXPECT_EQ(relayed.requestType, CALL);
        EXPECT_EQ(relayed.request, Id(9));
        const Message received = Message::parse(relayed.serialize());
        EXPECT_EQ(received.error, c.uri);
        // For the invalid URI the list grows by one in front: 92 05 a1 79 becomes 93, the 16 bytes
        // of the old URI behind b0, then 05 and a1 79 unchanged.
        EXPECT_EQ(received.argsCount ? toHex(received.argsStart, received.rawSize - received.argsOffset) : "",
                  toHex(hex(c.argsHex)));
    }
}

TEST(MessageBuilders, FreshMessageHasNothingSet) {
    Message m(RESULT);
    EXPECT_EQ(m.type, RESULT);
    EXPECT_EQ(m.requestType, 3);
    EXPECT_EQ(m.rawSize, 0u);
    EXPECT_EQ(m.argsCount, 0u);
    EXPECT_EQ(m.argsStart, nullptr);
    EXPECT_EQ(m.inAttributes.data, nullptr);
    EXPECT_EQ(m.inArgsKw.data, nullptr);
    EXPECT_EQ(m.request, Id(0));
    EXPECT_TRUE(m.args.empty());
    EXPECT_TRUE(m.attributes.entries.empty());
}

TEST(MessageBuilders, AddArgumentEncodesEachKind) {
    Message m = Message::makeYield(1);
    // The return value is the encoded size. int32 -128 takes the 16-bit form d1 ff 80 and not a
    // shorter one; 2^32 needs nine bytes and has the unsigned form cf from an int64 as from an Id.
    EXPECT_EQ(m.addArgument(int32_t(-128)), 3u);
    EXPECT_EQ(m.addArgument(int64_t(1) << 32), 9u);
    EXPECT_EQ(m.addArgument(Id(uint64_t(1) << 32)), 9u);
    EXPECT_EQ(m.addArgument(int32_t(5)), 1u);
    ASSERT_EQ(m.args.size(), 4u);
    EXPECT_EQ(hexOf(m.args[0]), "d1 ff 80");
    EXPECT_EQ(hexOf(m.args[1]), "cf 00 00 00 01 00 00 00 00");
    EXPECT_EQ(hexOf(m.args[2]), "cf 00 00 00 01 00 00 00 00");
    EXPECT_EQ(hexOf(m.args[3]), "05");
}

TEST(MessageBuilders, MergeAttributesReplacesAndKeeps) {
    Message m = Message::makeCall(1, "p");
    m.attributes.setEncoded("exclude_me", "\xc3", 1);
    m.attributes.setEncoded("procedure", "\xa1p", 2);
    MessageAttributes options;
    options.setEncoded("exclude_me", "\xc2", 1);
    // setEncoded takes bytes that are MessagePack already: c3 is true and c2 is false. The merged
    // options win for a key that both have, and a key they lack keeps its value, so exclude_me
    // turns false and procedure stays.
    m.mergeAttributes(options);
    ASSERT_EQ(m.attributes.entries.size(), 2u);
    EXPECT_EQ(hexOf(m.attributes.entries.at("exclude_me")), "c2");
    EXPECT_EQ(hexOf(m.attributes.entries.at("procedure")), "a1 70");
}

// ---------------------------------------------------------------- serialising

TEST(MessageSerialize, ByteExactForms) {
    // The literals are split after the escape, since a hex escape takes every hex digit that
    // follows and would swallow the c and a of callee. Each role maps to an empty dictionary, 80,
    // and the map writes them in key order.
    const std::string roles4 = "84 " + str("\xa6" "callee") + " 80 " + str("\xa6" "caller") + " 80 " +
                               str("\xa9" "publisher") + " 80 " + str("\xaa" "subscriber") + " 80";
    struct Case {
        const char* name;
        std::function<Message()> build;
        std::string bytes;
    };
    const Case cases[] = {
        {"hello with authid and method", [] { return Message::makeHello("gw", "u", {"wampcra"}); },
         "93 01 a2 67 77 83 " + str("\xa6" "authid") + " a1 75 " + str("\xab" "authmethods") + " 91 " +
             str("\xa7" "wampcra") + " " + str("\xa5" "roles") + " " + roles4},
        {"hello with roles only", [] { return Message::makeHello("gw", "", {}); },
         "93 01 a2 67 77 81 " + str("\xa5" "roles") + " " + roles4},
        {"welcome", [] { return Message::makeWelcome(5); },
         "93 02 05 81 " + str("\xa5" "roles") + " 82 " + str("\xa6" "broker") + " 80 " + str("\xa6" "dealer") + " 80"},
        {"abort: dict before reason", [] { return Message::makeAbort("r"); }, "93 03 80 a1 72"},
        {"authenticate", [] { return Message::makeAuthenticate("s"); }, "93 05 a1 73 80"},
        {"goodbye", [] { return Message::makeGoodbye("r"); }, "93 06 80 a1 72"},
        {"result with argument", [] { auto m = Message::makeResult(7); m.addArgument(int32_t(5)); return m; },
         "94 32 07 80 91 05"},
        {"result without arguments", [] { return Message::makeResult(7); }, "93 32 07 80"},
        {"publish with id argument",
         [] { auto m = Message::makePublish(1, "vyr.ping"); m.addArgument(Id(12345)); return m; },
         "95 10 01 80 " + str("\xa8" "vyr.ping") + " 91 cd 30 39"},
        {"unsubscribed", [] { return Message::makeUnsubscribed(3); }, "92 23 03"},
        {"subscribe never writes arguments",
         [] { auto m = Message::makeSubscribe(1, "t"); m.addArgument(int32_t(1)); return m; }, "94 20 01 80 a1 74"},
        {"registered never writes arguments",
         [] { auto m = Message::makeRegistered(2, 3); m.addArgument(int32_t(1)); return m; }, "93 41 02 03"},
        {"error answering subscribe still writes its arguments",
         [] { auto m = Message::makeError(SUBSCRIBE, 9, "e"); m.addArgument(int32_t(1)); return m; },
         "96 08 20 09 80 a1 65 91 01"},
        {"error without arguments", [] { return Message::makeError(CALL, 9, "e"); }, "95 08 30 09 80 a1 65"},
        {"event with wide ids and a dictionary argument",
         [] {
             // 2^53 is the largest id that is accepted; the parser tests refuse 2^53 + 1. The Id
             // 300 takes cd 01 2c, and the dictionary becomes one argument, a map of one pair.
             auto m = Message::makeEvent(1, Id(uint64_t(1) << 53));
             MessageAttributes record;
             record.set("a", std::string("b"));
             m.addArguments(Id(300), record);
             return m;
         },
         "95 24 01 cf 00 20 00 00 00 00 00 00 80 92 cd 01 2c 81 a1 61 a1 62"},
        {"sixteen arguments take a 16-bit array header",
         [] { auto m = Message::makeYield(1); for (int i = 0; i < 16; ++i) m.addArgument(int32_t(i)); return m; },
         "94 46 01 80 dc 00 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
        {"pre-encoded argument copied unchanged",
         [] { auto m = Message::makeInvocation(4, 5); m.addEncodedArgument("\x92\xc3\xc2", 3); return m; },
         "95 44 04 05 80 91 92 c3 c2"},
        {"event with the arguments of a received message, read where they are",
         [] { auto m = Message::makeEvent(1, 2); m.referArgs(publishedWithArgs()); return m; },
         "95 24 01 02 80 92 05 a2 68 69"},
        {"own arguments first, then the received ones",
         [] {
             auto m = Message::makeError(CALL, 9, "e");
             // The Args header has to count both sources before any argument is written: one own
             // and two received give 93.
             m.addArgument(int32_t(1));
             m.referArgs(publishedWithArgs());
             return m;
         },
         "96 08 30 09 80 a1 65 93 01 05 a2 68 69"},
        {"a received message without arguments adds none",
         [] { auto m = Message::makeEvent(1, 2); m.referArgs(publishedWithoutArgs()); return m; }, "94 24 01 02 80"},
        {"options dictionary in key order",
         [] {
             // Set in the order z, a but written a, z. Sorted keys make the bytes independent of
             // the order of the set calls, which a byte-exact comparison relies on.
             auto m = Message::makeCall(1, "p");
             m.attributes.set("z", std::string("1"));
             m.attributes.set("a", std::string("2"));
             return m;
         },
         "94 30 01 82 a1 61 a1 32 a1 7a a1 31 a1 70"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is a temporary that ends here, so the returned Buffer has to own its bytes.
        // The expected text passes through hex and toHex below to bring its spacing into one form.
        const Buffer out = c.build().serialize();
        EXPECT_EQ(hexOf(out), toHex(hex(c.bytes)));
    }
}

// Array header, type and realm take 5 bytes. The dictionary takes 77: its header 1, authid 9,
// authmethods 21, roles 46. The message is that of the first case above, so a change in the roles
// announced shows here as well.
TEST(MessageSerialize, HelloIs82Bytes) {
    EXPECT_EQ(Message::makeHello("gw", "u", {"wampcra"}).serialize().size, 82u);
}

// 6, 48, 68 and 70 are types in use, and 7, 49, 69 and 71 stand right behind them. A range check
// would let some of these through, so the type has to be matched exactly.
TEST(MessageSerialize, UnknownTypeFailsBeforeWriting) {
    for (int32_t type : {0, 7, 49, 69, 71, -1}) {
        SCOPED_TRACE(type);
        Message m(type);
        EXPECT_EQ(errorOf([&] { m.serialize(); }), "Wamp message serialize : unkown message type");
    }
}

// ---------------------------------------------------------------- round trips

TEST(MessageRoundTrip, AllTypesKeepTheirFieldsAndArguments) {
    auto withId = [](Message m) { m.addArgument(Id(77)); m.addArgument(int32_t(-1)); return m; };
    auto raw = [](int32_t type, std::function<void(Message&)> set) { Message m(type); set(m); return m; };
    const Message messages[] = {
        Message::makeHello("realm1", "me", {"ticket", "wampcra"}),
        Message::makeWelcome(Id::kMax),
        Message::makeAbort("wamp.error.no_such_realm"),
        raw(CHALLENGE, [](Message& m) { m.authMethod = "wampcra"; m.attributes.set("challenge", std::string("c")); }),
        Message::makeAuthenticate("c2lnbmF0dXJl"),
        Message::makeGoodbye("wamp.close.normal"),
        withId(Message::makeError(CALL, 11, "wamp.error.runtime_error")),
        withId(Message::makeError(INVOCATION, 12, "wamp.error.x")),
        withId(Message::makeError(SUBSCRIBE, 13, "wamp.error.not_authorized")),
        withId(Message::makePublish(14, "vyr.ping")),
        raw(PUBLISHED, [](Message& m) { m.request = 15; m.publication = 1u << 20; }),
        Message::makeSubscribe(16, "kinect_frame_0"),
        Message::makeSubscribed(17, 2),
        Message::makeUnsubscribe(18, 3),
        Message::makeUnsubscribed(19),
        withId(Message::makeEvent(4, 5)),
        withId(Message::makeCall(20, "vyr.peerinfo.1")),
        withId(Message::makeResult(21)),
        Message::makeRegister(22, "vyr.peerinfo.2"),
        Message::makeRegistered(23, 6),
        Message::makeUnregister(24, 7),
        Message::makeUnregistered(25),
        withId(Message::makeInvocation(26, 8)),
        withId(Message::makeYield(27)),
        Message::makeEvent(4, 5),
    };
    for (const Message& sent : messages) {
        SCOPED_TRACE("type " + std::to_string(sent.type) + " answering " + std::to_string(sent.requestType));
        const Buffer bytes = sent.serialize();
        EXPECT_EQ(sent.serializedSize(), bytes.size);
        const Message got = Message::parse(bytes);
        // Fields that a type does not carry are compared too: they must come back at their
        // starting values, so a parser that stored a number in the wrong field is caught.
        EXPECT_EQ(got.type, sent.type);
        EXPECT_EQ(got.rawSize, bytes.size);
        EXPECT_EQ(got.realm, sent.realm);
        EXPECT_EQ(got.session, sent.session);
        EXPECT_EQ(got.request, sent.request);
        EXPECT_EQ(got.authMethod, sent.authMethod);
        EXPECT_EQ(got.signature, sent.signature);
        EXPECT_EQ(got.requestType, sent.requestType);
        EXPECT_EQ(got.error, sent.error);
        EXPECT_EQ(got.reason, sent.reason);
        EXPECT_EQ(got.topic, sent.topic);
        EXPECT_EQ(got.publication, sent.publication);
        EXPECT_EQ(got.subscription, sent.subscription);
        EXPECT_EQ(got.procedure, sent.procedure);
        EXPECT_EQ(got.registration, sent.registration);

        ASSERT_EQ(got.inAttributes.entries.size(), sent.attributes.entries.size());
        for (const auto& [key, value] : sent.attributes.entries)
            EXPECT_EQ(attrHex(got.inAttributes, key), hexOf(value)) << key;

        // An ERROR writes its arguments whatever it answers, but they are read back only for CALL
        // and INVOCATION. The one answering SUBSCRIBE was sent with two and must arrive with none.
        const bool argsExpected = sent.type != ERROR || sent.requestType == CALL || sent.requestType == INVOCATION;
        const bool hasArgs = !sent.args.empty() && argsExpected;
        ASSERT_EQ(got.argsCount, hasArgs ? sent.args.size() : 0u);
        for (uint64_t i = 0; i < got.argsCount; ++i) EXPECT_EQ(argHex(got, i), hexOf(sent.args[i]));
        if (!hasArgs) {
            EXPECT_EQ(got.argsStart, nullptr);
        }

        // Relaying the received arguments writes the same bytes again.
        if (hasArgs) {
            // The dictionary is not carried over. The bytes can still match because the messages
            // here that have arguments have empty options; one with both would need its attributes
            // set on the relay as well.
            Message relay(sent.type);
            relay.requestType = got.requestType;
            relay.request = got.request;
            relay.error = got.error;
            relay.topic = got.topic;
            relay.procedure = got.procedure;
            relay.subscription = got.subscription;
            relay.publication = got.publication;
            relay.registration = got.registration;
            relay.copyArgs(got);
            EXPECT_EQ(hexOf(relay.serialize()), hexOf(bytes));
        }
    }
}

// ---------------------------------------------------------------- parsing

TEST(MessageParse, ReceivedIndex) {
    {
        SCOPED_TRACE("result with one argument");
        const Message m = parseBytes(hex("94 32 07 80 91 05"));
        EXPECT_EQ(m.type, RESULT);
        EXPECT_EQ(m.request, Id(7));
        EXPECT_TRUE(m.inAttributes.entries.empty());
        EXPECT_EQ(m.inAttributes.data, m.raw.get() + 3);
        expectIndex(m, {4, {1}, {1}});
    }
    {
        SCOPED_TRACE("result without arguments");
        expectIndex(parseBytes(hex("93 32 07 80")), {0, {}, {}});
    }
    {
        SCOPED_TRACE("empty Args array");
        const Message m = parseBytes(hex("94 32 07 80 90"));
        expectIndex(m, {4, {}, {}});
        EXPECT_NE(m.argsStart, nullptr);
    }
    {
        SCOPED_TRACE("arguments of several sizes and a Kw map");
        const Message m = parseBytes(hex("95 32 07 80 93 05 a2 68 69 92 c3 cd 01 00 81 a1 6b 01"));
        // 05 is at offset 1, a2 68 69 at 2 and the nested array 92 c3 cd 01 00 at 5, indexed as
        // one argument of 5 bytes. The Args list is 10 bytes long, which puts the Kw map at 4 + 10
        // = 14.
        expectIndex(m, {4, {1, 2, 5}, {1, 3, 5}});
        EXPECT_EQ(argHex(m, 1), "a2 68 69");
        EXPECT_EQ(attrHex(m.inArgsKw, "k"), "01");
        EXPECT_EQ(m.inArgsKw.data, m.raw.get() + 14);
    }
    {
        SCOPED_TRACE("Kw indexed, otherwise the same message");
        const Message m = parseBytes(hex("95 32 07 80 91 05 81 a1 6b 01"));
        expectIndex(m, {4, {1}, {1}});
        EXPECT_EQ(attrHex(m.inArgsKw, "k"), "01");
    }
    {
        SCOPED_TRACE("received dictionary values are slices");
        const Message m = parseBytes(hex("94 10 01 81 aa 65 78 63 6c 75 64 65 5f 6d 65 c2 a1 74"));
        EXPECT_EQ(m.topic, "t");
        EXPECT_EQ(attrHex(m.inAttributes, "exclude_me"), "c2");
    }
    {
        SCOPED_TRACE("error answering a call reads its arguments, one answering a subscribe does not");
        const Bytes call = hex("96 08 30 09 80 a1 65 91 05");
        expectIndex(parseBytes(call), {7, {1}, {1}});
        const Bytes subscribe = hex("96 08 20 09 80 a1 65 91 05");
        const Message m = parseBytes(subscribe);
        EXPECT_EQ(m.requestType, SUBSCRIBE);
        EXPECT_EQ(m.error, "e");
        expectIndex(m, {0, {}, {}});
        // Garbage in place of the Args is then not looked at either.
        EXPECT_EQ(parseBytes(hex("96 08 20 09 80 a1 65 c1")).error, "e");
    }
    {
        SCOPED_TRACE("the header count only decides about Args");
        // The header claims one element, yet type, request and dictionary are read from the bytes
        // behind it. As the count leaves no room for Args, the 91 05 is passed over.
        const Message m = parseBytes(hex("91 32 07 80 91 05"));
        EXPECT_EQ(m.request, Id(7));
        expectIndex(m, {0, {}, {}});
    }
    {
        SCOPED_TRACE("16-bit headers and trailing bytes");
        // Both array headers take three bytes: Args start at 6 and the first argument at offset 3
        // from there. The two ff behind the message are ignored but stay in raw, so rawSize is 12.
        const Message m = parseBytes(hex("dc 00 04 32 07 80 dc 00 01 05 ff ff"));
        expectIndex(m, {6, {3}, {1}});
        EXPECT_EQ(m.rawSize, 12u);
    }
    {
        SCOPED_TRACE("unassigned type code carries only its type");
        const Message m = parseBytes(hex("92 31 07"));
        EXPECT_EQ(m.type, 49);
        EXPECT_EQ(m.request, Id(0));
        EXPECT_EQ(m.rawSize, 3u);
        EXPECT_EQ(errorOf([&] { m.serialize(); }), "Wamp message serialize : unkown message type");
    }
    {
        SCOPED_TRACE("type code in a wide form");
        EXPECT_EQ(parseBytes(hex("92 d2 00 00 00 23 03")).type, UNSUBSCRIBED);
    }
}

TEST(MessageParse, MalformedInputThrows) {
    struct Case {
        const char* what;
        const char* bytes;
        const char* error;
    };
    // The first fault met in reading order decides the text: a count beyond the bytes present ends
    // as a short buffer, while a value of the wrong kind is named by what was expected. The
    // negative id gets the message of one that is too big, -128 like 2^53 + 1.
    const Case cases[] = {
        {"empty input", "", kTooShort},
        {"not an array", "81 00", "inconsistent data while parsing array"},
        {"header only", "93", kTooShort},
        {"16-bit header cut short", "dc 00", kTooShort},
        {"type code not an integer", "93 c0", "expecting integer value"},
        {"wide type code cut short", "93 d2 00 00", kTooShort},
        {"id above 2^53", "93 02 cf 00 20 00 00 00 00 00 01 80", "WAMP id too big"},
        {"negative id", "93 02 d0 ff 80", "WAMP id too big"},
        {"id not an integer", "93 02 a1 61 80", "expecting integer value"},
        {"realm longer than what remains", "93 01 a5 67 77", kTooShort},
        {"realm 8-bit length longer than what remains", "93 01 d9 05 67 77", kTooShort},
        {"realm header cut short", "93 01 da 00", kTooShort},
        {"realm not a string", "93 01 05 80", "inconsistent data while parsing string"},
        {"dictionary missing", "93 02 05", kTooShort},
        {"dictionary not a map", "93 02 05 91", "inconsistent data while parsing map"},
        {"dictionary key not a string", "93 02 05 81 01 c3", "inconsistent data while parsing string"},
        {"dictionary value missing", "93 02 05 81 a1 61", kTooShort},
        {"dictionary value cut short", "93 02 05 81 a1 61 cd 01", kTooShort},
        {"dictionary claims 65535 entries", "93 02 05 de ff ff a1 61 01", kTooShort},
        {"dictionary value of unknown type", "93 02 05 81 a1 61 c1", "cannot find size of unknown type"},
        {"dictionary value of ext type", "93 02 05 81 a1 61 d4 00 00", "getsize of ext type no implemented"},
        {"reason missing", "93 03 80", kTooShort},
        {"error requestType not an integer", "95 08 a1 61 09 80 a1 65", "expecting integer value"},
        {"Args not an array", "94 32 07 80 05", "inconsistent data while parsing array"},
        {"Args missing", "94 32 07 80", kTooShort},
        {"Args claim two, one present", "94 32 07 80 92 05", kTooShort},
        {"Args claim 2^32-1", "94 32 07 80 dd ff ff ff ff", kTooShort},
        {"Args claim 65535", "94 32 07 80 dc ff ff 01 02", kTooShort},
        {"argument cut short", "94 32 07 80 91 cf 00 00", kTooShort},
        {"argument string length lies", "94 32 07 80 91 db ff ff ff ff 61", kTooShort},
        {"argument array lies", "94 32 07 80 91 dd 00 00 00 10 01", kTooShort},
        {"argument of unknown type", "94 32 07 80 91 c1", "cannot find size of unknown type"},
        {"Kw key not a string", "95 32 07 80 91 05 81 01 01", "inconsistent data while parsing string"},
        {"Kw not a map", "95 32 07 80 91 05 90", "inconsistent data while parsing map"},
        {"Kw missing", "95 32 07 80 91 05", kTooShort},
        {"error answering a call: Args not an array", "96 08 30 09 80 a1 65 05",
         "inconsistent data while parsing array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // errorOf gives "" when nothing is thrown, and no row expects that, so input that parses
        // by mistake fails its row.
        EXPECT_EQ(errorOf([&] { parseBytes(hex(c.bytes)); }), c.error);
    }
}

TEST(MessageParse, EveryTruncationOfAFullMessageThrows) {
    // A PUBLISH with options, arguments of every container kind and a Kw map.
    const Bytes full = hex(
        "96 10 cf 00 00 00 00 00 00 00 2a 82 a1 61 c3 a1 62 92 01 a1 63 a4 74 2e 6f 70"
        " 94 ca 3f 80 00 00 da 00 03 61 62 63 82 a1 78 90 a1 79 80 c4 02 00 01"
        " 81 a1 6b d9 01 7a");
    // The header claims six elements and the last byte is the z that ends the Kw map, so no
    // shorter prefix is a complete message. Trailing bytes would be tolerated and would break
    // this.
    const Message whole = parseBytes(full);
    ASSERT_EQ(whole.argsCount, 4u);
    EXPECT_EQ(whole.topic, "t.op");
    EXPECT_EQ(attrHex(whole.inAttributes, "b"), "92 01 a1 63");
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes prefix(full.begin(), full.begin() + n);
        EXPECT_THROW(parseBytes(prefix), std::runtime_error);
    }
}

TEST(MessageParse, FrameEventIsOneArgumentAndEveryTruncationThrows) {
    // Two bodies of three joints of seven float32, as a device server publishes them.
    PackBuffer frame;
    packArrayHeader(frame, 2);
    for (int body = 0; body < 2; ++body) {
        packArrayHeader(frame, 3);
        for (int joint = 0; joint < 3; ++joint) {
            packArrayHeader(frame, 7);
            for (int f = 0; f < 7; ++f) packFloat32(frame, float(body * 100 + joint * 10 + f));
        }
    }
    Message event = Message::makeEvent(3, 4);
    // The frame goes in as one ready encoded value. With 5 bytes per float a joint takes 36, a
    // body 109 and the frame 219, and the parser has to report that size for a single argument.
    event.addEncodedArgument(frame.data(), frame.size());
    const Buffer bytes = event.serialize();
    const Bytes full(bytes.data, bytes.data + bytes.size);

    const Message got = parseBytes(full);
    ASSERT_EQ(got.argsCount, 1u);
    EXPECT_EQ(got.argSizes[0], frame.size());
    EXPECT_EQ(argHex(got, 0), toHex(frame));
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_THROW(parseBytes(Bytes(full.begin(), full.begin() + n)), std::runtime_error);
    }
    // A joint with one float fewer than its header claims is a short value, wherever it is.
    Bytes shortJoint = full;
    // Drops the last float32, its marker byte and four data bytes. The joint's header still says
    // seven, so measuring the argument runs past the end.
    shortJoint.erase(shortJoint.end() - 5, shortJoint.end());
    EXPECT_EQ(errorOf([&] { parseBytes(shortJoint); }), kTooShort);
}

TEST(MessageParse, PointerOverloadMatchesBufferOverload) {
    const Bytes bytes = hex("95 24 01 02 80 91 92 c3 c2");
    const Message a = Message::parse(bytes.data(), bytes.size());
    const Message b = parseBytes(bytes);
    EXPECT_EQ(a.type, EVENT);
    EXPECT_EQ(a.publication, Id(2));
    EXPECT_EQ(argHex(a, 0), argHex(b, 0));
    EXPECT_NE(a.raw.get(), bytes.data());  // the message keeps its own copy
}

// ---------------------------------------------------------------- copies and moves

namespace {

// The dictionary begins at byte 3, the Args at 10 and the Kw map at 17, the positions the helper
// below relies on. It carries received parts of each kind, so a copy or move that forgets one is
// noticed.
const Bytes kReceived = hex("96 30 0b 81 a1 6f a1 76 a1 70 92 cd 01 00 a2 68 69 81 a1 6b 01");

void expectReceivedContent(const Message& m) {
    EXPECT_EQ(m.type, CALL);
    EXPECT_EQ(m.procedure, "p");
    EXPECT_EQ(m.request, Id(11));
    ASSERT_EQ(m.argsCount, 2u);
    ASSERT_NE(m.raw, nullptr);
    // The three pointers must lead into this message's own raw. After a copy, pointers taken over
    // unchanged would still show the right bytes while the source lives, and lead to freed memory
    // afterwards.
    EXPECT_EQ(m.argsStart, m.raw.get() + m.argsOffset);
    EXPECT_EQ(m.inAttributes.data, m.raw.get() + 3);
    EXPECT_EQ(m.inArgsKw.data, m.raw.get() + 17);
    EXPECT_EQ(attrHex(m.inAttributes, "o"), "a1 76");
    EXPECT_EQ(attrHex(m.inArgsKw, "k"), "01");
    Message relay = Message::makeResult(1);
    // copyArgs has to find the arguments through the index, so this proves that the index still
    // fits the bytes and not just that the counters agree.
    relay.copyArgs(m);
    ASSERT_EQ(relay.args.size(), 2u);
    EXPECT_EQ(hexOf(relay.args[0]), "cd 01 00");
    EXPECT_EQ(hexOf(relay.args[1]), "a2 68 69");
}

}  // namespace

TEST(MessageCopy, CopyOutlivesItsSource) {
    // On the heap so that reset() can end the source before the copy is checked; a pointer into
    // its bytes would then be read after the free. Both received and built parts are filled, since
    // the copy has to bring over raw as well as args and attributes.
    auto source = std::make_unique<Message>(parseBytes(kReceived));
    source->addArgument(int32_t(3));
    source->attributes.set("a", std::string("b"));
    Message copy(*source);
    EXPECT_NE(copy.raw.get(), source->raw.get());
    source.reset();
    expectReceivedContent(copy);
    ASSERT_EQ(copy.args.size(), 1u);
    EXPECT_EQ(hexOf(copy.args[0]), "03");
    EXPECT_EQ(hexOf(copy.attributes.entries.at("a")), "a1 62");

    // Copy assignment over a message that held other bytes.
    auto other = std::make_unique<Message>(parseBytes(kReceived));
    // The target already holds the four bytes of a RESULT, which the assignment must replace
    // together with type, index and views.
    Message assigned = parseBytes(hex("93 32 07 80"));
    assigned = *other;
    other.reset();
    expectReceivedContent(assigned);
}

TEST(MessageCopy, CopyOfBuiltMessageHasNoBytes) {
    Message built = Message::makeResult(7);
    built.addArgument(int32_t(5));
    const Message copy(built);
    // Without raw there is nothing to rebase on, so the copied pointers must stay null and not
    // become an offset from null.
    EXPECT_EQ(copy.raw, nullptr);
    EXPECT_EQ(copy.argsStart, nullptr);
    EXPECT_EQ(copy.inAttributes.data, nullptr);
    EXPECT_EQ(hexOf(copy.serialize()), "94 32 07 80 91 05");
}

TEST(MessageCopy, MoveTakesTheBytes) {
    Message source = parseBytes(kReceived);
    const uint8_t* bytes = source.raw.get();
    Message moved(std::move(source));
    EXPECT_EQ(moved.raw.get(), bytes);
    expectReceivedContent(moved);
    EXPECT_EQ(source.raw, nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.rawSize, 0u);
    // The emptied source must not keep a count or a pointer, or reading its arguments would reach
    // bytes that now belong to moved.
    EXPECT_EQ(source.argsCount, 0u);
    EXPECT_EQ(source.argsStart, nullptr);

    Message target = parseBytes(hex("93 32 07 80"));
    // Assignment over a message that owns bytes: the old ones go, and the address from the first
    // parse is passed on a second time.
    target = std::move(moved);
    EXPECT_EQ(target.raw.get(), bytes);
    expectReceivedContent(target);
    EXPECT_EQ(moved.raw, nullptr);  // NOLINT(bugprone-use-after-move)
}
