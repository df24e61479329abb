// Caller, callee, publisher and subscriber over a fake transport.

#include <optional>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "peer_record.h"

namespace vyr::test {
namespace {

using wamp::Id;
using wamp::Message;
using wamp::RPC;
using wamp::RpcResult;

// Gives the first argument's encoded bytes as hex, so that tests can compare the exact encoding.
// EXPECT does not stop the function, and ASSERT cannot be used where a value is returned; the
// check of the count keeps a message without arguments from being read at offset 0.
std::string firstArgHex(const Message& m) {
    EXPECT_EQ(m.argsCount, 1u);
    if (m.argsCount != 1)
        return "";
    return toHexBytes(m.argsStart + m.argOffsets[0], m.argSizes[0]);
}

// Starts each test with a client that has already joined. Tests hand it router messages through
// transport.receive, take what it sent from the transport, and look into `log` for what it
// reported.
struct RolesTest : ClientFixture {
    void SetUp() override { joinClient(); }

    // Sends a typed call and returns the CALL that went out.
    template <typename T>
    Message call(const std::string& procedure, std::function<void(const RpcResult<T>&)> onResult) {
        // The RPC dies when this helper returns, before the reply comes. That works because the
        // caller stores a copy, which CallKeepsItsOwnCopyOfTheRpc checks.
        RPC<T> rpc(procedure);
        rpc.onResult = std::move(onResult);
        client->caller.call(rpc);
        return transport.take();
    }

    // The request has to be that of the CALL taken before, since a RESULT is matched by it.
    Message resultWith(Id request, const wamp::PackBuffer& arg) { return withArg(Message::makeResult(request), arg); }
};

// --- Caller -----------------------------------------------------------------------

TEST_F(RolesTest, CallDeliversResultOnceThenForgetsTheRequest) {
    std::vector<int64_t> values;
    Message sent = call<int64_t>("vyr.add", [&](const RpcResult<int64_t>& r) { values.push_back(r.getValue()); });
    EXPECT_EQ(sent.type, wamp::CALL);
    EXPECT_EQ(sent.procedure, "vyr.add");
    EXPECT_NE(sent.request, Id(0));
    EXPECT_EQ(sent.argsCount, 0u);
    EXPECT_TRUE(log.contains("[tc] CALL procedure 'vyr.add'"));

    // The first RESULT uses up the pending entry. The second has the same request id but finds no
    // handler, so 43 is logged as unmatched and `values` keeps its single -42.
    transport.receive(resultWith(sent.request, i64(-42)));
    transport.receive(resultWith(sent.request, i64(43)));
    EXPECT_EQ(values, std::vector<int64_t>{-42});
    EXPECT_TRUE(client->caller.pending.empty());
    EXPECT_TRUE(log.contains("Caller::onResult : handler not found for request id=" +
                             std::to_string(sent.request.value())));
}

TEST_F(RolesTest, CallErrorGivesErrorOutcome) {
    // An ERROR reports its URI, or the text that an ERROR of ours carries in its argument.
    struct Case {
        // Made with request 0, because the real id is known only once the CALL has gone out; the
        // loop fills it in.
        Message error;
        std::string text;
    };
    // Three ways to the reported text: an ERROR with a bare URI gives the URI, a failure gives its
    // argument without the URI, and an invalid argument gives both, joined by " : ".
    for (auto& c : std::vector<Case>{
             {Message::makeError(wamp::CALL, 0, "wamp.error.no_such_procedure"), "wamp.error.no_such_procedure"},
             {Message::makeFailureError(wamp::CALL, 0, "it broke down"), "it broke down"},
             {Message::makeInvalidArgumentError(wamp::CALL, 0, "reading tuple : wrong number of fields."),
              "wamp.error.invalid_argument : reading tuple : wrong number of fields."}}) {
        SCOPED_TRACE(c.text);
        // Stays empty if the callback does not run, which a plain result could not show.
        std::optional<RpcResult<int64_t>> got;
        Message sent = call<int64_t>("vyr.missing", [&](const RpcResult<int64_t>& r) { got = r; });
        c.error.request = sent.request;
        transport.receive(c.error);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->isError);
        EXPECT_EQ(got->error, c.text);
        EXPECT_EQ(got->value, 0);
        // Caught by hand because the text counts too: getValue must throw exactly what `error`
        // holds, so a caller that skips the isError check still learns the reason.
        try {
            got->getValue();
            ADD_FAILURE() << "getValue did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.text);
        }
        EXPECT_TRUE(client->caller.pending.empty());
    }
}

TEST_F(RolesTest, CallReadsRecordResult) {
    std::optional<PeerRecord> got;
    Message sent = call<PeerRecord>("vyr.peerinfo.1", [&](const RpcResult<PeerRecord>& r) { got = r.getValue(); });
    wamp::PackBuffer record;
    pack(record, sampleRecord());
    // 0x97 is the msgpack header of an array of seven, 0x90 + 7: the record travels as one array
    // argument, not as seven arguments.
    EXPECT_EQ(uint8_t(record[0]), 0x97);
    transport.receive(resultWith(sent.request, record));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sampleRecord());
}

TEST_F(RolesTest, ResultThatDoesNotFitItsTypeNeverReachesOnResult) {
    // An integer and five strings: the right types in the right order, but the final bool is
    // missing.
    wamp::PackBuffer six;
    wamp::packArrayHeader(six, 6);
    wamp::packInt32(six, 2);
    for (int i = 0; i < 5; ++i) wamp::packString(six, "x");
    // The count of seven is right here, so the reader gets past the header and fails at the first
    // field.
    wamp::PackBuffer textTag;  // seven fields, the first one a string
    wamp::packArrayHeader(textTag, 7);
    for (int i = 0; i < 6; ++i) wamp::packString(textTag, "2");
    wamp::packBool(textTag, true);
    struct Case {
        const char* name;
        wamp::PackBuffer arg;
        std::string text;
    };
    for (auto& c : std::vector<Case>{
             {"six fields", six, "reading struct : wrong number of fields. 6 fields in message, 7 in struct"},
             {"string", str("peer"), "inconsistent data while parsing array"},
             {"text tag", textTag, "expecting integer value"}}) {
        SCOPED_TRACE(c.name);
        // Without this a line left by the case before could satisfy the check.
        log.clear();
        int calls = 0;
        Message sent = call<PeerRecord>("vyr.peerinfo.2", [&](const RpcResult<PeerRecord>&) { ++calls; });
        transport.receive(resultWith(sent.request, c.arg));
        // A result that cannot be read is not even turned into an error outcome. The caller's code
        // hears nothing, and the log line is the one trace of it.
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(log.contains(c.text)) << log.text();
        // The entry is gone: a repeat of the reply finds no handler.
        EXPECT_TRUE(client->caller.pending.empty());
    }
    // A 64-bit integer call whose result is a string.
    int calls = 0;
    Message sent = call<int64_t>("vyr.n", [&](const RpcResult<int64_t>&) { ++calls; });
    transport.receive(resultWith(sent.request, str("five")));
    EXPECT_EQ(calls, 0);
}

