// The router over a fake transport: sessions, broker, dealer and meta API.

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "fake_transport.h"
#include "wamp/router.h"

using namespace vyr::wamp;
using vyr::test::argsText;
using vyr::test::array;
using vyr::test::dict;
using vyr::test::FakeTransport;
using vyr::test::kEmptyMap;
using vyr::test::Raw;
using vyr::test::text;
using vyr::test::wire;

namespace {

// One stream serves the whole test process. The sink built in ensureLogger keeps a reference to
// it, so tests empty its text with str("") and never swap the object.
std::ostringstream& logText() {
    static std::ostringstream out;
    return out;
}

// Google Test builds a new fixture for each test, but spdlog's registry lasts for the whole
// process and register_logger throws on a name it already holds. The early return makes the second
// and later calls do nothing.
void ensureLogger() {
    if (spdlog::get(logger_name())) return;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logText());
    auto logger = std::make_shared<spdlog::logger>(logger_name(), sink);
    // At trace level the logger itself filters nothing, so a test can search logText() for a
    // message of any severity.
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
}

// Fixture with one router on a fake transport. A test pushes client bytes in through recv, the
// router's answers pile up in transport.sent, and take or takeOne removes those for one
// connection. Everything runs synchronously, so answers can be read right after recv. Messages
// nobody has taken stay in the list and count in the next check, which is why many tests end a
// step by expecting transport.sent to be empty.
class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        ensureLogger();
        // Text logged by earlier tests would otherwise satisfy a search made by this one.
        logText().str("");
        router = std::make_unique<Router>("test router", &transport, true);
        // From here the router's own procedures hold registration ids 1 to 3 in this realm, so the
        // first procedure a client registers in a test with this realm alone gets id 4.
        router->addRealm("realm1");
        router->joinCallback = [this](Id s) { joins.push_back(s); };
        router->leaveCallback = [this](Id s) { leaves.push_back(s); };
    }

    // An empty vector passes size 0, possibly with a null data pointer; the malformed input test
    // relies on being able to send that.
    void recv(void* c, const std::vector<uint8_t>& bytes) { transport.onRecv(c, bytes.data(), bytes.size()); }

    // Messages sent to a connection since the last call, parsed.
    std::vector<Message> take(void* c) {
        // Splits transport.sent in two: messages for c are parsed and returned in sending order,
        // the others are moved back, also in order. So take(A) followed by take(B) gives the same
        // result as the other way round.
        std::vector<Message> out;
        std::vector<FakeTransport::Sent> rest;
        for (auto& s : transport.sent) {
            if (s.connection == c)
                out.push_back(Message::parse(s.bytes.data(), s.bytes.size()));
            else
                rest.push_back(std::move(s));
        }
        transport.sent = std::move(rest);
        return out;
    }
    // Whether everything sent since the last take went out as one shared message (an
    // EVENT is serialised once for all its subscribers).
    bool oneSharedMessage() const {
        // Call this before take, which removes the messages it looks at. An empty list gives
        // false, as does a first message with no shared buffer, so a true result also proves that
        // something was sent.
        if (transport.sent.empty() || !transport.sent.front().shared) return false;
        for (const auto& s : transport.sent)
            if (s.shared != transport.sent.front().shared) return false;
        return true;
    }
    // Expects exactly one waiting message for c. The checks are EXPECT because ASSERT works only
    // in functions returning void; on an empty list a Message of type 0 is returned, so that the
    // test goes on and fails on the type instead of reading past the end.
    Message takeOne(void* c) {
        auto all = take(c);
        EXPECT_EQ(all.size(), 1u) << "messages sent to the connection";
        return all.empty() ? Message(0) : all.front();
    }

    // Sends HELLO and returns the new session id. The connection must have no untaken messages, or
    // takeOne counts more than the WELCOME. Events that the join causes for other connections are
    // left in transport.sent for the test to take.
    Id join(void* c, const std::string& realm = "realm1") {
        recv(c, wire(HELLO, realm, kEmptyMap));
        Message m = takeOne(c);
        EXPECT_EQ(m.type, WELCOME);
        return m.session;
    }
    // The counter is raised before use, so the first request of a test carries 101. That keeps the
    // helpers' ids apart from the small request ids that tests write by hand, such as 7 or 41.
    Id subscribe(void* c, const std::string& topic) {
        recv(c, wire(SUBSCRIBE, Id(++request), kEmptyMap, topic));
        Message m = takeOne(c);
        EXPECT_EQ(m.type, SUBSCRIBED);
        EXPECT_EQ(m.request, Id(request));
        return m.subscription;
    }
    // Takes the REGISTERED reply from c only. If another connection is subscribed to
    // wamp.registration.on_create, its event remains in transport.sent and has to be taken
    // separately.
    Id registerProcedure(void* c, const std::string& procedure) {
        recv(c, wire(REGISTER, Id(++request), kEmptyMap, procedure));
        Message m = takeOne(c);
        EXPECT_EQ(m.type, REGISTERED);
        return m.registration;
    }
    // Calls a procedure and returns the one reply.
    Message call(void* c, const std::string& procedure, const std::vector<Raw>& args = {}) {
        // With no args the CALL has no Arguments element at all, rather than an empty array.
        // RESULT and ERROR both carry the request id, so the check below holds for success and
        // failure alike.
        if (args.empty())
            recv(c, wire(CALL, Id(++request), kEmptyMap, procedure));
        else
            recv(c, wire(CALL, Id(++request), kEmptyMap, procedure, array(args)));
        Message m = takeOne(c);
        EXPECT_EQ(m.request, Id(request));
        return m;
    }

    // Declared before router, so it is destroyed after it: the router holds a pointer to this
    // transport for its whole life.
    FakeTransport transport;
    std::unique_ptr<Router> router;
    std::vector<Id> joins, leaves;
    uint64_t request = 100;
    // Connections are just distinct addresses used as keys. A, B and C take the first three
    // elements; tests that need more connections start at &conns[3], and the array must stay
    // longer than the highest index they reach, which is 6.
    int conns[8] = {};
    void* const A = &conns[0];
    void* const B = &conns[1];
    void* const C = &conns[2];
};

// Gives the packed form of one integer, ready to be placed as an element by array() or compared as
// bytes.
Raw uint(uint64_t v) {
    PackBuffer pb;
    packUInt64(pb, v);
    return Raw{std::vector<uint8_t>(pb.begin(), pb.end())};
}

// ---- sessions

