// The library operations that the gateway relies on: generic procedure registration,
// republishing a received message, the client secret and the publication of one id.

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "wamp/router.h"
#include "wamp/wampcra.h"

namespace vyr::test {
namespace {

using wamp::Id;
using wamp::Message;

// Records what the router sends, per connection.
class RouterTransport : public transport::NetworkPeer {
public:
    // Keyed by the bare connection pointer, with the bytes of one sendTo call per element, oldest
    // first. An entry is made by a send and removed whole by take(), so an empty map means that
    // nothing is waiting on any connection.
    std::map<void*, std::vector<Bytes>> sent;

    std::string bind(const std::string& endpoint) override { return endpoint; }
    void connect(const std::string&) override {}
    size_t sendTo(void* connection, const uint8_t* data, size_t length) override {
        sent[connection].emplace_back(data, data + length);
        // The whole length is reported as written, so the router never sees a partial write here.
        return length;
    }
    size_t send(const uint8_t*, size_t) override { return 0; }
    bool service() override { return false; }
    bool dispatchReceived() override { return false; }
    int getState() override { return transport::idle; }

    // Plays the remote end of `connection`: the message is serialized first, so the router is
    // handed wire bytes as it would be by a real peer. The buffer lasts until onRecv returns.
    void receive(void* connection, const Message& m) {
        wamp::Buffer b = m.serialize();
        onRecv(connection, b.data, b.size);
    }
    // Drains one connection. For one that got nothing, the lookup makes an empty entry and the
    // erase removes it again, so the result is empty and `sent.empty()` keeps its meaning.
    std::vector<Message> take(void* connection) {
        std::vector<Message> out;
        for (auto& b : sent[connection]) out.push_back(Message::parse(b.data(), b.size()));
        sent.erase(connection);
        return out;
    }
};

// Holds two separate halves that share `log`: the client of ClientFixture, driven through
// `transport`, and a router of its own, driven through `routerTransport`. Nothing connects them,
// so a case works on one half and checks that half's transport.
struct LibraryOps : ClientFixture {
    // Declared before `router`, which is given its address: members are destroyed in reverse
    // order, so the transport outlives the router.
    RouterTransport routerTransport;
    wamp::Router router{"tr", &routerTransport, true};
    // The values don't matter; the three addresses serve as distinct connection keys.
    int a = 1, b = 2, c = 3;
    std::vector<void*> subscribers{&a, &b, &c};
    // One entry per completed registration: the registration id with an empty text on success, the
    // request id with the error URI on refusal.
    std::vector<std::pair<uint64_t, std::string>> outcomes;

    void SetUp() override {
        joinClient();
        router.addRealm("realm1");
        for (void* s : subscribers) {
            // HELLO has to come before SUBSCRIBE, as a subscription belongs to a session. All
            // three can use request id 1 because request ids are counted per session.
            routerTransport.receive(s, Message::makeHello("realm1", "", {}));
            routerTransport.receive(s, Message::makeSubscribe(Id(1), "t"));
        }
        // Drops what the router answered to the joins and subscriptions, so that the first case
        // sees just its own messages and log lines.
        routerTransport.sent.clear();
        log.clear();
    }