// An empty RESULT does reach onResult, as an error, unlike a result whose argument has the wrong
// type. A caller that expects a value can therefore tell that the procedure gave none.
TEST_F(RolesTest, ResultWithoutArgumentsIsAnErrorOutcome) {
    std::optional<RpcResult<int64_t>> got;
    Message sent = call<int64_t>("vyr.void", [&](const RpcResult<int64_t>& r) { got = r; });
    transport.receive(Message::makeResult(sent.request));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->isError);
    EXPECT_THROW(got->getValue(), std::runtime_error);
}

TEST_F(RolesTest, CallKeepsItsOwnCopyOfTheRpc) {
    std::vector<std::string> calledBy;
    Id request;
    {
        // On the heap and in a block of its own, so that the RPC is gone when the reply arrives. A
        // caller that kept a pointer or reference would read freed memory here.
        auto rpc = std::make_unique<RPC<int64_t>>("vyr.copy");
        rpc->onResult = [&](const RpcResult<int64_t>&) { calledBy.push_back("first"); };
        client->caller.call(*rpc);
        request = transport.take().request;
        // Changed after the call but before the reply: "first" in the end shows that the callback
        // was copied at the time of the call.
        rpc->onResult = [&](const RpcResult<int64_t>&) { calledBy.push_back("changed"); };
    }
    transport.receive(resultWith(request, i64(1)));
    EXPECT_EQ(calledBy, std::vector<std::string>{"first"});
}

// The missing callback is noticed when the result arrives, not when the call is made. The
// exception ends in the log and does not come out of receive, and the pending entry is gone all
// the same.
TEST_F(RolesTest, RpcWithoutOnResultThrowsIntoTheLog) {
    RPC<int64_t> rpc("vyr.unset");
    client->caller.call(rpc);
    transport.receive(resultWith(transport.take().request, i64(1)));
    EXPECT_TRUE(log.contains("RPC onResult callback has not been set"));
    EXPECT_TRUE(client->caller.pending.empty());
}

TEST_F(RolesTest, ReplacedResultHandlerLeavesCallErrorsWithTheCaller) {
    int forwarded = 0;
    // Takes over RESULT alone. An ERROR for a CALL is handled under its own entry, so the second
    // message below still gets to the caller, which logs it because request 5 was not pending.
    client->peer.registerHandler(wamp::RESULT, [&](void*, const Message&) { ++forwarded; }, true);
    transport.receive(resultWith(5, i64(1)));
    EXPECT_EQ(forwarded, 1);
    transport.receive(Message::makeError(wamp::CALL, 5, "wamp.error.canceled"));
    EXPECT_TRUE(log.contains("Caller::onResult : handler not found for request id=5"));
}

// --- Callee -----------------------------------------------------------------------

struct CalleeTest : RolesTest {
    // The id differs by outcome: a successful registration reports the registration id, while a
    // refused one and both answers to an unregistration report the request id. The text is empty
    // on success.
    std::vector<std::pair<uint64_t, std::string>> outcomes;

    std::function<void(Id, std::string)> record() {
        return [this](Id id, std::string error) { outcomes.emplace_back(id.value(), error); };
    }

    // Registers and confirms with `registration`; returns the REGISTER.
    template <typename R, typename... Args>
    Message registered(const std::string& procedure, std::function<R(Args...)> fn, Id registration) {
        // R and Args are named explicitly, so the typed overload is the one called. The REGISTER
        // has to be taken before the answer can be made, because REGISTERED must repeat its
        // request id.
        client->callee.registerProcedure<R, Args...>(procedure, fn, record());
        Message reg = transport.take();
        transport.receive(Message::makeRegistered(reg.request, registration));
        return reg;
    }

    // Delivers an INVOCATION and returns the reply. When nothing was sent it returns a message of
    // type 0, so a test can check for silence with the same call. Messages still waiting in the
    // transport would be taken for the reply, so tests take them first.
    Message invoke(Id request, Id registration, std::vector<wamp::PackBuffer> args = {}) {
        Message inv = Message::makeInvocation(request, registration);
        for (auto& a : args) inv.addEncodedArgument(a.data(), a.size());
        transport.receive(inv);
        return transport.sent.empty() ? Message(0) : transport.take();
    }
};

TEST_F(CalleeTest, RegisteredProcedureYieldsItsPackedResult) {
    Message reg = registered<PeerRecord>("vyr.peerinfo.77", std::function<PeerRecord()>(sampleRecord), 11);
    EXPECT_EQ(reg.type, wamp::REGISTER);
    EXPECT_EQ(reg.procedure, "vyr.peerinfo.77");
    EXPECT_EQ(outcomes, (std::vector<std::pair<uint64_t, std::string>>{{11, ""}}));
    EXPECT_TRUE(log.contains("[tc] REGISTER procedure 'vyr.peerinfo.77'"));
    EXPECT_TRUE(log.contains("[tc] REGISTERED procedure 'vyr.peerinfo.77'  (id=11)"));

    // The YIELD answers the request, 900, and not the registration, 11; different numbers make a
    // mix-up visible.
    Message yield = invoke(900, 11);
    EXPECT_EQ(yield.type, wamp::YIELD);
    EXPECT_EQ(yield.request, Id(900));
    wamp::PackBuffer expected;
    pack(expected, sampleRecord());
    EXPECT_EQ(firstArgHex(yield), toHex(expected));
    EXPECT_TRUE(client->callee.pendingRegistrations.empty());
}

