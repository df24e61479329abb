// The router in this process on a real WebSocket transport, with hand-written clients,
// so that the test decides what happens within one service pass.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_transport.h"
#include "support/node_peers.h"
#include "support/ports.h"
#include "transport/ws_peer.h"
#include "wamp/router.h"
#include "ws_test_util.h"

using namespace vyr::wamp;
using vyr::test::argsText;
using vyr::test::array;
using vyr::test::Json;
using vyr::test::kEmptyMap;
using vyr::test::LogCapture;
using vyr::test::pumpUntil;
using vyr::test::Raw;
using vyr::test::RawWsClient;
using vyr::test::wire;

namespace {

class RouterOverWsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("http_proxy");
        port = vyr::test::freePort();
        transport.bind(url());
        router = std::make_unique<Router>("ws router", &transport, true);
        router->addRealm("realm1");
    }

    // A raw client, upgraded, with the router served as its owner would serve it.
    void connect(RawWsClient& raw) {
        raw.connect(port);
        ASSERT_TRUE(pumpUntil({&transport}, [&] { return raw.upgraded(); }, [&] { raw.poll(); })) << raw.response();
    }
    void send(RawWsClient& raw, const std::vector<uint8_t>& message) { raw.sendFrame(2, true, message); }

    // Waits for the client's n-th message (from 1) and returns all it has, parsed.
    std::vector<Message> receive(RawWsClient& raw, size_t n) {
        EXPECT_TRUE(pumpUntil({&transport}, [&] { return raw.messages().size() >= n; }, [&] { raw.poll(); }));
        return parsed(raw);
    }
    static std::vector<Message> parsed(const RawWsClient& raw) {
        std::vector<Message> out;
        for (const auto& bytes : raw.messages()) out.push_back(Message::parse(bytes.data(), bytes.size()));
        return out;
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

    LogCapture log;  // the transport's
    int port = 0;
    vyr::transport::WsPeer transport;
    std::unique_ptr<Router> router;  // after the transport: it unhooks itself first
};

// What a connection sent before it closed is handled even when the close comes before the
// owner dispatches it, and then its departure: its HELLO joins, its CALL reaches the callee,
// and it leaves after that ("wamp.session.on_leave"), taking its registration along. The next
// connection (libwebsockets may hand it the freed handle) acts only as itself.
TEST_F(RouterOverWsTest, RequestsBeforeACloseAreHandledThenTheSessionLeaves) {
    RawWsClient callee;
    connect(callee);
    send(callee, wire(HELLO, "realm1", kEmptyMap));
    send(callee, wire(REGISTER, Id(1), kEmptyMap, "p"));
    send(callee, wire(SUBSCRIBE, Id(2), kEmptyMap, "wamp.session.on_leave"));
    ASSERT_EQ(receive(callee, 3).at(2).type, SUBSCRIBED);

    RawWsClient ghost;
    connect(ghost);
    send(ghost, wire(HELLO, "realm1", kEmptyMap));
    send(ghost, wire(SUBSCRIBE, Id(1), kEmptyMap, "t"));
    send(ghost, wire(REGISTER, Id(2), kEmptyMap, "q"));
    send(ghost, wire(CALL, Id(3), kEmptyMap, "p"));
    ghost.poll();
    ASSERT_EQ(ghost.pending(), 0u);
    ghost.close();
    // Service passes without delivery until the close is handled; then one delivery.
    ASSERT_TRUE(pumpUntil({}, [&] { return log.has(spdlog::level::err, "ws client session closed"); },
                          [&] { router->service(); }))
        << log.dump();
    router->dispatchReceived();
    EXPECT_EQ(router->serverSession.clients.size(), 1u);
    EXPECT_TRUE(router->broker.topics.count("realm1") == 0 || router->broker.topics["realm1"].count("t") == 0);
    EXPECT_EQ(router->dealer.registrations["realm1"].count("q"), 0u);
    EXPECT_TRUE(router->dealer.pendingInvocations.empty());
    auto atCallee = receive(callee, 5);
    ASSERT_EQ(atCallee.size(), 5u);
    EXPECT_EQ(atCallee[3].type, INVOCATION);
    EXPECT_EQ(atCallee[4].type, EVENT);  // the ghost's session left

    // Requests before HELLO get nothing; the WELCOME is the first reply and the count
    // holds the callee and this session.
    RawWsClient fresh;
    connect(fresh);
    send(fresh, wire(SUBSCRIBE, Id(1), kEmptyMap, "t"));
    send(fresh, wire(CALL, Id(2), kEmptyMap, "wamp.session.count"));
    send(fresh, wire(HELLO, "realm1", kEmptyMap));
    send(fresh, wire(CALL, Id(3), kEmptyMap, "wamp.session.count"));
    auto replies = receive(fresh, 2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].type, WELCOME);
    EXPECT_EQ(replies[1].type, RESULT);
    EXPECT_EQ(replies[1].request, Id(3));
    EXPECT_EQ(argsText(replies[1]), "[2]");
    EXPECT_TRUE(router->broker.topics.count("realm1") == 0 || router->broker.topics["realm1"].count("t") == 0);
    EXPECT_EQ(callee.messages().size(), 5u);
}

