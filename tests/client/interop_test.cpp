// Our client and an autobahn client (tests/js/client.js, msgpack serializer) on our router.

#include <gtest/gtest.h>

#include "live.h"
#include "peer_record.h"
#include "support/node_peers.h"

namespace vyr::test {
namespace {

using wamp::Id;
using wamp::RPC;
using wamp::RpcResult;

// The sample record as client.js prints and accepts it.
const std::string kRecordJson = R"([2,"leap_frame_0","","lab","ws://127.0.0.1:6666/ws","leap_frame_0.realm",false])";

// Each test gets its own router process and its own joined client. The router is a member, so it
// starts with the fixture, before SetUp runs; the client is made later, because it needs a router
// that listens.
class InteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveNodeModules())
            GTEST_SKIP() << "tests/js has no node_modules (run npm ci there)";
        // The wait has to come before the client is made: LiveClient calls connect once in its
        // constructor and does not try again.
        ASSERT_TRUE(router.ready()) << router.process.output();
        ours = std::make_unique<LiveClient>("ours", router.url());
        ASSERT_TRUE(joinLive(*ours, "realm1"));
    }

    // Starts node on the same router and realm as our client. The steps travel as a single JSON
    // argument; the caller owns the process and has to keep the pointer while it needs the peer.
    std::unique_ptr<Process> autobahn(const std::string& steps) {
        return std::make_unique<Process>("node", std::vector<std::string>{nodeScript("client.js"), router.url(),
                                                                          "realm1", steps});
    }

    // Services our client until the autobahn client has printed a line containing `text`.
    bool pumpUntilLine(Process& js, const std::string& text) {
        // The wait also ends when node has exited, so a script that fails early does not cost the
        // full 30 seconds. The exit alone is no success: the search after the wait decides, and it
        // still finds a line printed just before the exit. Our client is serviced meanwhile
        // because node may be waiting for answers from our callee.
        return pumpUntil({ours.get()}, [&] {
            for (auto& line : js.stdoutLines())
                if (line.find(text) != std::string::npos)
                    return true;
            return !js.running();
        }) && js.stdoutText().find(text) != std::string::npos;
    }

    // Our callee's procedures: a record, a subtraction, and two that throw (a URI and a text).
    void registerOurProcedures() {
        // One entry per answered registration, empty on success and the error otherwise. The
        // callbacks refer to this local vector, so the function waits for the four answers before
        // it goes on.
        std::vector<std::string> outcomes;
        auto done = [&](Id, std::string error) { outcomes.push_back(error); };
        auto& callee = ours->client->callee;
        callee.registerProcedure<PeerRecord>("vyr.rec", std::function<PeerRecord()>(sampleRecord), done);
        callee.registerProcedure<int64_t, int64_t, int64_t>(
            "vyr.sub", std::function<int64_t(int64_t, int64_t)>([](int64_t a, int64_t b) { return a - b; }), done);
        // The two throwing procedures differ in their text. "vyr.error.thrown" has the form of a
        // URI and becomes the error URI itself; "out of range: 7" has blanks, so it travels as an
        // argument under wamp.error.runtime_error.
        callee.registerProcedure<int64_t>(
            "vyr.throws", std::function<int64_t()>([]() -> int64_t { throw std::runtime_error("vyr.error.thrown"); }),
            done);
        callee.registerProcedure<int64_t>(
            "vyr.fails", std::function<int64_t()>([]() -> int64_t { throw std::runtime_error("out of range: 7"); }),
            done);
        // A failed ASSERT leaves just this helper, not the test. Callers therefore wrap the call
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(pumpUntil({ours.get()}, [&] { return outcomes.size() == 4; }));
        EXPECT_EQ(outcomes, (std::vector<std::string>{"", "", "", ""}));
    }

    // Declared before the client, so that it is destroyed after it: the client closes while the
    // router process still exists.
    RouterProcess router;
    std::unique_ptr<LiveClient> ours;
};