TEST_F(CalleeTest, ProcedureFailuresBecomeErrorReplies) {
    // Divides, and throws for two kinds of input: a zero divisor with a text in URI form, a
    // negative dividend with a plain text. The divisor is checked first.
    registered<int64_t, int64_t, int64_t>(
        "vyr.div", std::function<int64_t(int64_t, int64_t)>([](int64_t a, int64_t b) -> int64_t {
            if (b == 0) throw std::runtime_error("vyr.error.division_by_zero");
            if (a < 0) throw std::runtime_error("negative dividend " + std::to_string(a));
            return a / b;
        }),
        1);
    // An empty function can be registered like another; the failure comes when it is invoked.
    registered<int64_t>("vyr.empty", std::function<int64_t()>(), 2);
    // The wording depends on the standard library, so it is asked for here and not written out.
    std::string badFunction = std::bad_function_call().what();

    // The error URI is always a valid URI; a text that is none travels as the first
    // argument, and a caller of ours reports it as `text` (its beginning here).
    struct Case {
        const char* name;
        Id registration;
        std::vector<wamp::PackBuffer> args;
        int type;
        std::string uri;
        std::string text;
        std::string result;
    };
    // The same request id serves the six cases, since an invocation is finished once it is
    // answered. For example, 7 / 2 gives 3, packed as the single byte 03, while -7 / 2 passes the
    // check for zero and throws "negative dividend -7".
    for (auto& c : std::vector<Case>{
             {"ok", 1, {i64(7), i64(2)}, wamp::YIELD, "", "", "03"},
             {"throws a URI", 1, {i64(7), i64(0)}, wamp::ERROR, "vyr.error.division_by_zero",
              "vyr.error.division_by_zero", ""},
             {"throws a text", 1, {i64(-7), i64(2)}, wamp::ERROR, "wamp.error.runtime_error", "negative dividend -7",
              ""},
             {"too few arguments", 1, {i64(7)}, wamp::ERROR, "wamp.error.invalid_argument",
              "wamp.error.invalid_argument : IncomingMessage::fillArgsNS : wrong number of arguments. 1 in "
              "message, 2 in tuple",
              ""},
             {"wrong type", 1, {i64(7), str("x")}, wamp::ERROR, "wamp.error.invalid_argument",
              "wamp.error.invalid_argument : IncomingMessage::fillArgsNS : error during argument parsing '", ""},
             {"empty function", 2, {}, wamp::ERROR, badFunction, badFunction, ""}}) {
        SCOPED_TRACE(c.name);
        Message reply = invoke(31, c.registration, c.args);
        EXPECT_EQ(reply.type, c.type);
        EXPECT_EQ(reply.request, Id(31));
        if (c.type == wamp::ERROR) {
            EXPECT_EQ(reply.requestType, wamp::INVOCATION);
            EXPECT_EQ(reply.error, c.uri);
            EXPECT_TRUE(wamp::isValidUri(reply.error));
            // Compares just the beginning, because the "wrong type" text ends at the opening quote
            // and what follows is the parser's own message. The other texts are given in full.
            EXPECT_EQ(reply.errorText().substr(0, c.text.size()), c.text);
        } else {
            EXPECT_EQ(firstArgHex(reply), c.result);
        }
    }
}

TEST_F(CalleeTest, RegisterErrorReportsRequestIdAndUri) {
    client->callee.registerProcedure<int64_t>("vyr.taken", std::function<int64_t()>([] { return int64_t(1); }),
                                              record());
    Message reg = transport.take();
    transport.receive(Message::makeError(wamp::REGISTER, reg.request, "wamp.error.procedure_already_exists"));
    // There is no registration id yet, so the callback gets the request id. The pending entry goes
    // with the refusal and nothing enters `registrations`.
    EXPECT_EQ(outcomes,
              (std::vector<std::pair<uint64_t, std::string>>{{reg.request.value(), "wamp.error.procedure_already_exists"}}));
    EXPECT_TRUE(log.contains("[tc] REGISTER ERROR 'wamp.error.procedure_already_exists'"));
    EXPECT_TRUE(client->callee.pendingRegistrations.empty());
    EXPECT_TRUE(client->callee.registrations.empty());
}

TEST_F(CalleeTest, UnexpectedRepliesLeaveTheTablesAlone) {
    int firstCalls = 0, secondCalls = 0;
    // Confirmed once as 5. The answer has used up the pending entry, so the repeat below, with id
    // 6, has nothing to attach a procedure to.
    Message first = registered<int64_t>(
        "vyr.one", std::function<int64_t()>([&] { return int64_t(++firstCalls); }), 5);
    // A repeated REGISTERED for the same request, under another registration id.
    transport.receive(Message::makeRegistered(first.request, 6));
    // A REGISTERED and an error nobody asked for.
    transport.receive(Message::makeRegistered(123456, 7));
    transport.receive(Message::makeError(wamp::REGISTER, 123457, "wamp.error.x"));
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(client->callee.registrations.size(), 1u);
    // An unknown request has no procedure name, so the line shows an empty one.
    EXPECT_TRUE(log.contains("[tc] REGISTERED procedure ''  (id=7)"));
    // INVOCATIONs for ids that are not registered: refused, no reply, next one works.
    for (uint64_t reg : {6, 7, 0, 99}) {
        log.clear();
        // Type 0 means that nothing was sent. Ids 6 and 7 came in stray confirmations and must not
        // have become callable; 0 and 99 were not mentioned before.
        EXPECT_EQ(invoke(40, reg).type, 0) << reg;
        EXPECT_TRUE(log.contains("invocation of unknown method"));
    }
    EXPECT_EQ(invoke(41, 5).type, wamp::YIELD);
    EXPECT_EQ(firstCalls, 1);

    // A second procedure confirmed under the same registration id replaces the first.
    registered<int64_t>("vyr.two", std::function<int64_t()>([&] { return int64_t(++secondCalls); }), 5);
    // The second counter moves and the first stays at 1, so the entry for id 5 was replaced and
    // not kept beside the new one.
    EXPECT_EQ(invoke(42, 5).type, wamp::YIELD);
    EXPECT_EQ(secondCalls, 1);
    EXPECT_EQ(firstCalls, 1);

    // UNREGISTERED and its error: logged, nothing changes.
    transport.receive(Message::makeUnregistered(8));
    transport.receive(Message::makeError(wamp::UNREGISTER, 8, "wamp.error.no_such_registration"));
    EXPECT_TRUE(log.contains("[tc] UNREGISTERED procedure"));
    EXPECT_TRUE(log.contains("[tc] UNREGISTER ERROR 'wamp.error.no_such_registration'"));
    // Neither message belongs to an unregistration of ours, so the procedure under id 5 has to
    // stay.
    EXPECT_EQ(client->callee.registrations.size(), 1u);
}