TEST_F(RouterTest, HelloIsWelcomedOnlyForAnAcceptedRealm) {
    recv(A, wire(HELLO, "other", kEmptyMap));
    Message abort = takeOne(A);
    EXPECT_EQ(abort.type, ABORT);
    EXPECT_EQ(abort.reason, "wamp.error.no_such_realm");
    // A refused HELLO must leave nothing behind: no client record and no join callback.
    EXPECT_TRUE(router->serverSession.clients.empty());
    EXPECT_TRUE(joins.empty());

    recv(A, wire(HELLO, "realm1", kEmptyMap));
    // Copied before takeOne, which removes the message from transport.sent; the raw bytes are
    // needed below to look at the details of the WELCOME.
    auto sent = transport.sent;
    Message welcome = takeOne(A);
    EXPECT_EQ(welcome.type, WELCOME);
    EXPECT_NE(welcome.session, Id());
    EXPECT_NE(text(sent.at(0).bytes).find(R"({"roles":{"broker":{},"dealer":{}}})"), std::string::npos)
        << text(sent.at(0).bytes);
    EXPECT_EQ(joins, std::vector<Id>{welcome.session});
    EXPECT_EQ(router->serverSession.getRealm(A), "realm1");

    // A refused HELLO keeps the joined record.
    recv(A, wire(HELLO, "other", kEmptyMap));
    EXPECT_EQ(takeOne(A).type, ABORT);
    EXPECT_EQ(router->serverSession.getSessionId(A), welcome.session);
}

// B watches joins and C watches leaves, each on its own connection, so that the two kinds of event
// can be counted apart. A then sends HELLO twice without closing in between.
TEST_F(RouterTest, SecondHelloReplacesTheSessionAndAnnouncesItAgain) {
    join(B);
    subscribe(B, "wamp.session.on_join");
    join(C);
    subscribe(C, "wamp.session.on_leave");
    const Id first = join(A);
    const Id second = join(A);
    EXPECT_NE(first, second);
    // Four joins but three clients: the record is kept per connection, so A's second session takes
    // the place of its first.
    EXPECT_EQ(router->serverSession.clients.size(), 3u);
    EXPECT_EQ(router->serverSession.getSessionId(A), second);
    // The callback order is B, C, A's first, A's second, which puts A's sessions at indexes 2 and
    // 3. ASSERT stops the test before the indexing if one is absent.
    ASSERT_EQ(joins.size(), 4u);
    EXPECT_EQ(joins[2], first);
    EXPECT_EQ(joins[3], second);

    auto events = take(B);
    ASSERT_EQ(events.size(), 3u);  // C's join, then A's two
    EXPECT_EQ(argsText(events[1]), "[" + std::to_string(first.value()) + "]");
    EXPECT_EQ(argsText(events[2]), "[" + std::to_string(second.value()) + "]");

    // The replaced session has ended: announced once; the second one when the connection goes.
    EXPECT_EQ(leaves, std::vector<Id>{first});
    events = take(C);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(argsText(events[0]), "[" + std::to_string(first.value()) + "]");
    transport.onDisconnect(A);
    EXPECT_EQ(leaves, (std::vector<Id>{first, second}));
    events = take(C);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(argsText(events[0]), "[" + std::to_string(second.value()) + "]");
}

// A connection acts only as its current session: what the replaced one held goes with it,
// whether the new HELLO is for the same realm or another.
TEST_F(RouterTest, SecondHelloDropsWhatTheOldSessionHeld) {
    router->addRealm("realm2");
    join(B);
    const std::vector<std::string> realms = {"realm1", "realm2"};
    // Each round takes a fresh connection and fresh names: x is &conns[3] with p0 and q0, then
    // &conns[4] with p1 and q1. The names must differ because B still holds q0, and by the end of
    // the round p0 too, when the second round starts. In the first round x comes back to realm1,
    // in the second it moves to realm2.
    for (size_t i = 0; i < realms.size(); ++i) {
        SCOPED_TRACE(realms[i]);
        void* const x = &conns[3 + i];
        const std::string mine = "p" + std::to_string(i), theirs = "q" + std::to_string(i);
        join(x);
        subscribe(x, "t");
        registerProcedure(x, mine);
        registerProcedure(B, theirs);
        recv(B, wire(CALL, Id(41), kEmptyMap, mine));  // pending with x as callee
        // The id in the INVOCATION is the router's own, not the caller's 41. It is kept so that
        // the old callee can try to answer after its session has been replaced.
        const Id served = takeOne(x).request;
        recv(x, wire(CALL, Id(42), kEmptyMap, theirs));  // pending with x as caller
        const Id asked = takeOne(B).request;

        // join takes only the WELCOME for x. The ERROR that this HELLO causes for B stays in the
        // list and is read next.
        join(x, realms[i]);
        // The call that x was serving is answered as on a departure.
        Message canceled = takeOne(B);
        EXPECT_EQ(canceled.type, ERROR);
        EXPECT_EQ(canceled.request, Id(41));
        EXPECT_EQ(canceled.error, "wamp.error.canceled");
        // Both open calls are gone, the one x was serving and the one x was waiting for. Only the
        // first gives an ERROR, because in the second the caller itself has ended.
        EXPECT_TRUE(router->dealer.pendingInvocations.empty());

        // Late answers to the old session's calls go nowhere.
        recv(x, wire(YIELD, served, kEmptyMap, array({uint(1)})));
        recv(B, wire(YIELD, asked, kEmptyMap, array({uint(2)})));
        // Its topic and procedure are no longer its own.
        recv(B, wire(PUBLISH, Id(43), kEmptyMap, "t", array({uint(3)})));
        // YIELD and a PUBLISH without acknowledge get no direct reply, so an empty list shows that
        // no RESULT reached either side and that x, still connected, got no EVENT for the topic of
        // its old session.
        EXPECT_TRUE(transport.sent.empty());
        EXPECT_EQ(router->broker.find("realm1", "t"), nullptr);
        EXPECT_EQ(call(B, mine).error, "wamp.error.no_such_procedure");
        // B can take the name only if the old registration is really gone; otherwise the router
        // would answer with an ERROR and the helper's type check would fail.
        registerProcedure(B, mine);

        // The new session starts afresh in its realm.
        EXPECT_EQ(router->serverSession.getRealm(x), realms[i]);
        subscribe(x, "t");
        registerProcedure(x, "r" + std::to_string(i));
        transport.onDisconnect(x);
        // x has no open calls and nobody subscribed to on_leave, so its departure has nobody to
        // tell.
        EXPECT_TRUE(transport.sent.empty());
    }
}

// With false as the third constructor argument the router accepts a realm that was never added,
// even one with an empty name. It has its own transport, so using the address A again does not
// touch the fixture's router.
TEST_F(RouterTest, AnyRealmIsWelcomedWithoutRealmCheck) {
    FakeTransport open;
    Router any("any", &open, false);
    for (const char* realm : {"a", "b.c", ""}) {
        // wire is called once for the pointer and once for the length. Both temporaries live until
        // the end of the statement and hold equal bytes, so the pair is valid.
        open.onRecv(A, wire(HELLO, realm, kEmptyMap).data(), wire(HELLO, realm, kEmptyMap).size());
        ASSERT_EQ(open.sent.size(), 1u);
        EXPECT_EQ(Message::parse(open.sent[0].bytes.data(), open.sent[0].bytes.size()).type, WELCOME);
        EXPECT_EQ(any.serverSession.getRealm(A), realm);
        // Each HELLO replaces the session on the same connection; clearing the list lets the next
        // round expect one message again.
        open.sent.clear();
    }
}

