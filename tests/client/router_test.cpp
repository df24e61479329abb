// Our client against our router over real WebSocket connections.

#include <gtest/gtest.h>

#include "live.h"
#include "peer_record.h"

namespace vyr::test {
namespace {

using wamp::Id;
using wamp::Message;
using wamp::RPC;
using wamp::RpcResult;

// Each TEST_F gets a fixture object of its own, and with it a fresh router, so subscriptions and
// procedures can't leak from one test to the next. Tests create clients with joined(), issue
// requests that only report through callbacks, then hand the clients to pumpUntil or pumpFor until
// the results are in. Clients are locals of the test body, so they are gone before the router
// member is destroyed.
class RouterTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests may take a running router
    // for granted. The router's output is attached only when the check fails.
    void SetUp() override { ASSERT_TRUE(router.ready()) << router.process.output(); }

    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one. A client that failed to join is therefore still handed back, and the test goes
    // on with the failure recorded.
    std::unique_ptr<LiveClient> joined(const std::string& name) {
        auto c = std::make_unique<LiveClient>(name, router.url());
        EXPECT_TRUE(joinLive(*c, "realm1")) << router.process.output();
        return c;
    }

    // Registers and waits for the outcome; returns the registration id or the error URI.
    template <typename R, typename... Args>
    std::pair<Id, std::string> registerAndWait(LiveClient& c, const std::string& uri, std::function<R(Args...)> fn) {
        // Stays unset until the callback runs, which tells "no answer yet" apart from an answer
        // that carries an error.
        std::optional<std::pair<Id, std::string>> outcome;
        c.client->callee.registerProcedure<R, Args...>(uri, fn, [&](Id id, std::string e) { outcome.emplace(id, e); });
        EXPECT_TRUE(pumpUntil({&c}, [&] { return outcome.has_value(); }));
        // On a timeout the caller gets a default Id and the text "timeout", so a later check for a
        // particular error URI fails too instead of reading an unset optional.
        return outcome.value_or(std::make_pair(Id(), std::string("timeout")));
    }