    std::function<void(Id, std::string)> record() {
        return [this](Id id, std::string error) { outcomes.emplace_back(id.value(), error); };
    }
    // Registers `handler` under "vyr.g" and confirms it with registration id 3.
    void registerGeneric(const std::function<Message(const Message&)>& handler) {
        // The REGISTERED must carry the request id that the client chose, so the REGISTER is taken
        // from the transport first. Several cases reuse id 3 and each expects its own handler to
        // answer invoke(), so the newest registration under an id has to win.
        client->callee.registerGenericProcedure("vyr.g", handler, record());
        transport.receive(Message::makeRegistered(transport.take().request, 3));
    }
    // Delivers an INVOCATION of registration 3 with request id 50 and one argument.
    void invoke() {
        transport.receive(withArg(Message::makeInvocation(50, 3), str("p")));
    }
    // A received PUBLISH with one positional argument, keyword arguments and options.
    static Message source() {
        // The elements are packed in wire order (type, request id, options, topic, arguments,
        // keyword arguments), and each header's count must match what follows it. The topic "src"
        // differs from the "t" published to, and the option and keyword argument are there so that
        // a case can show they are not passed on.
        wamp::PackBuffer pb;
        wamp::packArrayHeader(pb, 6);
        wamp::packInt32(pb, wamp::PUBLISH);
        wamp::packUInt64(pb, 9);
        wamp::packMapHeader(pb, 1);
        wamp::packString(pb, "exclude_me");
        wamp::packBool(pb, false);
        wamp::packString(pb, "src");
        wamp::packArrayHeader(pb, 1);
        wamp::packString(pb, "v");
        wamp::packMapHeader(pb, 1);
        wamp::packString(pb, "k");
        wamp::packInt32(pb, 1);
        return Message::parse(reinterpret_cast<const uint8_t*>(pb.data()), pb.size());
    }
};

// Gives the packed bytes, type header included, not the decoded value: the string "v" gives "a1
// 76". No packed value is empty, so "" can only mean that there was no argument.
std::string firstArg(const Message& m) {
    if (m.argsCount == 0) return "";
    return toHexBytes(m.argsStart + m.argOffsets[0], m.argSizes[0]);
}

// The cases run in order on one fixture. Transports, outcomes and log are emptied between them,
// but registrations and subscriptions carry over, so moving a case can change what a later one
// finds.
TEST_F(LibraryOps, GatewayOperations) {
    // The wording depends on the standard library, so it is read at run time.
    const std::string badFunction = std::bad_function_call().what();
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases{
        {"generic registration: REGISTER, log line, completion with the registration id",
         [&] {
             client->callee.registerGenericProcedure("vyr.g", nullptr, record());
             Message reg = transport.take();
             EXPECT_EQ(reg.type, wamp::REGISTER);
             EXPECT_EQ(reg.procedure, "vyr.g");
             EXPECT_NE(reg.request, Id(0));
             EXPECT_TRUE(log.contains("[tc] REGISTER procedure 'vyr.g'"));
             transport.receive(Message::makeRegistered(reg.request, 3));
             client->callee.registerGenericProcedure("vyr.h", nullptr, record());
             Message refused = transport.take();
             // An ERROR is matched by request type and request id together, so it names REGISTER
             // as well as the id of the second attempt.
             transport.receive(Message::makeError(wamp::REGISTER, refused.request, "wamp.error.procedure_already_exists"));
             EXPECT_EQ(outcomes, (std::vector<std::pair<uint64_t, std::string>>{
                                     {3, ""}, {refused.request.value(), "wamp.error.procedure_already_exists"}}));
         }},
        {"generic registration of a reserved procedure throws, the pending record stays",
         [&] {
             EXPECT_THROW(client->callee.registerGenericProcedure("wamp.x", nullptr, record()), std::runtime_error);
             EXPECT_TRUE(transport.sent.empty());
             // Both registrations of the case before were answered, so the one record left is that
             // of the refused name: it is made before the throw, and nothing was sent that could
             // bring an answer.
             EXPECT_EQ(client->callee.pendingRegistrations.size(), 1u);
         }},
        {"a YIELD from the handler is sent at once",
         [&] {
             registerGeneric([](const Message& inv) {
                 Message y = Message::makeYield(inv.request);
                 y.copyArgs(inv);
                 return y;
             });
             invoke();
             Message y = transport.take();
             EXPECT_EQ(y.type, wamp::YIELD);
             EXPECT_EQ(y.request, Id(50));
             EXPECT_EQ(firstArg(y), toHex(str("p")));
         }},
        {"an ABORT from the handler sends nothing",
         [&] {
             // The ABORT is a signal to the callee code that the answer comes later; it does not
             // go out on the wire.
             registerGeneric([](const Message&) { return Message::makeAbort("delayed response"); });
             invoke();
             EXPECT_TRUE(transport.sent.empty());
             EXPECT_TRUE(log.contains("[tc] delayed INVOKE response"));
         }},
        {"a throwing handler is answered with an ERROR for the INVOCATION",
         [&] {
             // The return type is spelled out because a lambda that just throws would be deduced
             // to return void and would not fit the handler type.
             registerGeneric([](const Message&) -> Message { throw std::runtime_error("vyr.error.failed"); });
             invoke();
             Message e = transport.take();
             EXPECT_EQ(e.type, wamp::ERROR);
             EXPECT_EQ(e.requestType, wamp::INVOCATION);
             EXPECT_EQ(e.request, Id(50));
             EXPECT_EQ(e.error, "vyr.error.failed");
         }},
        {"a handler's error text that is no URI goes as the ERROR's first argument",
         [&] {
             registerGeneric([](const Message&) -> Message { throw std::runtime_error("it failed here"); });
             invoke();
             Message e = transport.take();
             EXPECT_EQ(e.requestType, wamp::INVOCATION);
             EXPECT_EQ(e.request, Id(50));
             EXPECT_EQ(e.error, "wamp.error.runtime_error");
             EXPECT_EQ(firstArg(e), toHex(str("it failed here")));
         }},
        {"an empty handler is answered with the text of bad_function_call",
         [&] {
             // Registering an empty function is accepted; calling it throws
             // std::bad_function_call, which is then answered like an exception from a handler.
             registerGeneric(nullptr);
             invoke();
             Message e = transport.take();
             EXPECT_EQ(e.requestType, wamp::INVOCATION);
             EXPECT_EQ(e.request, Id(50));
             EXPECT_EQ(e.error, badFunction);
         }},
        {"publishMessage: one EVENT to each subscriber, positional arguments only",
         [&] {
             router.broker.publishMessage("realm1", "t", false, source());
             std::vector<Message> events;
             for (void* s : subscribers) {
                 auto got = routerTransport.take(s);
                 // A failed ASSERT leaves this lambda alone, so the later cases still run, and
                 // `events[0]` below is not reached unless each subscriber got exactly one
                 // message.
                 ASSERT_EQ(got.size(), 1u);
                 events.push_back(got[0]);
             }
             for (const Message& e : events) {
                 EXPECT_EQ(e.type, wamp::EVENT);
                 EXPECT_EQ(e.subscription, events[0].subscription);
                 EXPECT_EQ(e.publication, events[0].publication);
                 EXPECT_EQ(e.argsCount, 1u);
                 EXPECT_EQ(firstArg(e), toHex(str("v")));
                 EXPECT_TRUE(e.inAttributes.entries.empty());
                 EXPECT_TRUE(e.inArgsKw.entries.empty());
             }
             EXPECT_TRUE(log.contains("[tr] send EVENT on 't' in realm 'realm1'"));
         }},
        {"publishMessage with server-side delivery: a PUBLISH of the same arguments",
         [&] {
             std::vector<std::string> seen;
             router.broker.find("realm1", "t")->serverSideSubscribers[Id(1)] = [&](const Message& m) {
                 seen.push_back(m.topic + " " + firstArg(m));
             };
             router.broker.publishMessage("realm1", "t", true, source());
             // The topic seen is the "t" given to publishMessage, not the "src" inside the source
             // message.
             EXPECT_EQ(seen, std::vector<std::string>{"t " + toHex(str("v"))});
             for (void* s : subscribers) EXPECT_EQ(routerTransport.take(s).size(), 1u);
         }},
        {"publishMessage for a missing topic or realm only logs",
         [&] {
             // First a known realm without the topic, then an unknown realm. The log line is
             // written in both, so it does not prove that an EVENT went out.
             router.broker.publishMessage("realm1", "none", true, source());
             router.broker.publishMessage("realm9", "t", true, source());
             EXPECT_TRUE(routerTransport.sent.empty());
             EXPECT_TRUE(log.contains("[tr] send EVENT on 'none' in realm 'realm1'"));
             EXPECT_TRUE(log.contains("[tr] send EVENT on 't' in realm 'realm9'"));
         }},
        {"publish<Id>: one unsigned argument, empty Options",
         [&] {
             // The ids cover three msgpack widths, each packed in its shortest form: 5 fits in the
             // single byte 05, 300 is 0x012c and takes cd with two bytes, 70000 is 0x11170 and
             // takes ce with four.
             for (auto& [id, hex] : std::vector<std::pair<uint64_t, std::string>>{
                      {300, "cd 01 2c"}, {5, "05"}, {70000, "ce 00 01 11 70"}}) {
                 client->publisher.publish<Id>("vyr.leave", Id(id));
                 Message m = transport.take();
                 EXPECT_EQ(m.topic, "vyr.leave");
                 EXPECT_EQ(m.argsCount, 1u);
                 EXPECT_EQ(firstArg(m), hex) << id;
                 EXPECT_TRUE(m.inAttributes.entries.empty());
             }
         }},
        {"setSecret: the WAMP-CRA answer uses it; setting it to itself keeps it",
         [&] {
             client->session.setSecret("k1");
             // The argument is the session's own member, so the setter must not destroy the old
             // value before it has read the new one.
             client->session.setSecret(client->session.secret);
             EXPECT_EQ(client->session.secret, "k1");
             wamp::PackBuffer text = str("challenge");
             transport.receive(challenge("wampcra", {{"challenge", text}}));
             Message auth = transport.take();
             EXPECT_EQ(auth.type, wamp::AUTHENTICATE);
             EXPECT_EQ(auth.signature, wamp::wampcra_signature("challenge", "k1"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        // A case that failed early may leave messages behind, and later cases check that these
        // maps are empty or take the next message from them.
        transport.sent.clear();
        routerTransport.sent.clear();
        outcomes.clear();
        log.clear();
    }
}

}  // namespace
}  // namespace vyr::test