TEST_F(InteropTest, OurCallerAutobahnCallee) {
    // The long sleep at the end keeps the session, and with it the registrations, in place while
    // our calls arrive. The mark stands after the registrations, so its line tells that they are
    // done.
    auto js = autobahn(R"([{"op":"register","procedure":"js.rec","result":[)" + kRecordJson + R"(]},
        {"op":"register","procedure":"js.echo","echo":true},
        {"op":"register","procedure":"js.fail","error":"js.error.failed"},
        {"op":"mark","name":"ready"},
        {"op":"sleep","ms":60000}])");
    ASSERT_TRUE(pumpUntilLine(*js, R"("name":"ready")")) << js->output();

    std::optional<PeerRecord> record, echoedRecord;
    std::vector<int64_t> echoed;
    std::string failure;
    // The RPC may be a local because the caller keeps a copy, but `out` is held by reference and
    // has to outlive the reply. An error reply makes getValue throw, which leaves `out` empty and
    // lets the wait further down fail.
    auto callRecord = [&](const std::string& procedure, std::vector<wamp::PackBuffer> args, std::optional<PeerRecord>& out) {
        RPC<PeerRecord> rpc(procedure);
        for (auto& a : args) rpc.args.emplace_back(a);
        rpc.onResult = [&out](const RpcResult<PeerRecord>& r) { out = r.getValue(); };
        ours->client->caller.call(rpc);
    };
    callRecord("js.rec", {}, record);
    wamp::PackBuffer recordBytes;
    pack(recordBytes, sampleRecord());
    callRecord("js.echo", {recordBytes}, echoedRecord);
    // The values sit at the edges of the msgpack integer widths: 127 is the largest one-byte
    // positive, 255 fills uint8, 65536 is one too many for uint16, and -2147483649 is one below
    // the int32 range.
    const std::vector<int64_t> values{0, -1, 127, -128, 255, -32768, 65536, -2147483649LL, INT64_MAX, INT64_MIN};
    // The ten calls go out without waiting for replies, so they are pending together and each
    // reply has to find its own handler.
    for (int64_t v : values) {
        RPC<int64_t> rpc("js.echo");
        wamp::PackBuffer pb;
        wamp::packInt64(pb, v);
        rpc.args.emplace_back(pb);
        rpc.onResult = [&echoed](const RpcResult<int64_t>& r) { echoed.push_back(r.getValue()); };
        ours->client->caller.call(rpc);
    }
    RPC<int64_t> fail("js.fail");
    // A success stores a text too, so that the wait below ends and the comparison shows what went
    // wrong.
    fail.onResult = [&](const RpcResult<int64_t>& r) { failure = r.isError ? r.error : "no error"; };
    ours->client->caller.call(fail);

    // An echo answered with an error throws in getValue and adds nothing to `echoed`, so it shows
    // up here as a timeout.
    ASSERT_TRUE(pumpUntil({ours.get()}, [&] { return echoed.size() == values.size() && !failure.empty(); }))
        << js->output();
    ASSERT_TRUE(pumpUntil({ours.get()}, [&] { return record && echoedRecord; }));
    EXPECT_EQ(*record, sampleRecord());
    EXPECT_EQ(*echoedRecord, sampleRecord());
    EXPECT_EQ(echoed, values);  // calls are answered in order on one connection
    EXPECT_EQ(failure, "js.error.failed");
    // Autobahn saw integers, not floats, and the record as an array of seven. Its lines may
    // still be in the pipe when its answers are here: wait for the last call's.
    ASSERT_TRUE(pumpUntilLine(*js, R"("kind":"invocation","procedure":"js.fail")")) << js->output();
    std::string out = js->stdoutText();
    EXPECT_NE(out.find(R"("procedure":"js.echo","args":[-128])"), std::string::npos) << out;
    // INT64_MIN is outside the range that a JavaScript number holds exactly; client.js prints such
    // integers as an object with the digits in a string.
    EXPECT_NE(out.find(R"("procedure":"js.echo","args":[{"$int":"-9223372036854775808"}])"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("procedure":"js.echo","args":[)" + kRecordJson + "]"), std::string::npos) << out;
}

TEST_F(InteropTest, AutobahnCallerOurCallee) {
    ASSERT_NO_FATAL_FAILURE(registerOurProcedures());
    // The second subtraction reaches the lower limit exactly: -9223372036854775807 - 1 is
    // INT64_MIN. The next two calls must fail before our function runs, one for a float argument
    // and one for a missing argument.
    auto js = autobahn(R"([{"op":"call","procedure":"vyr.rec"},
        {"op":"call","procedure":"vyr.sub","args":[5, 9]},
        {"op":"call","procedure":"vyr.sub","args":[{"$int":"-9223372036854775807"}, 1]},
        {"op":"call","procedure":"vyr.sub","args":[{"$float64":1.5}, 1]},
        {"op":"call","procedure":"vyr.sub","args":[1]},
        {"op":"call","procedure":"vyr.throws"},
        {"op":"call","procedure":"vyr.fails"}])");
    ASSERT_TRUE(pumpUntilLine(*js, R"("kind":"done")")) << js->output();
    std::string out = js->stdoutText();
    // The texts are looked for one by one, in no fixed order. The entry for the float argument
    // stops at the opening quote, so the rest of the parser's message is left open. The
    // std::string wrappers give the list a single element type.
    for (std::string expected :
         {R"({"kind":"result","procedure":"vyr.rec","args":[)" + kRecordJson + R"(],"kwargs":{}})",
          std::string(R"({"kind":"result","procedure":"vyr.sub","args":[-4],"kwargs":{}})"),
          std::string(R"({"kind":"result","procedure":"vyr.sub","args":[{"$int":"-9223372036854775808"}],"kwargs":{}})"),
          std::string(R"({"kind":"call_error","procedure":"vyr.sub","error":"wamp.error.invalid_argument","args":["IncomingMessage::fillArgsNS : error during argument parsing ')"),
          std::string(R"({"kind":"call_error","procedure":"vyr.sub","error":"wamp.error.invalid_argument","args":["IncomingMessage::fillArgsNS : wrong number of arguments. 1 in message, 2 in tuple"])"),
          std::string(R"({"kind":"call_error","procedure":"vyr.throws","error":"vyr.error.thrown","args":[])"),
          std::string(R"({"kind":"call_error","procedure":"vyr.fails","error":"wamp.error.runtime_error","args":["out of range: 7"])")})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

// Autobahn-python drops a connection on which a message breaks WAMP's rules, such as an
// error URI with blanks: every ERROR of ours has to pass its checks.
TEST_F(InteropTest, AutobahnPythonCallerGetsValidErrors) {
    ASSERT_NO_FATAL_FAILURE(registerOurProcedures());

    // The call that succeeds stands last on purpose: it can be answered only if the connection has
    // outlived the four errors before it.
    auto py = startPythonCaller(router.url(), "realm1", Json::array({
        {{"procedure", "vyr.sub"}, {"args", {1}}},
        {{"procedure", "vyr.fails"}},
        {{"procedure", "vyr.throws"}},
        {{"procedure", "wamp.registration.get"}},
        {{"procedure", "vyr.sub"}, {"args", {5, 9}}},
    }));
    // This peer's JSON has a blank after the colon, unlike the lines of client.js.
    ASSERT_TRUE(pumpUntilLine(*py, R"("kind": "done")")) << py->output();
    const std::vector<Json> expected{
        {{"kind", "call_error"}, {"procedure", "vyr.sub"}, {"error", "wamp.error.invalid_argument"},
         {"args", {"IncomingMessage::fillArgsNS : wrong number of arguments. 1 in message, 2 in tuple"}}},
        {{"kind", "call_error"}, {"procedure", "vyr.fails"}, {"error", "wamp.error.runtime_error"},
         {"args", {"out of range: 7"}}},
        {{"kind", "call_error"}, {"procedure", "vyr.throws"}, {"error", "vyr.error.thrown"}, {"args", Json::array()}},
        {{"kind", "call_error"}, {"procedure", "wamp.registration.get"}, {"error", "wamp.error.invalid_argument"},
         {"args", {"IncomingMessage::fillArgsNS : wrong number of arguments. 0 in message, 1 in tuple"}}},
        {{"kind", "result"}, {"procedure", "vyr.sub"}, {"args", {-4}}},
    };
    // Other output lines are dropped, then the whole list is compared, so a missing, extra or
    // reordered answer fails the test.
    std::vector<Json> calls;
    for (const Json& line : jsonLines(*py))
        if (line["kind"] == "result" || line["kind"] == "call_error") calls.push_back(line);
    EXPECT_EQ(calls, expected) << py->output();
    EXPECT_EQ(py->waitExit(std::chrono::seconds(30)), 0) << py->output();
}

TEST_F(InteropTest, PublicationsBothWays) {
    // Ours subscribes first, so that autobahn's publications find the subscription.
    std::vector<int64_t> pings;
    std::vector<PeerRecord> records;
    // Counts answers whether they are good or bad; a refused subscription shows up later as
    // missing events.
    int acks = 0;
    ours->client->subscriber.subscribe<int64_t>(
        "js.ping", std::function<void(int64_t)>([&](int64_t v) { pings.push_back(v); }), [&](bool, std::string) { ++acks; });
    ours->client->subscriber.subscribe<PeerRecord>(
        "js.rec", std::function<void(PeerRecord)>([&](PeerRecord r) { records.push_back(r); }),
        [&](bool, std::string) { ++acks; });
    ASSERT_TRUE(pumpUntil({ours.get()}, [&] { return acks == 2; }));

    // The final wait keeps the process alive until our three publications have reached it.
    auto js = autobahn(R"([{"op":"subscribe","topic":"vyr.ping"},
        {"op":"subscribe","topic":"vyr.rec"},
        {"op":"mark","name":"subscribed"},
        {"op":"publish","topic":"js.ping","args":[1234]},
        {"op":"publish","topic":"js.ping","args":[{"$float32":1.5}]},
        {"op":"publish","topic":"js.ping","args":[{"$int":"-9223372036854775808"}]},
        {"op":"publish","topic":"js.rec","args":[)" + kRecordJson + R"(]},
        {"op":"wait","for":"event","count":3}])");
    // A publication reaches those subscribed at that moment, so ours must not go out before this
    // mark.
    ASSERT_TRUE(pumpUntilLine(*js, R"("name":"subscribed")")) << js->output();
    ours->client->publisher.publish<int64_t>("vyr.ping", -32768);
    // Id::kMax is 2^53, one past the largest integer that JavaScript calls safe, hence the "$int"
    // form expected below.
    ours->client->publisher.publish<Id>("vyr.ping", Id(Id::kMax));
    ours->client->publisher.publish("vyr.rec", sampleRecord());
    ASSERT_TRUE(pumpUntilLine(*js, R"("kind":"done")")) << js->output();
    // Three pings were sent, but the float32 does not fit the int64_t handler, so two is the full
    // count.
    ASSERT_TRUE(pumpUntil({ours.get()}, [&] { return pings.size() == 2 && records.size() == 1; }));

    EXPECT_EQ(pings, (std::vector<int64_t>{1234, INT64_MIN}));  // the float32 is not an integer
    EXPECT_EQ(records[0], sampleRecord());
    std::string out = js->stdoutText();
    for (std::string expected : {std::string(R"("topic":"vyr.ping","args":[-32768])"),
                                 std::string(R"("topic":"vyr.ping","args":[{"$int":"9007199254740992"}])"),
                                 R"("topic":"vyr.rec","args":[)" + kRecordJson + "]"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

}  // namespace
}  // namespace vyr::test