TEST_F(CalleeTest, UnregisteredProcedureAnswersUntilTheRouterConfirms) {
    int runs = 0;
    registered<int64_t>("vyr.one", std::function<int64_t()>([&] { return int64_t(++runs); }), 5);
    registered<int64_t>("vyr.two", std::function<int64_t()>([&] { return int64_t(++runs); }), 6);
    // Drops the outcomes of the two registrations, so that the list below holds unregistrations
    // only.
    outcomes.clear();

    // Confirmed: the procedure answers until UNREGISTERED comes, and not after it.
    client->callee.unregisterProcedure(5, record());
    Message unregister = transport.take();
    EXPECT_EQ(unregister.type, wamp::UNREGISTER);
    EXPECT_EQ(unregister.registration, Id(5));
    // The router may have sent an INVOCATION before it handled the UNREGISTER. Had the procedure
    // been removed when the request went out, that caller would get no answer.
    EXPECT_EQ(invoke(40, 5).type, wamp::YIELD);
    transport.receive(Message::makeUnregistered(unregister.request));
    EXPECT_EQ(outcomes, (std::vector<std::pair<uint64_t, std::string>>{{unregister.request.value(), ""}}));
    log.clear();
    EXPECT_EQ(invoke(41, 5).type, 0);
    EXPECT_TRUE(log.contains("invocation of unknown method"));

    // Refused: the router has no such registration, so neither do we; a repeated reply finds nothing.
    client->callee.unregisterProcedure(6, record());
    unregister = transport.take();
    // A refusal removes the registration as well, but the callback is told the error. The
    // UNREGISTERED that follows has the same request id and must not call it again, which the
    // count of two outcomes checks.
    transport.receive(Message::makeError(wamp::UNREGISTER, unregister.request, "wamp.error.no_such_registration"));
    transport.receive(Message::makeUnregistered(unregister.request));
    EXPECT_EQ(outcomes.back(), std::make_pair(unregister.request.value(), std::string("wamp.error.no_such_registration")));
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(client->callee.registrations.empty());
    EXPECT_TRUE(client->callee.pendingUnregistrations.empty());
    // Just request 40 ran a procedure; 41 came after the confirmation.
    EXPECT_EQ(runs, 1);
}

TEST_F(CalleeTest, GenericProcedureRepliesNowOrLater) {
    std::vector<std::string> seen;
    client->callee.registerGenericProcedure(
        "vyr.fwd",
        [&](const Message& inv) {
            seen.push_back(std::to_string(inv.request.value()));
            // An ABORT as return value is a signal to the callee that the reply comes later. It is
            // not sent: request 51 below gives no message, only a log line.
            if (inv.argsCount == 0)
                return Message::makeAbort("later");
            if (inv.argsCount == 2)
                throw std::runtime_error("vyr.error.two");
            if (inv.argsCount == 3)
                throw std::runtime_error("three are too many");
            // A generic procedure sees the whole message and builds its own reply, so the
            // arguments pass through without being decoded to a C++ type.
            Message y = Message::makeYield(inv.request);
            y.copyArgs(inv);
            return y;
        },
        record());
    // Confirmed by hand, since the `registered` helper handles typed procedures only.
    transport.receive(Message::makeRegistered(transport.take().request, 3));
    client->callee.registerGenericProcedure("vyr.none", nullptr, record());
    transport.receive(Message::makeRegistered(transport.take().request, 4));

    Message now = invoke(50, 3, {str("payload")});
    EXPECT_EQ(now.type, wamp::YIELD);
    EXPECT_EQ(firstArgHex(now), toHex(str("payload")));
    EXPECT_EQ(invoke(51, 3).type, 0);
    EXPECT_TRUE(log.contains("[tc] delayed INVOKE response"));
    // Exceptions are treated as in typed procedures: two arguments throw a URI, which becomes the
    // error, and three throw a text with blanks, which becomes the argument of
    // wamp.error.runtime_error.
    Message thrown = invoke(52, 3, {i64(1), i64(2)});
    EXPECT_EQ(thrown.type, wamp::ERROR);
    EXPECT_EQ(thrown.error, "vyr.error.two");
    Message text = invoke(54, 3, {i64(1), i64(2), i64(3)});
    EXPECT_EQ(text.type, wamp::ERROR);
    EXPECT_EQ(text.requestType, wamp::INVOCATION);
    EXPECT_EQ(text.request, Id(54));
    EXPECT_EQ(text.error, "wamp.error.runtime_error");
    EXPECT_EQ(firstArgHex(text), toHex(str("three are too many")));
    Message empty = invoke(53, 4);
    EXPECT_EQ(empty.error, std::bad_function_call().what());
    // Request 53 is absent because it went to registration 4, the one without a function.
    EXPECT_EQ(seen, (std::vector<std::string>{"50", "51", "52", "54"}));
}

// The name is refused after the pending entry has been stored. So the call throws and no REGISTER
// goes out, yet one entry remains, and code that counts pending registrations has to expect it.
TEST_F(CalleeTest, ReservedProcedureThrowsAfterStoringPending) {
    EXPECT_THROW(client->callee.registerProcedure<int64_t>("wamp.mine", std::function<int64_t()>(), record()),
                 std::runtime_error);
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_EQ(client->callee.pendingRegistrations.size(), 1u);
}