// Both messages end the session at once and drop what it held, and both are announced; they differ
// in that GOODBYE is answered and ABORT is not. The later close of the same connection must then
// find nothing left to end.
TEST_F(RouterTest, GoodbyeAndAbortEndTheSessionAnnouncedOnce) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int reply;  // 0: nothing
    };
    const std::vector<Case> cases = {
        {"goodbye", wire(GOODBYE, kEmptyMap, "wamp.close.normal"), GOODBYE},
        {"abort", wire(ABORT, kEmptyMap, "wamp.error.whatever"), 0},
    };
    join(B);
    subscribe(B, "wamp.session.on_leave");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session from the round before has ended, so A joins anew and gets a new id.
        const Id a = join(A);
        subscribe(A, "t");
        registerProcedure(A, std::string("p.") + c.name);
        // The previous round left its session id in the list. Without clearing it, the comparison
        // with exactly {a} would fail in the second round.
        leaves.clear();
        take(B);

        recv(A, c.bytes);
        auto replies = take(A);
        if (c.reply) {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].type, c.reply);
            EXPECT_EQ(replies[0].reason, "bye");
        } else {
            EXPECT_TRUE(replies.empty());
        }
        EXPECT_EQ(router->serverSession.clients.count(A), 0u);
        EXPECT_EQ(router->broker.find("realm1", "t"), nullptr);  // A was its only subscriber
        EXPECT_EQ(router->dealer.registrations["realm1"].count(std::string("p.") + c.name), 0u);
        EXPECT_EQ(leaves, std::vector<Id>{a});
        Message event = takeOne(B);
        EXPECT_EQ(event.type, EVENT);
        EXPECT_EQ(argsText(event), "[" + std::to_string(a.value()) + "]");

        // The connection closes later: no second callback or event, and a warning.
        logText().str("");
        transport.onDisconnect(A);
        EXPECT_EQ(leaves.size(), 1u);
        EXPECT_TRUE(take(B).empty());
        EXPECT_NE(logText().str().find("[test router] : client killed"), std::string::npos);
        EXPECT_NE(logText().str().find("[test router] : cannot remove killed client"), std::string::npos);
    }
}

// Subscribes three connections to the same topic name: B in the realm of the lost client, C in
// another realm, and A itself. Only B may hear of it, since A is gone and topics in different
// realms are separate even under the same name.
TEST_F(RouterTest, LostConnectionIsAnnouncedOnceInItsRealm) {
    router->addRealm("realm2");
    join(B);
    subscribe(B, "wamp.session.on_leave");
    join(C, "realm2");
    subscribe(C, "wamp.session.on_leave");
    const Id a = join(A);
    subscribe(A, "wamp.session.on_leave");

    transport.onDisconnect(A);
    EXPECT_EQ(leaves, std::vector<Id>{a});
    Message event = takeOne(B);
    EXPECT_EQ(event.type, EVENT);
    EXPECT_EQ(argsText(event), "[" + std::to_string(a.value()) + "]");
    EXPECT_TRUE(take(C).empty());
    EXPECT_TRUE(take(A).empty());
    EXPECT_EQ(router->serverSession.clients.count(A), 0u);

    // A connection that never joined: no callback, no event.
    transport.onDisconnect(&conns[5]);
    EXPECT_EQ(leaves.size(), 1u);
    EXPECT_TRUE(take(B).empty());
}

// A never sends HELLO. Several requests aim at records that exist, such as B's topic, procedure
// and registration id, so a router that skipped the session check would visibly change something
// instead of failing for lack of a target.
TEST_F(RouterTest, RequestsWithoutSessionChangeNothing) {
    join(B);
    subscribe(B, "t");
    const Id reg = registerProcedure(B, "p");
    const std::vector<std::vector<uint8_t>> requests = {
        wire(SUBSCRIBE, Id(1), kEmptyMap, "t"),
        wire(UNSUBSCRIBE, Id(2), Id(1)),
        wire(PUBLISH, Id(3), kEmptyMap, "t", array({uint(1)})),
        wire(REGISTER, Id(4), kEmptyMap, "q"),
        wire(UNREGISTER, Id(5), reg),
        wire(CALL, Id(6), kEmptyMap, "p"),
        wire(GOODBYE, kEmptyMap, "wamp.close.normal"),
        wire(ABORT, kEmptyMap, "wamp.error.x"),
        wire(AUTHENTICATE, "sig", kEmptyMap),
    };
    for (const auto& bytes : requests) recv(A, bytes);
    // Not even an ERROR is sent, although most of these requests carry a request id that one could
    // refer to.
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_EQ(router->broker.topics["realm1"].size(), 1u);
    EXPECT_EQ(router->broker.find("realm1", "t")->subscribers.size(), 1u);
    EXPECT_EQ(router->dealer.registrations["realm1"].count("q"), 0u);
    EXPECT_EQ(router->dealer.registrations["realm1"].count("p"), 1u);
    EXPECT_TRUE(router->dealer.pendingInvocations.empty());
    // The ignored requests have not spoilt the connection: a normal HELLO still gets exactly one
    // WELCOME.
    join(A);
}

TEST_F(RouterTest, MalformedBytesAreDroppedAndServiceGoesOn) {
    join(A);
    subscribe(A, "t");
    // Taken before the garbage is sent, so that the later check compares with the state it started
    // from.
    const size_t topics = router->broker.topics["realm1"].size();
    const std::vector<std::vector<uint8_t>> garbage = {
        {},
        {0x00},
        {0xc1},
        {0x93, 0x01},                                // truncated HELLO
        {0xdd, 0xff, 0xff, 0xff, 0xff},              // huge array header
        {0x92, 0x24, 0x01},                          // EVENT at a router
        {0x94, 0x20, 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80, 0xa1, 0x74},  // id above 2^53
        {0x93, 0xcd, 0x12, 0x34, 0x80},              // unknown type
        {0x94, 0x10, 0x01, 0x81, 0xa1, 0x74},        // PUBLISH with a broken map
        wire(SUBSCRIBE, Id(1), kEmptyMap),           // too few elements
        wire(HELLO, 5, kEmptyMap),                   // realm of the wrong type
    };
    // The bytes come from B, which has no session yet. They range from input that cannot be
    // unpacked at all to well packed messages of the wrong shape, and none may throw out of recv,
    // get an answer or create a client.
    for (const auto& bytes : garbage) recv(B, bytes);
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_EQ(router->broker.topics["realm1"].size(), topics);
    EXPECT_EQ(router->serverSession.clients.size(), 1u);
    // The other client is still served.
    recv(B, wire(HELLO, "realm1", kEmptyMap));
    EXPECT_EQ(takeOne(B).type, WELCOME);
    recv(B, wire(PUBLISH, Id(9), kEmptyMap, "t", array({uint(7)})));
    EXPECT_EQ(argsText(takeOne(A)), "[7]");
}

// ---- broker