    RouterProcess router;
};

TEST_F(RouterTest, TypedPublishReachesEveryHandlerThroughOneSubscription) {
    auto pub = joined("pub");
    auto sub = joined("sub");
    std::vector<std::string> got;
    std::vector<bool> results;
    auto& s = sub->client->subscriber;
    s.subscribe<int64_t>("vyr.ping", std::function<void(int64_t)>([&](int64_t v) { got.push_back("a" + std::to_string(v)); }),
                         [&](bool ok, std::string) { results.push_back(ok); });
    s.subscribe<int64_t>("vyr.ping", std::function<void(int64_t)>([&](int64_t v) { got.push_back("b" + std::to_string(v)); }),
                         [&](bool ok, std::string) { results.push_back(ok); });
    std::vector<PeerRecord> records;
    s.subscribe<PeerRecord>("vyr.rec", std::function<void(PeerRecord)>([&](PeerRecord r) { records.push_back(r); }),
                            [&](bool ok, std::string) { results.push_back(ok); });
    // The publishes must wait for all three confirmations, as an event is not delivered to a
    // subscription the router doesn't have yet. Each subscribe call reports for itself, the second
    // one on vyr.ping included: three results for two subscriptions.
    ASSERT_TRUE(pumpUntil({sub.get()}, [&] { return results.size() == 3; }));
    EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(s.subscriptions.size(), 2u);  // one router subscription per topic

    // A negative number and the largest signed 64-bit value check that sign and full width survive
    // packing, routing and unpacking.
    pub->client->publisher.publish<int64_t>("vyr.ping", -5);
    pub->client->publisher.publish<int64_t>("vyr.ping", INT64_MAX);
    pub->client->publisher.publish("vyr.ping", std::string("not a number"));  // skipped by the typed handlers
    pub->client->publisher.publish("vyr.rec", sampleRecord());
    // The record is published last, which makes it the marker for the wait. The extra 100 ms lets
    // a surplus event show up, and the exact comparison of got would then fail.
    ASSERT_TRUE(pumpUntil({pub.get(), sub.get()}, [&] { return records.size() == 1; }));
    pumpFor({pub.get(), sub.get()}, std::chrono::milliseconds(100));
    // Both handlers run for one event before the next is taken, in the order they subscribed: a-5,
    // b-5, then the pair for INT64_MAX. The string adds no entry.
    EXPECT_EQ(got, (std::vector<std::string>{"a-5", "b-5", "a" + std::to_string(INT64_MAX), "b" + std::to_string(INT64_MAX)}));
    EXPECT_EQ(records[0], sampleRecord());
}

// Registers three procedures, sends eight calls back to back without waiting, then pumps both ends
// and compares every outcome. The calls are open at the same time, so this also checks that each
// reply finds its own request.
TEST_F(RouterTest, TypedCallsAndTheirErrors) {
    auto callee = joined("callee");
    auto caller = joined("caller");
    auto reg = registerAndWait<PeerRecord>(*callee, "vyr.peerinfo.1", std::function<PeerRecord()>(sampleRecord));
    EXPECT_NE(reg.first, Id(0));
    EXPECT_EQ(reg.second, "");
    registerAndWait<int64_t, int64_t, int64_t>(
        *callee, "vyr.div", std::function<int64_t(int64_t, int64_t)>([](int64_t a, int64_t b) -> int64_t {
            // The text of the exception becomes the error the caller sees. The zero check comes
            // first: {1, 0} stops here, while {-9, 2} passes it and fails on the dividend.
            if (b == 0) throw std::runtime_error("vyr.error.division_by_zero");
            if (a < 0) throw std::runtime_error("negative dividend " + std::to_string(a));
            return a / b;
        }));
    registerAndWait<int64_t>(*callee, "vyr.count", std::function<int64_t()>([] { return int64_t(12); }));
    // The URI is taken, so the router refuses and the empty function is never called. The refused
    // attempt must not enter registrations, which keeps the count at 3.
    auto again = registerAndWait<int64_t>(*callee, "vyr.div", std::function<int64_t()>());
    EXPECT_EQ(again.second, "wamp.error.procedure_already_exists");
    EXPECT_EQ(callee->client->callee.registrations.size(), 3u);

    struct Outcome {
        bool done = false;
        bool isError = false;
        std::string text;
    };
    // The result callback runs later, inside the pump. Capturing out by reference binds it to the
    // caller's Outcome, not to the parameter, so it stays valid after this lambda returns.
    auto callRecord = [&](const std::string& procedure, Outcome& out) {
        RPC<PeerRecord> rpc(procedure);
        rpc.onResult = [&out](const RpcResult<PeerRecord>& r) {
            out = {true, r.isError, r.isError ? r.error : r.value.name};
        };
        caller->client->caller.call(rpc);
    };
    auto callInt = [&](const std::string& procedure, std::vector<int64_t> args, Outcome& out) {
        RPC<int64_t> rpc(procedure);
        // One buffer per argument, so the length of args decides how many the message carries: {1}
        // sends a single argument to the two-parameter vyr.div.
        for (int64_t a : args) {
            wamp::PackBuffer pb;
            wamp::packInt64(pb, a);
            rpc.args.emplace_back(pb);
        }
        rpc.onResult = [&out](const RpcResult<int64_t>& r) {
            out = {true, r.isError, r.isError ? r.error : std::to_string(r.value)};
        };
        caller->client->caller.call(rpc);
    };
    Outcome record, division, byZero, negative, missingArg, unknown, wrongType, afterWrongType;
    callRecord("vyr.peerinfo.1", record);
    callInt("vyr.div", {9, -2}, division);
    callInt("vyr.div", {1, 0}, byZero);
    callInt("vyr.div", {-9, 2}, negative);
    callInt("vyr.div", {1}, missingArg);
    callInt("vyr.nothing", {}, unknown);
    callRecord("vyr.count", wrongType);  // an integer result read as a record
    callInt("vyr.div", {8, 2}, afterWrongType);
    // afterWrongType is the last call sent, and unknown needs no callee to be answered. wrongType
    // can't be part of the condition, since its done stays false. The pump that follows gives an
    // unwanted late callback time to appear.
    ASSERT_TRUE(pumpUntil({callee.get(), caller.get()}, [&] { return afterWrongType.done && unknown.done; }));
    pumpFor({callee.get(), caller.get()}, std::chrono::milliseconds(100));

    EXPECT_FALSE(record.isError);
    EXPECT_EQ(record.text, "leap_frame_0");
    // Integer division truncates toward zero: 9 / -2 is -4.
    EXPECT_EQ(division.text, "-4");
    EXPECT_TRUE(byZero.isError);
    EXPECT_EQ(byZero.text, "vyr.error.division_by_zero");
    // Texts that are no URI cross the router as the ERROR's argument and read as before.
    EXPECT_TRUE(negative.isError);
    EXPECT_EQ(negative.text, "negative dividend -9");
    EXPECT_TRUE(missingArg.isError);
    EXPECT_EQ(missingArg.text,
              "wamp.error.invalid_argument : IncomingMessage::fillArgsNS : wrong number of arguments. 1 in message, 2 "
              "in tuple");
    EXPECT_TRUE(unknown.isError);
    EXPECT_EQ(unknown.text, "wamp.error.no_such_procedure");
    EXPECT_FALSE(wrongType.done);  // the reader's error is logged, onResult is not called
    EXPECT_EQ(afterWrongType.text, "4");
    // The call whose result could not be read has left the table as well, although its onResult
    // never ran.
    EXPECT_TRUE(caller->client->caller.pending.empty());
}

// The inner block destroys the first client before the second is created. What is checked
// afterwards is that neither the new object nor the router still holds anything of the first one.
TEST_F(RouterTest, SecondClientObjectStartsAfresh) {
    {
        auto first = joined("first");
        first->client->subscriber.subscribe("vyr.t", nullptr, nullptr);
        registerAndWait<int64_t>(*first, "vyr.first", std::function<int64_t()>([] { return int64_t(1); }));
    }
    auto second = joined("second");
    EXPECT_TRUE(second->client->callee.registrations.empty());
    EXPECT_TRUE(second->client->subscriber.topics.empty());
    bool subscribed = false;
    // The returned number starts at 1 for the new object, although the first client subscribed to
    // the same topic. The null handler is never needed, as nothing is published to vyr.t.
    EXPECT_EQ(second->client->subscriber.subscribe("vyr.t", nullptr, [&](bool ok, std::string) { subscribed = ok; }), 1u);
    EXPECT_TRUE(pumpUntil({second.get()}, [&] { return subscribed; }));
    // The first client's procedure went with its connection.
    auto reg = registerAndWait<int64_t>(*second, "vyr.first", std::function<int64_t()>([] { return int64_t(2); }));
    EXPECT_EQ(reg.second, "");
}

// Destroys a client that still has a call, a registration and a subscription open, and checks that
// none of its callbacks fires, neither before nor during destruction.
TEST_F(RouterTest, DestroyedWithCallsAndRegistrationsPending) {
    auto callee = joined("callee");
    int invocations = 0;
    bool registered = false;
    callee->client->callee.registerGenericProcedure(
        "vyr.never", [&](const Message&) {
            ++invocations;
            return Message::makeAbort("later");  // answered by nobody
        },
        [&](Id, std::string) { registered = true; });
    ASSERT_TRUE(pumpUntil({callee.get()}, [&] { return registered; }));

    // Declared outside the block so that it outlives the caller whose callbacks refer to it. Each
    // of those callbacks raises it, so one stray invocation is enough to fail the final check.
    int callbacks = 0;
    {
        auto caller = joined("caller");
        RPC<int64_t> rpc("vyr.never");
        rpc.onResult = [&](const RpcResult<int64_t>&) { ++callbacks; };
        caller->client->caller.call(rpc);
        caller->client->callee.registerProcedure<int64_t>(
            "vyr.pending", std::function<int64_t()>([&] { return int64_t(++callbacks); }),
            [&](Id, std::string) { ++callbacks; });
        caller->client->subscriber.subscribe("vyr.pending", [&](const Message&) { ++callbacks; },
                                             [&](bool, std::string) { ++callbacks; });
        // The caller writes its requests but takes no reply before it goes.
        ASSERT_TRUE(pumpUntil({callee.get()}, [&] {
            caller->client->service();
            return invocations == 1;
        }));
        pumpFor({callee.get()}, std::chrono::milliseconds(50));
        caller->client->service();
        // Both tables must still hold their entry here, otherwise the end of the block would
        // destroy an idle client and the test would prove nothing.
        EXPECT_EQ(caller->client->caller.pending.size(), 1u);
        EXPECT_EQ(caller->client->callee.pendingRegistrations.size(), 1u);
    }
    callee.reset();
    EXPECT_EQ(callbacks, 0);
    // The router is still there for the next client.
    auto next = joined("next");
    // A fresh join succeeds, so the abrupt departures with open requests did not take the router
    // down.
    EXPECT_EQ(next->client->session.state, wamp::ClientSession::joined);
}

}  // namespace
}  // namespace vyr::test