// --- Publisher --------------------------------------------------------------------

TEST_F(RolesTest, PublishSendsOneTypedArgument) {
    // The type to publish is a template argument, fixed when compiling, so each case brings its
    // call as a function and not a value.
    struct Case {
        const char* name;
        std::function<void()> publish;
        std::string arg;
    };
    // The bytes are compared, not just the values. 5 fits in one byte; -128 goes out as an int16,
    // d1 ff 80, although an int8 could hold it; 300 is 0x012c and needs a uint16; 2^53 needs the
    // full uint64. Text and records are packed from their deduced type.
    for (auto& c : std::vector<Case>{
             {"int64 5", [&] { client->publisher.publish<int64_t>("vyr.ping", 5); }, "05"},
             {"int64 -128", [&] { client->publisher.publish<int64_t>("vyr.ping", -128); }, "d1 ff 80"},
             {"id 300", [&] { client->publisher.publish<Id>("vyr.leave", Id(300)); }, "cd 01 2c"},
             {"text literal", [&] { client->publisher.publish("vyr.t", "ab"); }, "a2 61 62"},
             {"id 2^53", [&] { client->publisher.publish<Id>("vyr.leave", Id(Id::kMax)); },
              "cf 00 20 00 00 00 00 00 00"},
             {"record", [&] { client->publisher.publish("vyr.rec", sampleRecord()); },
              [] {
                  wamp::PackBuffer pb;
                  pack(pb, sampleRecord());
                  return toHex(pb);
              }()}}) {
        SCOPED_TRACE(c.name);
        c.publish();
        Message m = transport.take();
        EXPECT_EQ(m.type, wamp::PUBLISH);
        EXPECT_NE(m.request, Id(0));
        // No options are sent, so the router is not asked to acknowledge the publication.
        EXPECT_TRUE(m.inAttributes.entries.empty());
        EXPECT_EQ(firstArgHex(m), c.arg);
    }
    // The PUBLISH on the wire: [16, id, {}, "vyr.ping", [5]]; ids differ between publications.
    client->publisher.publish<int64_t>("vyr.ping", 5);
    client->publisher.publish<int64_t>("vyr.ping", 5);
    // Copied before the messages are taken, because taking removes them from the transport.
    Bytes a = transport.sent[0];
    EXPECT_NE(transport.take().request, transport.take().request);
    // The last twelve bytes leave out the request id, which changes between publications. They are
    // 80 for the empty options, a8 and eight bytes for the topic, 91 for a list of one argument,
    // and 05.
    EXPECT_EQ(toHex(Bytes(a.end() - 12, a.end())), "80 a8 76 79 72 2e 70 69 6e 67 91 05");
    EXPECT_TRUE(log.contains("[tc] PUBLISH to 'vyr.ping'"));
}

TEST_F(RolesTest, PublishRefusesReservedTopicAndAcknowledgements) {
    EXPECT_THROW(client->publisher.publish<int64_t>("wamp.x", 1), std::runtime_error);
    EXPECT_TRUE(transport.sent.empty());
    // The PUBLISHED is packed by hand as three fields: the type, request 1 and publication 2.
    wamp::PackBuffer published;
    wamp::packArrayHeader(published, 3);
    wamp::packInt32(published, wamp::PUBLISHED);
    wamp::packUInt64(published, 1);
    wamp::packUInt64(published, 2);
    transport.receive(packed(published));
    transport.receive(Message::makeError(wamp::PUBLISH, 1, "wamp.error.not_authorized"));
    // The client's publications ask for no acknowledgement, so both answers are only logged;
    // neither may throw or cause a reply.
    EXPECT_TRUE(log.contains("Publisher::onPublished no implemented"));
    EXPECT_TRUE(log.contains("Publisher::onPublishError no implemented"));
    EXPECT_TRUE(transport.sent.empty());
}

// --- Subscriber -------------------------------------------------------------------

struct SubscriberTest : RolesTest {
    // Handlers and result callbacks write to the same list, so tests can check the order between
    // the two kinds as well as within each.
    std::vector<std::string> calls;

    std::function<void(const Message&)> onEvent(const std::string& tag) {
        return [this, tag](const Message&) { calls.push_back(tag + ":event"); };
    }
    std::function<void(bool, std::string)> onResult(const std::string& tag) {
        // Gives "h1:ok" on success and, for example, "h1:fail wamp.error.not_authorized" on
        // failure.
        return [this, tag](bool ok, std::string error) { calls.push_back(tag + (ok ? ":ok" : ":fail " + error)); };
    }
    void event(Id subscription, std::vector<wamp::PackBuffer> args = {}) {
        // The publication id is random because these tests find the handler by subscription alone.
        Message e = Message::makeEvent(subscription, Id::Random());
        for (auto& a : args) e.addEncodedArgument(a.data(), a.size());
        transport.receive(e);
    }
};

TEST_F(SubscriberTest, OneSubscribePerTopicAndHandlersInOrder) {
    // The value returned is the handler's id, which unsubscribe takes later. The SUBSCRIBE that
    // goes out for a new topic carries the same number as its request.
    EXPECT_EQ(client->subscriber.subscribe("a", onEvent("h1"), onResult("h1")), 1u);
    Message first = transport.take();
    EXPECT_EQ(first.type, wamp::SUBSCRIBE);
    EXPECT_EQ(first.request, Id(1));
    EXPECT_EQ(first.topic, "a");
    EXPECT_EQ(client->subscriber.subscribe("b", onEvent("b"), nullptr), 2u);
    EXPECT_EQ(transport.take().request, Id(2));
    // Topic "a" still waits for its answer, so the new handler joins that request: it gets id 3
    // but nothing is sent.
    EXPECT_EQ(client->subscriber.subscribe("a", onEvent("h3"), onResult("h3")), 3u);
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_TRUE(calls.empty());

    transport.receive(Message::makeSubscribed(1, 500));
    // One SUBSCRIBED answers both handlers of "a", in the order in which they subscribed. The
    // handler of "b" is still waiting.
    EXPECT_EQ(calls, (std::vector<std::string>{"h1:ok", "h3:ok"}));
    EXPECT_TRUE(log.contains("[tc] SUBSCRIBED to 'a'"));
    calls.clear();
    event(500);
    EXPECT_EQ(calls, (std::vector<std::string>{"h1:event", "h3:event"}));

    // Later subscriber of a subscribed topic: answered at once, gets the next EVENT.
    calls.clear();
    client->subscriber.subscribe("a", onEvent("h4"), onResult("h4"));
    EXPECT_TRUE(transport.sent.empty());
    event(500);
    // The result comes from inside subscribe, so a caller has to be ready for its callback before
    // the call returns.
    EXPECT_EQ(calls, (std::vector<std::string>{"h4:ok", "h1:event", "h3:event", "h4:event"}));
}