// A callee's ERROR whose URI a standard caller would refuse reaches an autobahn-python
// caller as a runtime error that carries the text ahead of the callee's arguments; the
// caller's connection stays for its next call.
TEST_F(RouterOverWsTest, CalleeErrorsReachAutobahnCallersWithValidUris) {
    struct Case {
        const char* procedure;
        const char* uri;  // the callee's
        Json error, args;  // what the caller gets
    };
    const std::vector<Case> cases = {
        {"p.blanks", "not a uri at all", "wamp.error.runtime_error", {"not a uri at all", "detail", 7}},
        {"p.empty_part", "com..bad", "wamp.error.runtime_error", {"com..bad", "detail", 7}},
        {"p.valid", "com.app.failed", "com.app.failed", {"detail", 7}},
    };
    RawWsClient callee;
    connect(callee);
    send(callee, wire(HELLO, "realm1", kEmptyMap));
    for (size_t i = 0; i < cases.size(); ++i) send(callee, wire(REGISTER, Id(i + 1), kEmptyMap, cases[i].procedure));
    std::map<Id, const Case*> byRegistration;
    for (const Message& m : receive(callee, 1 + cases.size()))
        if (m.type == REGISTERED) byRegistration[m.registration] = &cases.at(m.request.value() - 1);
    ASSERT_EQ(byRegistration.size(), cases.size());

    Json calls = Json::array();
    for (const auto& c : cases) calls.push_back({{"procedure", c.procedure}});
    calls.push_back({{"procedure", "wamp.session.count"}});
    auto py = vyr::test::startPythonCaller(url(), "realm1", calls);
    size_t seen = 0;
    const auto answer = [&] {
        callee.poll();
        const auto messages = parsed(callee);
        for (; seen < messages.size(); ++seen) {
            const Message& m = messages[seen];
            if (m.type != INVOCATION) continue;
            const Raw detail{{0xa6, 'd', 'e', 't', 'a', 'i', 'l'}}, seven{{0x07}};
            send(callee, wire(ERROR, INVOCATION, m.request, kEmptyMap, byRegistration.at(m.registration)->uri,
                              array({detail, seven})));
        }
    };
    ASSERT_TRUE(pumpUntil({&transport}, [&] { return !py->running(); }, answer, std::chrono::seconds(90)))
        << py->output();
    EXPECT_EQ(py->waitExit(), 0) << py->output();
    for (const auto& c : cases)
        EXPECT_TRUE(vyr::test::waitForJson(
            *py, {{"kind", "call_error"}, {"procedure", c.procedure}, {"error", c.error}, {"args", c.args}}))
            << py->output();
    EXPECT_TRUE(vyr::test::waitForJson(*py, {{"kind", "result"}, {"procedure", "wamp.session.count"}, {"args", {2}}}))
        << py->output();
}

// A connection that joins another realm acts only as its new session: the old realm's
// EVENTs and INVOCATIONs no longer reach it, and the call it was serving there is answered.
TEST_F(RouterOverWsTest, HelloForAnotherRealmLeavesTheOldRealmBehind) {
    router->addRealm("realm2");
    RawWsClient mover, caller, neighbour;
    connect(mover);
    connect(caller);
    connect(neighbour);
    send(mover, wire(HELLO, "realm1", kEmptyMap));
    send(mover, wire(SUBSCRIBE, Id(1), kEmptyMap, "t"));
    send(mover, wire(REGISTER, Id(2), kEmptyMap, "p"));
    receive(mover, 3);
    send(caller, wire(HELLO, "realm1", kEmptyMap));
    send(caller, wire(CALL, Id(3), kEmptyMap, "p"));
    receive(caller, 1);  // sends the CALL too
    ASSERT_EQ(receive(mover, 4).at(3).type, INVOCATION);

    send(mover, wire(HELLO, "realm2", kEmptyMap));
    ASSERT_EQ(receive(mover, 5).at(4).type, WELCOME);
    auto replies = receive(caller, 2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].type, ERROR);
    EXPECT_EQ(replies[1].request, Id(3));
    EXPECT_EQ(replies[1].error, "wamp.error.canceled");

    // realm1 publishes and calls: nothing of it reaches the mover.
    send(caller, wire(PUBLISH, Id(4), kEmptyMap, "t", array({Raw{{0x01}}})));
    send(caller, wire(CALL, Id(5), kEmptyMap, "p"));
    replies = receive(caller, 3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[2].error, "wamp.error.no_such_procedure");

    // In realm2 the mover is served as any session there.
    send(mover, wire(SUBSCRIBE, Id(6), kEmptyMap, "t"));
    receive(mover, 6);
    send(neighbour, wire(HELLO, "realm2", kEmptyMap));
    send(neighbour, wire(PUBLISH, Id(7), kEmptyMap, "t", array({Raw{{0x02}}})));
    receive(neighbour, 1);
    const auto seen = receive(mover, 7);
    std::vector<int> types;
    for (const auto& m : seen) types.push_back(m.type);
    EXPECT_EQ(types, (std::vector<int>{WELCOME, SUBSCRIBED, REGISTERED, INVOCATION, WELCOME, SUBSCRIBED, EVENT}));
    EXPECT_EQ(argsText(seen.back()), "[2]");
}