TEST_F(RouterTest, SubscriptionIdsArePerTopicAndKept) {
    router->addRealm("realm2");
    join(A);
    join(B);
    join(C, "realm2");
    const Id t = subscribe(A, "t");
    EXPECT_EQ(t, Id(1));
    EXPECT_EQ(subscribe(B, "t"), t);
    EXPECT_EQ(subscribe(A, "t"), t);
    EXPECT_EQ(subscribe(A, "u"), Id(2));
    EXPECT_EQ(subscribe(C, "t"), Id(3));

    std::vector<std::pair<Id, std::string>> callbacks;
    // Set after the first five subscriptions, so of all of them only the one made at the end of
    // the test can be recorded.
    router->broker.subscribeCallback = [&](Id id, const std::string& topic) { callbacks.push_back({id, topic}); };

    for (void* c : {A, B}) {
        recv(c, wire(UNSUBSCRIBE, Id(50), t));
        EXPECT_EQ(takeOne(c).type, UNSUBSCRIBED);
    }
    // Unknown id, a second unsubscribe, another realm's id, a topic one is not subscribed to.
    for (Id id : {Id(99), t, Id(3), Id(2)}) {
        recv(B, wire(UNSUBSCRIBE, Id(51), id));
        Message error = takeOne(B);
        EXPECT_EQ(error.type, ERROR);
        EXPECT_EQ(error.requestType, UNSUBSCRIBE);
        EXPECT_EQ(error.request, Id(51));
        EXPECT_EQ(error.error, "wamp.error.no_such_subscription");
    }
    // The topic went with its last subscriber: it comes back with a new id.
    const Id again = subscribe(B, "t");
    // Ids 1 to 3 are used up, and id 1 is not handed out again although its topic is gone.
    EXPECT_EQ(again, Id(4));
    EXPECT_EQ(callbacks, (std::vector<std::pair<Id, std::string>>{{again, "t"}}));
}

// Runs the same check for each way a client can stop being a subscriber. A leaves first and the
// topic must stay, since B is still there; then B leaves and the record must go, with one callback
// for "t".
TEST_F(RouterTest, TopicRecordGoesWithItsLastSubscriber) {
    struct Way {
        const char* name;
        std::function<void(void* c, Id subscription)> leave;
    };
    // The entries that get a reply take it themselves, so that the joins of the next round start
    // with no waiting messages for that connection.
    const std::vector<Way> ways = {
        {"unsubscribe", [&](void* c, Id sub) { recv(c, wire(UNSUBSCRIBE, Id(70), sub)); take(c); }},
        {"goodbye", [&](void* c, Id) { recv(c, wire(GOODBYE, kEmptyMap, "wamp.close.normal")); take(c); }},
        {"abort", [&](void* c, Id) { recv(c, wire(ABORT, kEmptyMap, "wamp.error.x")); }},
        {"lost connection", [&](void* c, Id) { transport.onDisconnect(c); }},
    };
    // The broker tells when the last client subscriber of a topic has gone.
    std::vector<std::pair<Id, std::string>> gone;
    router->broker.unsubscribeCallback = [&](Id id, const std::string& topic) { gone.push_back({id, topic}); };
    Id last;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        gone.clear();
        join(A);
        join(B);
        const Id sub = subscribe(A, "t");
        // last holds the highest id of the round before. The first round gives "t" 1 and "u" 2,
        // the second gives "t" 3 and "u" 4, so the comparison is 3 > 2.
        EXPECT_GT(sub.value(), last.value());  // ids are not reused
        EXPECT_EQ(subscribe(B, "t"), sub);
        const Id other = subscribe(B, "u");
        way.leave(A, sub);
        ASSERT_NE(router->broker.find("realm1", "t"), nullptr);
        EXPECT_TRUE(gone.empty());
        way.leave(B, sub);
        // front is enough for the common check, because when B departs "t" is reported before "u",
        // which only B held.
        EXPECT_EQ(gone.front(), std::make_pair(sub, std::string("t")));
        if (std::string(way.name) != "unsubscribe") {
            // A departure ends every subscription of the session.
            EXPECT_EQ(gone, (std::vector<std::pair<Id, std::string>>{{sub, "t"}, {other, "u"}}));
            EXPECT_TRUE(router->broker.topics.empty());
        } else {
            EXPECT_EQ(gone.size(), 1u);
            // In the unsubscribe round both sessions are still open and B still holds "u". Closing
            // them here lets the next round start with no sessions and no topics, as the other
            // ways do.
            transport.onDisconnect(A);
            transport.onDisconnect(B);
        }
        last = other;
    }

    // A router-side subscriber keeps the record, with its id.
    join(C);
    const Id sub = subscribe(C, "t");
    std::vector<std::string> seen;
    // Router-side subscribers sit in the topic record under an id. The record must already exist,
    // since find returns null for an unknown topic, which is why C subscribes first.
    router->broker.find("realm1", "t")->serverSideSubscribers[Id(1)] = [&](const Message& m) {
        seen.push_back(argsText(m));
    };
    gone.clear();
    transport.onDisconnect(C);
    // The callback counts client subscribers only: it fires when C goes, even though the
    // router-side subscriber keeps the record alive.
    EXPECT_EQ(gone, (std::vector<std::pair<Id, std::string>>{{sub, "t"}}));
    router->broker.publish("realm1", "t", true, Id(5));
    EXPECT_EQ(seen, std::vector<std::string>{"[5]"});
    join(&conns[3]);
    // The new client gets the old id, which proves that the record was kept and not made again.
    EXPECT_EQ(subscribe(&conns[3], "t"), sub);
}