TEST_F(SubscriberTest, FailedTopicStaysFailed) {
    // Topics that begin with "wamp." may be subscribed, though publishing to them is refused: the
    // router's own events come under such names.
    client->subscriber.subscribe("wamp.session.on_join", onEvent("x"), onResult("x"));
    EXPECT_EQ(transport.take().topic, "wamp.session.on_join");
    client->subscriber.subscribe("closed", onEvent("h1"), onResult("h1"));
    Id request = transport.take().request;
    client->subscriber.subscribe("closed", onEvent("h2"), onResult("h2"));
    // One refusal reaches both handlers, since they share the request.
    transport.receive(Message::makeError(wamp::SUBSCRIBE, request, "wamp.error.not_authorized"));
    EXPECT_EQ(calls, (std::vector<std::string>{"h1:fail wamp.error.not_authorized", "h2:fail wamp.error.not_authorized"}));
    EXPECT_TRUE(log.contains("[tc] SUBSCRIBE ERROR to 'closed'"));
    calls.clear();
    client->subscriber.subscribe("closed", onEvent("h3"), onResult("h3"));
    // The stored error answers a later subscriber at once and the router is not asked again. As
    // long as the topic has handlers, a retry needs them to unsubscribe first.
    EXPECT_EQ(calls, (std::vector<std::string>{"h3:fail wamp.error.not_authorized"}));
    EXPECT_TRUE(transport.sent.empty());
    // A SUBSCRIBED arriving afterwards for the same request is refused.
    transport.receive(Message::makeSubscribed(request, 9));
    // The refusal has ended the request, so the late SUBSCRIBED must not bring the topic to life,
    // and the event for id 9 finds nobody.
    EXPECT_TRUE(log.contains("subscribing non existing topic"));
    calls.clear();
    event(9);
    EXPECT_TRUE(calls.empty());
}

TEST_F(SubscriberTest, RepliesAndEventsNobodyAskedFor) {
    // An empty topic is subscribed on purpose: a lookup that gives "" for an unknown request would
    // hit this record, and the checks below would notice.
    client->subscriber.subscribe("", onEvent("empty"), nullptr);
    transport.receive(Message::makeSubscribed(1, 70));
    for (auto& m : {Message::makeSubscribed(99, 71), Message::makeError(wamp::SUBSCRIBE, 98, "wamp.error.x")}) {
        log.clear();
        transport.receive(m);
        EXPECT_TRUE(log.contains("subscribing non existing topic"));
    }
    // Still the one subscription, 70; the stray id 71 has not been added.
    EXPECT_EQ(client->subscriber.subscriptions.size(), 1u);
    log.clear();
    event(71);
    EXPECT_TRUE(log.contains("Subscriber::onEvent : topic not found for id 71"));
    // UNSUBSCRIBED and its error for a request never made: the topic "" keeps its record.
    transport.receive(Message::makeUnsubscribed(3));
    transport.receive(Message::makeError(wamp::UNSUBSCRIBE, 3, "wamp.error.no_such_subscription"));
    EXPECT_TRUE(log.contains("[tc] UNSUBSCRIBED from ''"));
    // The strangers' UNSUBSCRIBED and its error were logged under the empty topic name, but the
    // handler is still there.
    event(70);
    EXPECT_EQ(calls, std::vector<std::string>{"empty:event"});
}

TEST_F(SubscriberTest, FailingHandlerDoesNotStopTheNext) {
    // Three ways to fail before the last handler: a standard exception, a thrown int that a catch
    // of std::exception would miss, and an empty function. The handlers share one event, so a
    // failure that got out would cost the later ones their delivery.
    client->subscriber.subscribe("t", [](const Message&) { throw std::runtime_error("bad frame"); }, nullptr);
    client->subscriber.subscribe("t", [](const Message&) { throw 5; }, nullptr);
    client->subscriber.subscribe("t", std::function<void(const Message&)>(), nullptr);
    client->subscriber.subscribe("t", onEvent("last"), nullptr);
    transport.receive(Message::makeSubscribed(1, 3));
    event(3);
    EXPECT_EQ(calls, std::vector<std::string>{"last:event"});
    EXPECT_TRUE(log.contains("Topic 't', error during subscribe evaluation : 'bad frame'"));
    EXPECT_TRUE(log.contains("No data found for topic 't'"));
}

TEST_F(SubscriberTest, TypedSubscriptionReadsOneArgument) {
    std::vector<int64_t> got;
    // The typed form wraps the function in one that unpacks exactly one argument, and it uses the
    // same handler ids as the untyped form.
    EXPECT_EQ(client->subscriber.subscribe<int64_t>(
                  "vyr.ping", std::function<void(int64_t)>([&](int64_t v) { got.push_back(v); }), nullptr),
              1u);
    std::vector<PeerRecord> records;
    client->subscriber.subscribe<PeerRecord>(
        "vyr.rec", std::function<void(PeerRecord)>([&](PeerRecord r) { records.push_back(r); }), nullptr);
    transport.receive(Message::makeSubscribed(1, 10));
    transport.receive(Message::makeSubscribed(2, 11));
    wamp::PackBuffer rec;
    pack(rec, sampleRecord());

    // Good and bad events alternate, so that a bad one is seen to harm only itself: 1234 arrives,
    // then two arguments, none and a string are refused, and INT64_MIN still gets through. On the
    // record topic a bare integer is refused in the same way.
    event(10, {i64(1234)});
    event(10, {i64(1), i64(2)});
    event(10, {});
    event(10, {str("1")});
    event(10, {i64(INT64_MIN)});
    event(11, {rec});
    event(11, {i64(5)});
    EXPECT_EQ(got, (std::vector<int64_t>{1234, INT64_MIN}));
    EXPECT_EQ(records, std::vector<PeerRecord>{sampleRecord()});
    EXPECT_TRUE(log.contains("wrong number of arguments. 2 in message, 1 in tuple"));
    EXPECT_TRUE(log.contains("wrong number of arguments. 0 in message, 1 in tuple"));
}