// A subscriber that stops reading is closed once what waits for it passes the send
// queue's bound, while the subscribers that read get every event whole.
TEST_F(RouterOverWsTest, SubscriberThatStopsReadingIsClosedWhileOthersGetEveryEvent) {
    RawWsClient stalled;
    connect(stalled);
    send(stalled, wire(HELLO, "realm1", kEmptyMap));
    send(stalled, wire(SUBSCRIBE, Id(1), kEmptyMap, "t"));
    ASSERT_EQ(receive(stalled, 2).at(1).type, SUBSCRIBED);  // from now on it reads nothing

    // Two readers on client transports, which keep only a count of the events that carry
    // the published argument.
    std::vector<uint8_t> argument = vyr::test::pattern(5 + 2 * 1024 * 1024);
    const uint8_t bin32[] = {0xc6, 0x00, 0x20, 0x00, 0x00};  // bin 32 of 2 MiB
    std::copy(std::begin(bin32), std::end(bin32), argument.begin());
    struct Reader {
        vyr::transport::WsPeer transport;
        int replies = 0, events = 0, wrong = 0;
    };
    Reader readers[2];
    std::vector<vyr::transport::NetworkPeer*> peers{&transport};
    for (Reader& r : readers) {
        r.transport.onRecv = [&r, &argument](void*, const uint8_t* data, size_t length) {
            const Message m = Message::parse(data, length);
            if (m.type != EVENT) {
                ++r.replies;
            } else if (m.argsCount == 1 && m.argSizes[0] == argument.size() &&
                       std::equal(argument.begin(), argument.end(), m.argsStart + m.argOffsets[0])) {
                ++r.events;
            } else {
                ++r.wrong;
            }
        };
        r.transport.connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
        peers.push_back(&r.transport);
        ASSERT_TRUE(pumpUntil(peers, [&] { return r.transport.getState() == vyr::transport::connected; }));
        for (const auto& request : {wire(HELLO, "realm1", kEmptyMap), wire(SUBSCRIBE, Id(1), kEmptyMap, "t")}) {
            const int before = r.replies;
            r.transport.send(request.data(), request.size());
            ASSERT_TRUE(pumpUntil(peers, [&] { return r.replies > before; }));
        }
    }
    ASSERT_EQ(router->broker.find("realm1", "t")->subscribers.size(), 3u);

    // One publication at a time (the router's own, of a received PUBLISH's arguments),
    // each read by both readers before the next.
    const std::string closing = "exceeds 33554432 bytes, closing connection";
    const std::vector<uint8_t> publication = wire(PUBLISH, Id(1), kEmptyMap, "t", vyr::test::array({{argument}}));
    const Message source = Message::parse(publication.data(), publication.size());
    int published = 0;
    auto publish = [&] {
        router->broker.publishMessage("realm1", "t", false, source);
        ++published;
        // It still shows signs of life (an unsolicited pong), so that only its queue can
        // end it, however long this takes.
        stalled.sendFrame(10, true, {});
        stalled.flush();
        return pumpUntil(peers, [&] { return readers[0].events == published && readers[1].events == published; });
    };
    while (!log.has(spdlog::level::err, closing) && published < 60) ASSERT_TRUE(publish()) << published;
    ASSERT_TRUE(log.has(spdlog::level::err, closing)) << "after " << published << " publications";
    // The bound is 32 MiB: at least 17 events of 2 MiB waited for it.
    EXPECT_GT(published, 16);
    ASSERT_TRUE(pumpUntil(peers, [&] { return router->serverSession.clients.size() == 2; }, [&] { stalled.poll(); }));
    ASSERT_TRUE(pumpUntil(peers, [&] { return stalled.closed(); }, [&] { stalled.poll(); }));
    EXPECT_EQ(router->broker.find("realm1", "t")->subscribers.size(), 2u);

    // The readers go on getting every event.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish());
    for (const Reader& r : readers) {
        EXPECT_EQ(r.events, published);
        EXPECT_EQ(r.wrong, 0);
    }
    EXPECT_EQ(log.count(spdlog::level::err, closing), 1);
}

}  // namespace
