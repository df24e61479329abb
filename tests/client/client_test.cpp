// The client object: wiring, lifetime, and hostile input from the router.

#include <sstream>

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace vyr::test {
namespace {

using wamp::Id;
using wamp::Message;

using ClientTest = ClientFixture;

// Leaves a call, a registration and a subscription unanswered, destroys the client and then
// answers them. The callbacks capture a local variable, so the counter shows whether one runs
// during destruction or afterwards.
TEST_F(ClientTest, DestructionDropsPendingWorkSilently) {
    joinClient();
    int callbacks = 0;
    wamp::RPC<int64_t> rpc("vyr.slow");
    rpc.onResult = [&](const wamp::RpcResult<int64_t>&) { ++callbacks; };
    client->caller.call(rpc);
    client->callee.registerProcedure<int64_t>("vyr.p", std::function<int64_t()>([&] { return int64_t(++callbacks); }),
                                              [&](Id, std::string) { ++callbacks; });
    client->subscriber.subscribe("vyr.t", [&](const Message&) { ++callbacks; }, [&](bool, std::string) { ++callbacks; });
    // Messages are queued in the order of the requests above, so the first is the CALL and the
    // second the registration. The subscription's message is dropped by the clear.
    Id call = transport.take().request;
    Id reg = transport.take().request;
    transport.sent.clear();

    client.reset();
    // The transport outlives the client, so a callback left in place would lead into a destroyed
    // object.
    EXPECT_FALSE(transport.onRecv);
    // Replies that arrive afterwards are not delivered.
    transport.receive(withArg(Message::makeResult(call), i64(1)));
    transport.receive(Message::makeRegistered(reg, 1));
    transport.receive(Message::makeSubscribed(1, 1));
    EXPECT_EQ(callbacks, 0);
    // Destruction must not send anything either, such as a GOODBYE or an unsubscribe.
    EXPECT_TRUE(transport.sent.empty());
}

// Fills the tables of one client, destroys it and checks that a new one shares nothing with it.
// This would fail if a table or a request counter were static.
TEST_F(ClientTest, SecondClientStartsFromEmptyTables) {
    joinClient();
    client->subscriber.subscribe("vyr.t", nullptr, nullptr);
    wamp::RPC<int64_t> rpc("vyr.x");
    rpc.onResult = [](const wamp::RpcResult<int64_t>&) {};
    client->caller.call(rpc);
    client->callee.registerProcedure<int64_t>("vyr.p", std::function<int64_t()>(), nullptr);
    client.reset();
    transport.sent.clear();

    // A transport of its own keeps the two clients' messages apart, so the last check can show
    // that nothing reached the old one.
    FakeTransport fresh;
    wamp::Client second("tc2", &fresh);
    EXPECT_EQ(second.session.state, 0);
    EXPECT_EQ(second.session.sessionId, Id(0));
    EXPECT_TRUE(second.caller.pending.empty());
    EXPECT_TRUE(second.callee.pendingRegistrations.empty());
    EXPECT_TRUE(second.subscriber.topics.empty());
    EXPECT_EQ(second.subscriber.subscribe("vyr.t", nullptr, nullptr), 1u);
    // The request id starts again at 1 although the first client had already used ids.
    EXPECT_EQ(fresh.take().request, Id(1));
    EXPECT_TRUE(transport.sent.empty());
}

// Reads the registrations back from the log of the constructor. It must not call joinClient, which
// would clear these lines.
TEST_F(ClientTest, ClientRegistersEveryHandlerOnceInOrder) {
    // Construction order: session, caller, callee, publisher, subscriber ("e" = error handler).
    const std::vector<std::string> expected = {"2",  "6",  "3",  "4",  "50", "e48", "65", "67", "68", "e64",
                                               "e66", "17", "e16", "33", "35", "36", "e32", "e34"};
    std::vector<std::string> order;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        const std::string handler = "WAMP: Register handler for message type ";
        const std::string error = "WAMP: Register error handler for message type ";
        // The rest of the line after the prefix is the type number, so a handler for 50 yields
        // "50" and an error handler for 48 yields "e48".
        if (auto at = line.find(handler); at != std::string::npos)
            order.push_back(line.substr(at + handler.size()));
        else if (auto at2 = line.find(error); at2 != std::string::npos)
            order.push_back("e" + line.substr(at2 + error.size()));
    }
    EXPECT_EQ(order, expected);

    // Type 8, ERROR, is in this table but not in the logged order above, which is why 12 plain
    // entries there become 13 handlers here.
    for (int type : {2, 3, 4, 6, 8, 17, 33, 35, 36, 50, 65, 67, 68})
        EXPECT_EQ(client->peer.handlers.count(type), 1u) << type;
    for (int type : {16, 32, 34, 48, 64, 66})
        EXPECT_EQ(client->peer.errorHandlers.count(type), 1u) << type;
    // Together with the lookups above, the exact sizes rule out additional handlers.
    EXPECT_EQ(client->peer.handlers.size(), 13u);
    EXPECT_EQ(client->peer.errorHandlers.size(), 6u);
    EXPECT_FALSE(log.contains("alreay registered"));
}

// Sets up one pending call and one confirmed subscription, sends a series of broken or unexpected
// messages, and then checks that both still work. An exception escaping from the receive path
// would also fail the test.
TEST_F(ClientTest, HostileRouterInputIsLoggedAndTheNextMessageHandled) {
    joinClient();
    std::vector<int64_t> results;
    wamp::RPC<int64_t> rpc("vyr.n");
    rpc.onResult = [&](const wamp::RpcResult<int64_t>& r) { results.push_back(r.isError ? -1 : r.value); };
    client->caller.call(rpc);
    Id request = transport.take().request;
    int events = 0;
    client->subscriber.subscribe("vyr.t", [&](const Message&) { ++events; }, nullptr);
    transport.take();
    // Confirms request 1 with subscription id 9, the id used by the event at the end.
    transport.receive(Message::makeSubscribed(1, 9));

    // Packs [2, 5], a WELCOME that ends before its details. Were it accepted, the session id would
    // change from 77 to 5.
    wamp::PackBuffer welcomeNoDetails;
    wamp::packArrayHeader(welcomeNoDetails, 2);
    wamp::packInt32(welcomeNoDetails, 2);
    wamp::packUInt64(welcomeNoDetails, 5);
    // In most rows the first byte is an array header, 0x90 plus the length, and the second the
    // message type. So 0x95, 0x24 announces a five-element EVENT, followed by ids 9 and 1, an
    // empty map and 0x91, a one-element array whose element is missing. The byte 0xc1 is unused in
    // MessagePack.
    std::vector<Bytes> hostile = {
        {},
        {0xc1},
        {0x90},
        {0x91, 0xa1, 'x'},
        {0x93, 0x32, 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80},  // RESULT id > 2^53
        {0x94, 0x32, 0x01, 0x80, 0x9f},                                             // array claims 15
        {0x94, 0x32, 0x01, 0x80, 0xdd, 0xff, 0xff, 0xff, 0xff},                     // array claims 2^32-1
        {0x95, 0x24, 0x09, 0x01, 0x80, 0x91},                                       // EVENT, argument missing
        {0x93, 0x41, 0x01},                                                         // REGISTERED, too short
        {0x93, 0x31, 0x01, 0x02},                                                   // CANCEL at a client
        {0x95, 0x44, 0x01, 0x02, 0x80, 0x91, 0x01},                                 // INVOCATION, unknown reg.
        packed(welcomeNoDetails),
        challenge("wampcra", {{"challenge", i64(1)}}),
    };
    {
        // A RESULT for a request never made.
        wamp::Buffer s = withArg(Message::makeResult(Id(request.value() == 1 ? 2 : 1)), i64(5)).serialize();
        // The id is chosen to differ from the pending one: request 1 gives 2, and other values
        // give 1. With the same id this would complete the real call.
        hostile.emplace_back(s.data, s.data + s.size);
    }
    for (size_t i = 0; i < hostile.size(); ++i) {
        // Adds the position in the list to a failure message, as the raw bytes say little about
        // which row failed.
        SCOPED_TRACE(i);
        transport.receive(hostile[i]);
        // The client must not answer bad input, not even the invocation of an unknown
        // registration.
        EXPECT_TRUE(transport.sent.empty());
    }
    EXPECT_EQ(client->session.state, wamp::ClientSession::joined);
    EXPECT_EQ(client->session.sessionId, Id(77));
    // The real call is still waiting, so the stray RESULT neither completed nor removed it.
    EXPECT_EQ(client->caller.pending.size(), 1u);
    EXPECT_EQ(client->callee.registrations.size(), 0u);

    Message event = Message::makeEvent(9, 1);
    transport.receive(event);
    transport.receive(withArg(Message::makeResult(request), i64(6)));
    // One event and the single result 6 show that the earlier messages left no partial state
    // behind; an error would have been stored as -1.
    EXPECT_EQ(events, 1);
    EXPECT_EQ(results, std::vector<int64_t>{6});
}

}  // namespace
}  // namespace vyr::test