TEST_F(SubscriberTest, SubscribeFromCallbacksAndHandlers) {
    // A result callback that subscribes the same topic, and an event handler that does too.
    client->subscriber.subscribe("t", onEvent("h1"), [&](bool, std::string) {
        calls.push_back("h1:ok");
        // The topic counts as subscribed by the time h1 is told, so h2 gets its result at once,
        // inside the callback of h1, and nothing is sent.
        client->subscriber.subscribe("t", onEvent("h2"), onResult("h2"));
    });
    client->subscriber.subscribe("t", [&](const Message&) {
        calls.push_back("h3:event");
        client->subscriber.subscribe("t", onEvent("h4"), nullptr);
    }, nullptr);
    transport.receive(Message::makeSubscribed(1, 4));
    EXPECT_EQ(calls, (std::vector<std::string>{"h1:ok", "h2:ok"}));
    calls.clear();
    event(4);
    // The order is that of subscribing: h2 came from the result callback, after h3. The handler h4
    // was added while this event was being delivered and does not see it; a later event would be
    // its first.
    EXPECT_EQ(calls, (std::vector<std::string>{"h1:event", "h3:event", "h2:event"}));
}

struct UnsubscribeTest : SubscriberTest {
    // Subscribes `topic` with a handler tagged `tag`; confirms with `subscription` when given.
    uint64_t subscribed(const std::string& topic, const std::string& tag, Id subscription = Id()) {
        // Whether a SUBSCRIBE went out is read from the growth of the sent list: a second handler
        // for a known topic sends none, and then there is nothing to confirm. Without a
        // subscription id the SUBSCRIBE is left in the transport for the test to take.
        const size_t before = transport.sent.size();
        uint64_t id = client->subscriber.subscribe(topic, onEvent(tag), onResult(tag));
        if (transport.sent.size() > before && subscription != Id())
            transport.receive(Message::makeSubscribed(transport.take().request, subscription));
        return id;
    }
};

TEST_F(UnsubscribeTest, LastHandlerOfASubscribedTopicSendsUnsubscribe) {
    const uint64_t h1 = subscribed("a", "h1", 500);
    const uint64_t h2 = subscribed("a", "h2");
    calls.clear();

    // One handler goes: nothing is sent, the other still gets events.
    client->subscriber.unsubscribe(h1);
    // A handler id that was already removed and one that was not given out are both ignored, so
    // unsubscribing twice does no harm to the other handler.
    client->subscriber.unsubscribe(h1);
    client->subscriber.unsubscribe(999);
    EXPECT_TRUE(transport.sent.empty());
    event(500);
    EXPECT_EQ(calls, std::vector<std::string>{"h2:event"});

    // The last one: UNSUBSCRIBE under a new counted id, and the topic is forgotten at once.
    client->subscriber.unsubscribe(h2);
    Message unsubscribe = transport.take();
    EXPECT_EQ(unsubscribe.type, wamp::UNSUBSCRIBE);
    EXPECT_EQ(unsubscribe.subscription, Id(500));
    // Handlers and requests are numbered from one count: h1 and h2 took 1 and 2, so the
    // UNSUBSCRIBE gets 3.
    EXPECT_EQ(unsubscribe.request, Id(3));
    EXPECT_TRUE(client->subscriber.topics.empty());
    EXPECT_TRUE(client->subscriber.subscriptions.empty());
    EXPECT_TRUE(client->subscriber.handlers.empty());
    calls.clear();
    log.clear();
    // An event that was already on its way when the UNSUBSCRIBE went out finds no topic and is
    // only logged.
    event(500);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.contains("Subscriber::onEvent : topic not found for id 500"));

    // A new subscriber meanwhile gets a SUBSCRIBE of its own, and its own subscription.
    subscribed("a", "h3", 501);
    EXPECT_EQ(calls, std::vector<std::string>{"h3:ok"});
    // The answer to the old request arrives when the topic is in use again. It must be matched by
    // its request and not by the topic name, or it would remove the new subscription 501.
    transport.receive(Message::makeUnsubscribed(unsubscribe.request));
    EXPECT_TRUE(log.contains("[tc] UNSUBSCRIBED from 'a'"));
    EXPECT_TRUE(client->subscriber.pendingUnsubscriptions.empty());
    calls.clear();
    event(501);
    EXPECT_EQ(calls, std::vector<std::string>{"h3:event"});
}