// A publishes to a topic it is subscribed to itself, so each case shows whether the publisher gets
// its own event. C has the same topic name in another realm and must never receive it.
TEST_F(RouterTest, PublishReachesSubscribersOfItsRealmAndHonoursExcludeMe) {
    router->addRealm("realm2");
    join(A);
    join(B);
    join(C, "realm2");
    const Id sub = subscribe(A, "t");
    subscribe(B, "t");
    subscribe(C, "t");

    struct Case {
        const char* name;
        Raw options;
        bool publisherGetsIt;
    };
    // The publisher is left out when exclude_me is absent or is the boolean true. With a value of
    // another type, such as 1, nil or the string "true", it gets the event as if false had been
    // given.
    const std::vector<Case> cases = {
        {"no options", kEmptyMap, false},
        {"exclude_me true", dict("exclude_me", Raw{{0xc3}}), false},
        {"exclude_me false", dict("exclude_me", Raw{{0xc2}}), true},
        {"exclude_me 1", dict("exclude_me", Raw{{0x01}}), true},
        {"exclude_me nil", dict("exclude_me", Raw{{0xc0}}), true},
        {"exclude_me string", dict("exclude_me", Raw{{0xa4, 't', 'r', 'u', 'e'}}), true},
        {"acknowledge", dict("acknowledge", Raw{{0xc3}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recv(A, wire(PUBLISH, Id(7), c.options, "t", array({uint(1), uint(2)})));
        // Must come before the two takes, which empty the list.
        EXPECT_TRUE(oneSharedMessage());
        auto toA = take(A);
        auto toB = take(B);
        ASSERT_EQ(toB.size(), 1u);
        EXPECT_EQ(toB[0].type, EVENT);
        EXPECT_EQ(toB[0].subscription, sub);
        EXPECT_EQ(argsText(toB[0]), "[1,2]");
        ASSERT_EQ(toA.size(), c.publisherGetsIt ? 1u : 0u);  // never a PUBLISHED
        if (c.publisherGetsIt) {
            // One PUBLISH makes one publication id, shared by all who receive it.
            EXPECT_EQ(toA[0].publication, toB[0].publication);
        }
        EXPECT_TRUE(take(C).empty());
    }

    // Publication ids differ; no Arguments stay no Arguments; a topic nobody subscribed to sends nothing.
    recv(A, wire(PUBLISH, Id(8), kEmptyMap, "t"));
    // The same message again with a new request id: each PUBLISH makes its own publication id,
    // which the comparison of the two events below relies on.
    recv(A, wire(PUBLISH, Id(9), kEmptyMap, "t"));
    recv(A, wire(PUBLISH, Id(9), kEmptyMap, "nobody", array({uint(1)})));
    auto events = take(B);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].publication, events[1].publication);
    EXPECT_EQ(events[0].argsCount, 0u);
    EXPECT_TRUE(transport.sent.empty());

    // A subscriber that left no longer gets events; the topic keeps its id.
    transport.onDisconnect(B);
    // exclude_me is false so that A gets its own event. Otherwise nothing would be sent and the
    // topic could not be seen to work without B.
    recv(A, wire(PUBLISH, Id(10), dict("exclude_me", Raw{{0xc2}}), "t"));
    EXPECT_EQ(take(A).size(), 1u);
    EXPECT_TRUE(take(B).empty());
    EXPECT_EQ(router->broker.find("realm1", "t")->subscriptionId, sub);
}

// Arguments are compared as packed bytes and not as values. Unpacking and packing again could
// choose a shorter form of the same value, as with the one-letter string that has a separate
// length byte, and would fail here.
TEST_F(RouterTest, EventArgumentsAreRelayedByteForByteWithoutKeywords) {
    join(A);
    join(B);
    subscribe(B, "t");
    // Every width of integer, both float widths, strings, nested containers and binary.
    const std::vector<Raw> args = {
        Raw{{0x7f}},
        Raw{{0xe0}},
        Raw{{0xcc, 0xff}},
        Raw{{0xcd, 0x12, 0x34}},
        Raw{{0xce, 0x12, 0x34, 0x56, 0x78}},
        Raw{{0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        Raw{{0xd0, 0x80}},
        Raw{{0xd1, 0x80, 0x00}},
        Raw{{0xd2, 0x80, 0x00, 0x00, 0x00}},
        Raw{{0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        Raw{{0xca, 0x3f, 0xc0, 0x00, 0x00}},
        Raw{{0xcb, 0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18}},
        Raw{{0xa3, 'a', 'b', 'c'}},
        Raw{{0xd9, 0x01, 'x'}},
        Raw{{0x92, 0x91, 0x01, 0x81, 0xa1, 'k', 0x90}},
        Raw{{0xc4, 0x03, 0x00, 0xff, 0x10}},
        Raw{{0xc0}},
        Raw{{0xc3}},
    };
    const Raw kwargs = dict("k", Raw{{0x01}});
    recv(A, wire(PUBLISH, Id(7), kEmptyMap, "t", array(args), kwargs));
    // takeOne removes the message from the list, so a copy is kept to look at the first byte of
    // the raw event.
    auto sent = transport.sent;
    Message event = takeOne(B);
    // ASSERT, because the loop below reads the event's arguments by the indexes of args.
    ASSERT_EQ(event.argsCount, args.size());
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(vyr::test::argBytes(event, i), args[i].bytes) << i;
    // [EVENT, subscription, publication, details, args]: no keyword map.
    EXPECT_EQ(sent.at(0).bytes.at(0), 0x95);
}

// Publishing from inside the router has no publishing client to leave out, so all three clients
// get the event, as do the router-side subscribers when the flag is true.
TEST_F(RouterTest, RouterSidePublications) {
    join(A);
    join(B);
    join(C);
    const Id sub = subscribe(A, "t");
    subscribe(B, "t");
    subscribe(C, "t");

    std::vector<std::string> seen;
    // This subscriber throws on each event. The exception has to be caught and logged, without
    // keeping the event from the other router-side subscriber or from the clients.
    router->broker.find("realm1", "t")->serverSideSubscribers[Id(1)] = [&](const Message&) {
        throw std::runtime_error("boom");
    };
    router->broker.find("realm1", "t")->serverSideSubscribers[Id(2)] = [&](const Message& m) {
        seen.push_back(m.topic + argsText(m));
    };

    router->broker.publish("realm1", "t", true, Id(300), Id(5));
    EXPECT_TRUE(oneSharedMessage());
    std::vector<Id> publications;
    for (void* c : {A, B, C}) {
        Message e = takeOne(c);
        EXPECT_EQ(e.subscription, sub);
        EXPECT_EQ(argsText(e), "[300,5]");
        publications.push_back(e.publication);
    }
    EXPECT_EQ(publications[0], publications[1]);
    EXPECT_EQ(publications[1], publications[2]);
    EXPECT_EQ(seen, std::vector<std::string>{"t[300,5]"});
    EXPECT_NE(logText().str().find("Error during server side subscribe evaluation : 'boom'"), std::string::npos);

    // Republishing a received message: positional arguments only, router-side delivery off.
    Message source = Message::parse(wire(PUBLISH, Id(3), dict("x", Raw{{1}}), "src", array({uint(9)}),
                                         dict("k", Raw{{2}})).data(),
                                    wire(PUBLISH, Id(3), dict("x", Raw{{1}}), "src", array({uint(9)}),
                                         dict("k", Raw{{2}})).size());
    router->broker.publishMessage("realm1", "t", false, source);
    EXPECT_TRUE(oneSharedMessage());
    for (void* c : {A, B, C}) {
        Message e = takeOne(c);
        EXPECT_EQ(argsText(e), "[9]");
        EXPECT_EQ(e.inAttributes.entries.size(), 0u);
    }
    // Still the one entry from the first publication, because publishMessage was called with
    // false.
    EXPECT_EQ(seen.size(), 1u);
    router->broker.publish("realm1", "nobody", true, Id(1));
    // realm9 was never added. Publishing there is no error and sends nothing, just as with a topic
    // that has no subscribers.
    router->broker.publishMessage("realm9", "t", true, source);
    EXPECT_TRUE(transport.sent.empty());
}

// ---- dealer

TEST_F(RouterTest, CallsAreRoutedToTheCalleeAndBack) {
    join(A);
    join(B);
    std::vector<std::string> registered;
    router->dealer.registerCallback = [&](void* c, const std::string& p, Id id) {
        registered.push_back((c == A ? "A " : "? ") + p + " " + std::to_string(id.value()));
    };
    const Id reg = registerProcedure(A, "com.add");
    // Ids 1 to 3 belong to the router's own procedures.
    EXPECT_EQ(reg, Id(4));
    EXPECT_EQ(registered, std::vector<std::string>{"A com.add 4"});

    // Result.
    recv(B, wire(CALL, Id(21), kEmptyMap, "com.add", array({uint(1), uint(2)})));
    Message inv = takeOne(A);
    EXPECT_EQ(inv.type, INVOCATION);
    EXPECT_EQ(inv.registration, reg);
    EXPECT_EQ(argsText(inv), "[1,2]");
    recv(A, wire(YIELD, inv.request, kEmptyMap, array({uint(3)})));
    Message result = takeOne(B);
    EXPECT_EQ(result.type, RESULT);
    EXPECT_EQ(result.request, Id(21));
    EXPECT_EQ(argsText(result), "[3]");

    // A YIELD nobody waits for, a second YIELD for the same call.
    recv(A, wire(YIELD, Id(12345), kEmptyMap));
    recv(A, wire(YIELD, inv.request, kEmptyMap));
    EXPECT_TRUE(transport.sent.empty());

    // Only the callee answers its invocation: replies from another client change nothing.
    recv(B, wire(CALL, Id(23), kEmptyMap, "com.add", array({uint(5)})));
    inv = takeOne(A);
    // Even the caller may not answer its own call. A reply counts only if it comes from the
    // connection that was invoked, and a wrong reply must leave the pending call in place, so that
    // A's answer below still reaches B.
    recv(B, wire(YIELD, inv.request, kEmptyMap, array({uint(666)})));
    recv(C, wire(ERROR, INVOCATION, inv.request, kEmptyMap, "com.error.forged"));
    EXPECT_TRUE(transport.sent.empty());
    recv(A, wire(YIELD, inv.request, kEmptyMap, array({uint(6)})));
    result = takeOne(B);
    EXPECT_EQ(result.request, Id(23));
    EXPECT_EQ(argsText(result), "[6]");

    // Errors with their URI and arguments; a URI that callers would refuse travels as the
    // first argument of a runtime error.
    struct ErrorCase {
        const char* uri;
        std::vector<Raw> args;
        const char* relayedUri;
        const char* relayedArgs;
    };
    // A valid URI passes unchanged. Otherwise the URI is put before the callee's own arguments:
    // "not a uri at all" with "x" and 7 arrives as three arguments under wamp.error.runtime_error.
    // With no arguments of its own, the error arrives with the bad URI as its single one.
    const std::vector<ErrorCase> errors = {
        {"com.error.bad", {Raw{{0xa1, 'x'}}}, "com.error.bad", R"(["x"])"},
        {"com.error.bad", {}, "com.error.bad", ""},
        {"not a uri at all", {Raw{{0xa1, 'x'}}, uint(7)}, "wamp.error.runtime_error", R"(["not a uri at all","x",7])"},
        {"com..bad", {}, "wamp.error.runtime_error", R"(["com..bad"])"},
        {"", {}, "wamp.error.runtime_error", R"([""])"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.uri);
        // The request id 22 can be used again in each round because the call before it has already
        // been answered.
        recv(B, wire(CALL, Id(22), kEmptyMap, "com.add", array({uint(1)})));
        inv = takeOne(A);
        if (e.args.empty())
            recv(A, wire(ERROR, INVOCATION, inv.request, kEmptyMap, e.uri));
        else
            recv(A, wire(ERROR, INVOCATION, inv.request, kEmptyMap, e.uri, array(e.args)));
        Message error = takeOne(B);
        EXPECT_EQ(error.type, ERROR);
        EXPECT_EQ(error.requestType, CALL);
        EXPECT_EQ(error.request, Id(22));
        EXPECT_EQ(error.error, e.relayedUri);
        EXPECT_EQ(argsText(error), e.relayedArgs);
    }
    // An ERROR closes a pending call just as a YIELD does, in whichever form it was relayed.
    EXPECT_TRUE(router->dealer.pendingInvocations.empty());

    // Unknown procedure: the details name it.
    recv(B, wire(CALL, Id(23), kEmptyMap, "com.unknown"));
    ASSERT_EQ(transport.sent.size(), 1u);
    // Compares the whole message: 8 is ERROR, 48 is the CALL it answers and 23 is the caller's
    // request id.
    EXPECT_EQ(text(transport.sent[0].bytes), R"([8,48,23,{"procedure":"com.unknown"},"wamp.error.no_such_procedure"])");
    transport.sent.clear();
}

// A name can be registered once in a realm, and even its present owner is refused a second time.
// The same name in realm2 is a separate procedure.
TEST_F(RouterTest, RegistrationsAreExclusivePerRealm) {
    router->addRealm("realm2");
    join(A);
    join(B);
    join(C, "realm2");
    const Id reg = registerProcedure(A, "p");
    for (void* c : {A, B}) {
        recv(c, wire(REGISTER, Id(30), kEmptyMap, "p"));
        Message error = takeOne(c);
        EXPECT_EQ(error.type, ERROR);
        EXPECT_EQ(error.requestType, REGISTER);
        EXPECT_EQ(error.error, "wamp.error.procedure_already_exists");
    }
    registerProcedure(C, "p");  // another realm

    // UNREGISTER by another client, of the router's own, of an unknown id.
    for (Id id : {reg, Id(1), Id(999)}) {
        recv(B, wire(UNREGISTER, Id(31), id));
        Message error = takeOne(B);
        EXPECT_EQ(error.requestType, UNREGISTER);
        EXPECT_EQ(error.error, "wamp.error.no_such_registration");
    }
    std::vector<std::string> gone;
    router->dealer.unregisterCallback = [&](void* c, const std::string& p, Id id) {
        gone.push_back(std::to_string(c == A) + " " + p + " " + std::to_string(id.value()));
    };
    recv(A, wire(UNREGISTER, Id(32), reg));
    EXPECT_EQ(takeOne(A).type, UNREGISTERED);
    EXPECT_EQ(gone, std::vector<std::string>{"1 p " + std::to_string(reg.value())});
    // The name is free as soon as its owner has unregistered it, for other clients as well.
    registerProcedure(B, "p");
}

// Only the router publishes and registers below "wamp."; clients may subscribe and call there.
TEST_F(RouterTest, ReservedUrisAreTheRoutersOwn) {
    join(A);
    join(B);
    struct Case {
        const char* uri;
        bool reserved;
    };
    // Reserved means that the URI starts with "wamp." including the dot. So "wamp." alone is
    // reserved, while "wamp" and "wampum.x" are not, nor is "com.wamp.x", where it stands in the
    // middle.
    const std::vector<Case> cases = {
        {"wamp.session.on_join", true}, {"wamp.session.count", true}, {"wamp.registration.on_create", true},
        {"wamp.x", true},               {"wamp.", true},              {"wamp", false},
        {"wampum.x", false},            {"com.wamp.x", false},
    };
    // B subscribes to all of them, so an event let through by mistake would be seen. This also
    // makes B a listener of on_join and on_create, whose real events have to be taken further
    // down.
    for (const auto& c : cases) subscribe(B, c.uri);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        recv(A, wire(PUBLISH, Id(80), kEmptyMap, c.uri, array({uint(1)})));
        recv(A, wire(PUBLISH, Id(81), dict("acknowledge", Raw{{0xc3}}), c.uri, array({uint(1)})));
        // A sends two publications for each URI. For a free one B gets both and A gets no reply;
        // for a reserved one B gets none and A gets one ERROR, for request 81.
        EXPECT_EQ(take(B).size(), c.reserved ? 0u : 2u);
        auto replies = take(A);  // an ERROR only for the one that asked for an acknowledgement
        ASSERT_EQ(replies.size(), c.reserved ? 1u : 0u);
        if (c.reserved) {
            EXPECT_EQ(replies[0].type, ERROR);
            EXPECT_EQ(replies[0].requestType, PUBLISH);
            EXPECT_EQ(replies[0].request, Id(81));
            EXPECT_EQ(replies[0].error, "wamp.error.invalid_uri");
        }

        recv(A, wire(REGISTER, Id(82), kEmptyMap, c.uri));
        Message reply = takeOne(A);
        EXPECT_EQ(reply.type, c.reserved ? ERROR : REGISTERED);
        if (c.reserved) {
            EXPECT_EQ(reply.requestType, REGISTER);
            EXPECT_EQ(reply.error, "wamp.error.invalid_uri");
        }
        EXPECT_EQ(take(B).size(), c.reserved ? 0u : 1u);  // on_create
    }

    // The router's own events and procedures go on.
    const Id c = join(C);
    EXPECT_EQ(argsText(takeOne(B)), "[" + std::to_string(c.value()) + "]");
    EXPECT_EQ(argsText(call(A, "wamp.session.count")), "[3]");
    // Ids are listed in the order of the procedure names, not by number. The clients'
    // registrations were "wamp" 4, "wampum.x" 5 and "com.wamp.x" 6, so 6 and 4 come before the
    // router's 2, 1, 3, and 5 comes last.
    EXPECT_EQ(argsText(call(A, "wamp.registration.list")), R"([{"exact":[6,4,2,1,3,5],"prefix":[],"wildcard":[]}])");
}

// A call has two ends, and either may vanish while it is open. If the callee goes, the caller is
// told; if the caller goes, the call is dropped and a late answer is ignored.
TEST_F(RouterTest, DepartingCalleeAndCaller) {
    join(A);
    join(B);
    registerProcedure(A, "p");
    recv(B, wire(CALL, Id(41), kEmptyMap, "p"));
    const Id inv = takeOne(A).request;

    // The callee leaves: its registration is gone and the waiting caller is told.
    std::vector<std::string> gone;
    router->dealer.unregisterCallback = [&](void* c, const std::string& p, Id) {
        gone.push_back(std::to_string(c == A) + " " + p);
    };
    registerProcedure(A, "p2");
    transport.onDisconnect(A);
    // Both registrations of the lost client are reported, including "p2", which has no call
    // waiting.
    EXPECT_EQ(gone, (std::vector<std::string>{"1 p", "1 p2"}));
    Message error = takeOne(B);
    EXPECT_EQ(error.type, ERROR);
    EXPECT_EQ(error.request, Id(41));
    EXPECT_EQ(error.error, "wamp.error.canceled");
    EXPECT_TRUE(router->dealer.pendingInvocations.empty());
    EXPECT_EQ(call(B, "p").error, "wamp.error.no_such_procedure");
    // A has no session any more, and the call this YIELD refers to has already been answered with
    // the ERROR.
    recv(A, wire(YIELD, inv, kEmptyMap));
    EXPECT_TRUE(transport.sent.empty());

    // The caller leaves: the late YIELD goes nowhere.
    join(C);
    registerProcedure(C, "q");
    recv(B, wire(CALL, Id(42), kEmptyMap, "q"));
    const Id inv2 = takeOne(C).request;
    recv(B, wire(GOODBYE, kEmptyMap, "wamp.close.normal"));
    // Drops the GOODBYE reply, so that the empty list checked below speaks for the YIELD alone.
    take(B);
    EXPECT_TRUE(router->dealer.pendingInvocations.empty());
    recv(C, wire(YIELD, inv2, kEmptyMap, array({uint(1)})));
    EXPECT_TRUE(transport.sent.empty());
}

// Records are found by their ids in their own realm only, and the id of a record that has
// gone, whichever way, finds nothing, while the records of others stay where they were.
TEST_F(RouterTest, IdsOfGoneRecordsFindNothing) {
    router->addRealm("realm2");
    join(B);
    const Id keptReg = registerProcedure(B, "kept");
    const Id keptSub = subscribe(B, "kept");
    join(C, "realm2");
    struct Way {
        const char* name;
        std::function<void(void* c, Id reg, Id sub)> remove;
    };
    const std::vector<Way> ways = {
        {"unregister and unsubscribe",
         [&](void* c, Id reg, Id sub) {
             recv(c, wire(UNREGISTER, Id(90), reg));
             recv(c, wire(UNSUBSCRIBE, Id(91), sub));
             take(c);
         }},
        {"goodbye", [&](void* c, Id, Id) { recv(c, wire(GOODBYE, kEmptyMap, "wamp.close.normal")); take(c); }},
        {"lost connection", [&](void* c, Id, Id) { transport.onDisconnect(c); }},
        {"hello again", [&](void* c, Id, Id) { join(c); }},
    };
    for (size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(ways[i].name);
        void* const a = &conns[3 + i];
        join(a);
        const Id reg = registerProcedure(a, "p");
        const Id sub = subscribe(a, "t");
        ways[i].remove(a, reg, sub);
        // After goodbye and a lost connection there is no session left, so the client has to join
        // again before it can ask anything. The other two ways leave a session open.
        if (router->serverSession.clients.count(a) == 0) join(a);

        recv(a, wire(UNREGISTER, Id(92), reg));
        EXPECT_EQ(takeOne(a).error, "wamp.error.no_such_registration");
        recv(a, wire(UNSUBSCRIBE, Id(93), sub));
        EXPECT_EQ(takeOne(a).error, "wamp.error.no_such_subscription");
        // Asking for a registration that does not exist is no error: the RESULT has an empty map.
        // UNREGISTER with the same id does give an error.
        EXPECT_EQ(argsText(call(a, "wamp.registration.get", {uint(reg.value())})), "[{}]");
        EXPECT_EQ(router->broker.find("realm1", "t"), nullptr);

        // The URIs are free again, under new ids that work.
        const Id again = registerProcedure(a, "p");
        EXPECT_GT(again.value(), reg.value());
        // Besides proving that the new id works, this frees "p" for the next round, which
        // registers it on another connection.
        recv(a, wire(UNREGISTER, Id(94), again));
        EXPECT_EQ(takeOne(a).type, UNREGISTERED);

        // B's records are found by their ids in B's realm, not in another.
        EXPECT_NE(argsText(call(a, "wamp.registration.get", {uint(keptReg.value())})).find(R"("uri":"kept")"),
                  std::string::npos);
        EXPECT_EQ(argsText(call(C, "wamp.registration.get", {uint(keptReg.value())})), "[{}]");
        recv(C, wire(UNREGISTER, Id(95), keptReg));
        EXPECT_EQ(takeOne(C).error, "wamp.error.no_such_registration");
        recv(C, wire(UNSUBSCRIBE, Id(96), keptSub));
        EXPECT_EQ(takeOne(C).error, "wamp.error.no_such_subscription");
        // The round number is the argument, so the event B takes is known to come from this round.
        recv(a, wire(PUBLISH, Id(97), kEmptyMap, "kept", array({uint(i)})));
        EXPECT_EQ(argsText(takeOne(B)), "[" + std::to_string(i) + "]");
    }
    // The ids B received at the start still remove its records after four rounds of other records
    // coming and going.
    recv(B, wire(UNREGISTER, Id(98), keptReg));
    recv(B, wire(UNSUBSCRIBE, Id(99), keptSub));
    auto replies = take(B);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].type, UNREGISTERED);
    EXPECT_EQ(replies[1].type, UNSUBSCRIBED);
    EXPECT_TRUE(router->broker.topics.empty());
}

// ---- meta API

TEST_F(RouterTest, MetaProcedures) {
    join(A);
    const Id b = join(B);
    // Ids in the order of the names: wamp.registration.get is 2, wamp.registration.list is 1 and
    // wamp.session.count is 3. "zzz" sorts after them, so its id 4 is added at the end below.
    const std::string none = R"({"exact":[2,1,3],"prefix":[],"wildcard":[]})";
    // The procedure takes no arguments, and the extra 77 is ignored rather than refused.
    Message list = call(A, "wamp.registration.list", {uint(77)});
    EXPECT_EQ(list.type, RESULT);
    EXPECT_EQ(argsText(list), "[" + none + "]");
    const Id reg = registerProcedure(B, "zzz");
    EXPECT_EQ(argsText(call(A, "wamp.registration.list")), R"([{"exact":[2,1,3,4],"prefix":[],"wildcard":[]}])");

    Message get = call(A, "wamp.registration.get", {uint(1)});
    EXPECT_EQ(get.type, RESULT);
    std::smatch m;
    const std::string details = argsText(get);
    // The creation time differs from run to run, so its form is matched and not its value; the
    // rest of the text has to fit exactly.
    EXPECT_TRUE(std::regex_match(
        details, m,
        std::regex(R"(\[\{"created":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}","id":1,"invoke":"single","match":"exact","uri":"wamp.registration.list"\}\])")))
        << details;
    EXPECT_EQ(argsText(call(A, "wamp.registration.get", {uint(999)})), "[{}]");

    struct Bad {
        std::vector<Raw> args;
    };
    // The procedure wants exactly one argument that can be read as an id. The cases give none,
    // two, and twice a single one that is not a valid id.
    for (const auto& bad : std::vector<Bad>{{{}}, {{uint(1), uint(2)}}, {{Raw{{0xa1, 'x'}}}}, {{Raw{{0xff}}}}}) {
        Message error = call(A, "wamp.registration.get", bad.args);
        EXPECT_EQ(error.type, ERROR);
        EXPECT_EQ(error.requestType, CALL);
        EXPECT_EQ(error.error, "wamp.error.invalid_argument");
        // rfind with start position 0 can match only at the beginning, so this tests for a prefix;
        // the rest of the text depends on the kind of failure.
        EXPECT_EQ(argsText(error).rfind("[\"IncomingMessage::fillArgsNS : ", 0), 0u) << argsText(error);
    }

    EXPECT_EQ(argsText(call(A, "wamp.session.count")), "[2]");
    recv(B, wire(GOODBYE, kEmptyMap, "wamp.close.normal"));
    take(B);
    // The count follows the sessions: A and B make 2, and after B's GOODBYE only A is left.
    EXPECT_EQ(argsText(call(A, "wamp.session.count")), "[1]");
    (void)b;
    (void)reg;
}

TEST_F(RouterTest, RouterSideProceduresAnswerFailuresWithErrors) {
    join(A);
    // The function takes no parameters, so the argument sent with the call below is ignored and
    // the body runs and throws.
    router->dealer.registerServerSideProcedure(
        "realm1", "com.fails", std::function<int()>([]() -> int { throw std::runtime_error("it broke"); }));
    router->dealer.registerServerSideProcedure("realm1", "com.twice",
                                               std::function<int(Id)>([](Id id) { return int(id.value()) * 2; }));
    // A name already taken in the realm is refused with an exception, since there is no client to
    // send an ERROR to.
    EXPECT_THROW(router->dealer.registerServerSideProcedure("realm1", "com.twice", std::function<int()>([] { return 0; })),
                 std::runtime_error);

    // The failure's text is no URI: it travels as the ERROR's argument.
    Message error = call(A, "com.fails", {uint(1)});
    EXPECT_EQ(error.type, ERROR);
    EXPECT_EQ(error.error, "wamp.error.runtime_error");
    EXPECT_EQ(argsText(error), "[\"it broke\"]");
    EXPECT_EQ(argsText(call(A, "com.twice", {uint(21)})), "[42]");
    // The dealer's current realm has to be empty again after a call, also when the procedure has
    // thrown, as com.fails did before.
    EXPECT_TRUE(router->dealer.currentRealm.empty());

    // A CALL without arguments to a procedure that takes one.
    error = call(A, "com.twice");
    EXPECT_EQ(error.error, "wamp.error.invalid_argument");
    EXPECT_EQ(argsText(error),
              "[\"IncomingMessage::fillArgsNS : wrong number of arguments. 0 in message, 1 in tuple\"]");
}

// A and C watch in different realms. B joins after them and acts in realm1, so the events may
// reach A and not C.
TEST_F(RouterTest, MetaEvents) {
    router->addRealm("realm2");
    join(A);
    join(C, "realm2");
    subscribe(A, "wamp.registration.on_create");
    subscribe(A, "wamp.registration.on_delete");
    subscribe(C, "wamp.registration.on_create");
    const Id b = join(B);

    const Id reg = registerProcedure(B, "proc");
    Message created = takeOne(A);
    ASSERT_EQ(created.argsCount, 2u);
    // The first argument of on_create is the session that registered; the second is a map with the
    // details of the procedure. on_delete carries two plain ids instead, session and registration.
    EXPECT_EQ(text(vyr::test::argBytes(created, 0)), std::to_string(b.value()));
    EXPECT_NE(text(vyr::test::argBytes(created, 1)).find("\"uri\":\"proc\""), std::string::npos);
    EXPECT_TRUE(take(C).empty());

    recv(B, wire(UNREGISTER, Id(60), reg));
    // Removes the UNREGISTERED reply, which this test does not look at.
    take(B);
    EXPECT_EQ(argsText(takeOne(A)), "[" + std::to_string(b.value()) + "," + std::to_string(reg.value()) + "]");

    // A registration that vanishes with its callee is not announced.
    registerProcedure(B, "proc2");
    take(A);
    transport.onDisconnect(B);
    EXPECT_TRUE(take(A).empty());

    // A router-side procedure of a new realm is announced with session 0 to that realm's subscribers.
    router->addRealm("realm3");
    // realm3 has no clients yet, so nothing goes out; A and C, though subscribed to on_create, are
    // in other realms.
    EXPECT_TRUE(transport.sent.empty());
    // Adding a realm that exists is an error and not a silent repeat.
    EXPECT_THROW(router->addRealm("realm3"), std::runtime_error);
}

}  // namespace