TEST_F(UnsubscribeTest, TopicsWithoutTheirAnswerOrRefused) {
    // Requested: nothing is sent now; the SUBSCRIBED is followed by an UNSUBSCRIBE and
    // reaches no callback.
    const uint64_t h1 = subscribed("a", "h1");
    Message subscribe = transport.take();
    client->subscriber.unsubscribe(h1);
    EXPECT_TRUE(transport.sent.empty());
    // An UNSUBSCRIBE needs the subscription id, and that is first known here. The client therefore
    // holds it back until the SUBSCRIBED arrives with 7.
    transport.receive(Message::makeSubscribed(subscribe.request, 7));
    Message unsubscribe = transport.take();
    EXPECT_EQ(unsubscribe.type, wamp::UNSUBSCRIBE);
    EXPECT_EQ(unsubscribe.subscription, Id(7));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(client->subscriber.topics.empty());

    // A subscriber that comes back before the answer keeps the subscription.
    const uint64_t h2 = subscribed("b", "h2");
    subscribe = transport.take();
    client->subscriber.unsubscribe(h2);
    subscribed("b", "h3");
    EXPECT_TRUE(transport.sent.empty());
    transport.receive(Message::makeSubscribed(subscribe.request, 8));
    // The SUBSCRIBE already under way serves h3, so the topic is neither requested a second time
    // nor given up. The callback of h2 stays silent because it left before the answer.
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_EQ(calls, std::vector<std::string>{"h3:ok"});

    // Refused: the record goes with its last handler, so that the topic can be tried again;
    // refused while nobody waited, it goes at once.
    const uint64_t h4 = subscribed("c", "h4");
    transport.receive(Message::makeError(wamp::SUBSCRIBE, transport.take().request, "wamp.error.not_authorized"));
    client->subscriber.unsubscribe(h4);
    // A refused topic is remembered while it has handlers. The last one takes the record with it,
    // so h5 below causes a new SUBSCRIBE and not the stored error.
    EXPECT_EQ(client->subscriber.topics.count("c"), 0u);
    const uint64_t h5 = subscribed("c", "h5");
    subscribe = transport.take();
    EXPECT_EQ(subscribe.topic, "c");
    client->subscriber.unsubscribe(h5);
    // Nobody is left to hear of the refusal, and keeping the record would block later tries for
    // the topic.
    transport.receive(Message::makeError(wamp::SUBSCRIBE, subscribe.request, "wamp.error.not_authorized"));
    EXPECT_EQ(client->subscriber.topics.count("c"), 0u);
    EXPECT_TRUE(transport.sent.empty());

    // An UNSUBSCRIBE that the router refuses is forgotten too.
    transport.receive(Message::makeError(wamp::UNSUBSCRIBE, unsubscribe.request, "wamp.error.no_such_subscription"));
    EXPECT_TRUE(log.contains("[tc] UNSUBSCRIBE ERROR 'wamp.error.no_such_subscription'"));
    EXPECT_TRUE(client->subscriber.pendingUnsubscriptions.empty());
    // Just "b" is left, held by h3.
    EXPECT_EQ(client->subscriber.topics.size(), 1u);
}

TEST_F(UnsubscribeTest, HandlersThatUnsubscribeWhileCalled) {
    // Result callbacks and event handlers that take themselves and others away.
    uint64_t self = 0, other = 0, last = 0;
    // The callbacks read `self`, `other` and `last` by reference. The ids are assigned when
    // subscribe returns, and the callbacks run later, when the SUBSCRIBED or an event is received.
    self = client->subscriber.subscribe("t", [&](const Message&) {
        calls.push_back("self:event");
        client->subscriber.unsubscribe(self);
    }, [&](bool, std::string) {
        calls.push_back("self:ok");
        // Removes a handler whose own result is still due in the same round. Its callback must
        // then be skipped, so "other:ok" does not appear.
        client->subscriber.unsubscribe(other);
    });
    other = client->subscriber.subscribe("t", onEvent("other"), onResult("other"));
    last = client->subscriber.subscribe("t", [&](const Message&) {
        calls.push_back("last:event");
        client->subscriber.unsubscribe(last);
    }, nullptr);
    transport.receive(Message::makeSubscribed(transport.take().request, 9));
    EXPECT_EQ(calls, std::vector<std::string>{"self:ok"});
    calls.clear();
    event(9);
    // The first handler removes itself during delivery and the next one still gets the event. The
    // loop over the handlers has to stand changes to the table it serves.
    EXPECT_EQ(calls, (std::vector<std::string>{"self:event", "last:event"}));
    // The last handler leaves from within its own event, so the UNSUBSCRIBE is sent in the middle
    // of the delivery.
    EXPECT_EQ(transport.take().type, wamp::UNSUBSCRIBE);
    EXPECT_TRUE(client->subscriber.handlers.empty());
    calls.clear();
    event(9);
    EXPECT_TRUE(calls.empty());
}

// --- Log lines ----------------------------------------------------------------------

// A router that repeats a message that the client cannot use puts a few lines of each
// kind a second into the client's log, not one per message.
TEST_F(RolesTest, RepeatedUnusableMessagesLogAFewLines) {
    client->subscriber.subscribe("t", [](const Message&) { throw std::runtime_error("bad frame"); }, nullptr);
    // Subscription 3 is the one that the EVENT case below uses to reach the throwing handler.
    transport.receive(Message::makeSubscribed(1, 3));
    struct Case {
        const char* name;
        Message message;
        const char* line;
    };
    // One message for each kind of line. Each has to be harmless when repeated, because the same
    // client goes through the cases one after another.
    const Case cases[] = {
        {"RESULT that nobody waits for", Message::makeResult(12345), "handler not found for request id=12345"},
        {"EVENT of no subscription", Message::makeEvent(99, 1), "topic not found for id 99"},
        {"EVENT that its handler refuses", Message::makeEvent(3, 1),
         "Topic 't', error during subscribe evaluation : 'bad frame'"},
        {"REGISTER ERROR", Message::makeError(wamp::REGISTER, 7, "wamp.error.x"), "REGISTER ERROR 'wamp.error.x'"},
        {"UNSUBSCRIBE ERROR", Message::makeError(wamp::UNSUBSCRIBE, 7, "wamp.error.y"),
         "UNSUBSCRIBE ERROR 'wamp.error.y'"},
        {"WELCOME once joined", Message::makeWelcome(5), "received WELCOME from server, but state is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The hundred messages arrive without a pause, so nearly all fall into the same window of
        // the limiter.
        for (int i = 0; i < 100; ++i) transport.receive(c.message);
        const std::string text = log.text();
        size_t lines = 0;
        // Counts how often the text occurs in the log; the search goes on one character after the
        // last hit.
        for (size_t at = text.find(c.line); at != std::string::npos; at = text.find(c.line, at + 1)) ++lines;
        // The lower bound matters as well: if the kinds shared one allowance, an earlier case
        // could use it up and a later one would log nothing.
        EXPECT_GE(lines, 1u) << text;
        // A few a second: the run may cross into a second window.
        EXPECT_LE(lines, 2 * transport::LogLimiter::linesPerWindow + 1) << text;
    }
}

}  // namespace
}  // namespace vyr::test
