// Client session over a fake transport: join, WELCOME, ABORT, CHALLENGE, GOODBYE.

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "wamp/wampcra.h"

namespace vyr::test {
namespace {

using wamp::ClientSession;
using wamp::Message;

using SessionTest = ClientFixture;

// Follows the normal path: join() sends one HELLO and moves to hello_sent, then WELCOME stores the
// session id, calls the callback and moves to joined. The fake transport delivers within
// receive(), so results can be checked on the next line without pumping.
TEST_F(SessionTest, JoinSendsHelloAndWelcomeJoins) {
    wamp::Id joinedWith;
    client->session.join("gw", "u", {"wampcra"}, [&](wamp::Id id) { joinedWith = id; }, nullptr);
    EXPECT_EQ(client->session.state, ClientSession::hello_sent);
    ASSERT_EQ(transport.sent.size(), 1u);
    // HELLO as the router sees it: realm, authid, authmethods, the four roles.
    EXPECT_EQ(transport.sent.front(), packed([] {
                  wamp::Buffer b = Message::makeHello("gw", "u", {"wampcra"}).serialize();
                  return wamp::PackBuffer(b.data, b.data + b.size);
              }()));
    EXPECT_EQ(transport.sent.front().size(), 82u);
    EXPECT_TRUE(log.contains("[tc] : send HELLO to realm 'gw'"));

    transport.receive(Message::makeWelcome(4242));
    EXPECT_EQ(client->session.state, ClientSession::joined);
    EXPECT_EQ(client->session.sessionId, wamp::Id(4242));
    EXPECT_EQ(joinedWith, wamp::Id(4242));
    EXPECT_TRUE(log.contains("[tc] : received WELCOME from server"));
}

// WELCOME counts only in hello_sent. In the other states tried here it must change neither the
// state nor the session id, and must not call onJoined.
TEST_F(SessionTest, WelcomeOutsideHelloSentIsRefused) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        int state;
        uint64_t session;
    };
    // The numbers are the state and id expected after the stray WELCOME: 0 before any join, 2 when
    // joined, 5 when aborted. An abort keeps the id, so the last case still expects 77.
    std::vector<Case> cases = {
        {"before join", [] {}, 0, 0},
        {"second welcome", [&] { joinClient(); }, 2, 77},
        {"after abort",
         [&] {
             joinClient();
             transport.receive(Message::makeAbort("wamp.error.x"));
         },
         5, 77},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old client is destroyed before its successor is built, because both attach to the
        // same transport. Assignment alone would construct the new one while the old one still
        // exists. The setUp lambdas read the client member when called, so they act on the new
        // object.
        client.reset();
        transport.sent.clear();
        client = std::make_unique<wamp::Client>("tc", &transport);
        c.setUp();
        // Cleared after setUp, so that the log lines found below can only come from the WELCOME
        // with id 99. The counter is installed after setUp for the same reason: a legitimate join
        // there must not be counted.
        log.clear();
        int joinedCalls = 0;
        client->session.onJoined = [&](wamp::Id) { ++joinedCalls; };
        transport.receive(Message::makeWelcome(99));
        EXPECT_EQ(client->session.state, c.state);
        EXPECT_EQ(client->session.sessionId.value(), c.session);
        EXPECT_EQ(joinedCalls, 0);
        EXPECT_TRUE(log.contains("[tc] : received WELCOME from server, but state is " + std::to_string(c.state)));
        EXPECT_TRUE(log.contains("onWelcome: wrong state"));
    }
}

// An ABORT is accepted before any join and again once joined. After it a WELCOME is refused until
// join() is called anew.
TEST_F(SessionTest, AbortInAnyStateCallsOnErrorAndBlocksLaterWelcome) {
    // Before join, with no callbacks: only the state and the log line.
    transport.receive(Message::makeAbort("wamp.error.no_such_realm"));
    EXPECT_EQ(client->session.state, ClientSession::aborted);
    EXPECT_TRUE(log.contains("[tc] : received ABORT from server with reason 'wamp.error.no_such_realm'"));

    std::vector<std::string> reasons;
    // Joining from the aborted state has to work: it leads back to hello_sent, or the WELCOME with
    // id 5 would be refused. Only the second ABORT reaches this callback, hence a single reason.
    client->session.join("r", "", {}, nullptr, [&](std::string r) { reasons.push_back(r); });
    transport.receive(Message::makeWelcome(5));
    transport.receive(Message::makeAbort("wamp.close.killed"));
    EXPECT_EQ(client->session.state, ClientSession::aborted);
    EXPECT_EQ(reasons, std::vector<std::string>{"wamp.close.killed"});
    transport.receive(Message::makeWelcome(6));
    // Id 5 outlives the ABORT, and the late WELCOME with id 6 does not replace it.
    EXPECT_EQ(client->session.sessionId, wamp::Id(5));
}

// A joined client may call join() again without a GOODBYE. The state drops back to hello_sent, and
// the next WELCOME goes to the new callback and overwrites the old session id.
TEST_F(SessionTest, JoinAgainReplacesCallbacksAndTakesNewSession) {
    joinClient();
    std::vector<uint64_t> seen;
    client->session.join("r2", "", {}, [&](wamp::Id id) { seen.push_back(id.value()); }, nullptr);
    EXPECT_EQ(client->session.state, ClientSession::hello_sent);
    EXPECT_EQ(transport.take().realm, "r2");
    transport.receive(Message::makeWelcome(1234));
    EXPECT_EQ(seen, std::vector<uint64_t>{1234});
    EXPECT_EQ(client->session.sessionId, wamp::Id(1234));
}

// Sends one CHALLENGE per case to a client in hello_sent and expects either one AUTHENTICATE with
// the given signature or no message at all plus the listed log lines.
TEST_F(SessionTest, ChallengeAnswersOrRefuses) {
    // A packed integer where the challenge text belongs; parsing it as a string fails, and the
    // client must refuse instead of signing something else.
    wamp::PackBuffer notString = i64(7);
    struct Case {
        const char* name;
        std::string secret;
        Bytes challenge;
        std::string signature;  // empty: refused, nothing sent
        std::vector<std::string> logged;
    };
    // For ticket the signature is the secret itself, for wampcra it is computed from the challenge
    // text and the secret. The salt case expects the signature of "c" under the plain key, so salt
    // and iterations have no effect. Method names match only in exact case: "Ticket" and "WAMPCRA"
    // count as unknown.
    std::vector<Case> cases = {
        {"ticket", "s3cr3t", challenge("ticket", {}), "s3cr3t", {}},
        {"wampcra", "key", challenge("wampcra", {{"challenge", str("{\"nonce\":1}")}}),
         wamp::wampcra_signature("{\"nonce\":1}", "key"), {}},
        {"wampcra salt ignored", "key",
         challenge("wampcra", {{"salt", str("pepper")}, {"challenge", str("c")}, {"iterations", i64(100)}}),
         wamp::wampcra_signature("c", "key"), {}},
        {"wampcra without challenge", "key", challenge("wampcra", {}), wamp::wampcra_signature("", "key"), {}},
        {"wampcra challenge not a string", "key", challenge("wampcra", {{"challenge", notString}}), "",
         {"inconsistent data while parsing string"}},
        {"empty secret ticket", "", challenge("ticket", {}), "",
         {"[tc] : received 'ticket' CHALLENGE from server, but ticket value is not set",
          "unable to respond to CHALLENGE, ticket value is not set"}},
        {"empty secret wampcra", "", challenge("wampcra", {{"challenge", str("c")}}), "",
         {"[tc] : received 'ticket' CHALLENGE from server, but ticket value is not set",
          "unable to respond to CHALLENGE, ticket value is not set"}},
        {"unknown method", "key", challenge("cryptosign", {}), "",
         {"[tc] : received CHALLENGE from server, but method cryptosign is not handled",
          "unable to respond to CHALLENGE, unknow method"}},
        {"ticket in other case", "key", challenge("Ticket", {}), "",
         {"but method Ticket is not handled", "unknow method"}},
        {"wampcra in other case", "key", challenge("WAMPCRA", {{"challenge", str("c")}}), "",
         {"but method WAMPCRA is not handled", "unknow method"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.reset();
        transport.sent.clear();
        client = std::make_unique<wamp::Client>("tc", &transport);
        // Has to be in place before the CHALLENGE arrives, as the answer is produced while
        // receive() runs.
        client->session.secret = c.secret;
        client->session.join("r", "u", {"wampcra"}, nullptr, nullptr);
        // Takes the HELLO out of the queue, so whatever is in sent afterwards is the reaction to
        // the CHALLENGE.
        transport.take();
        log.clear();
        transport.receive(c.challenge);
        // Neither an answer nor a refusal moves the state. It takes the WELCOME to do that, which
        // is why the one at the end of the loop is still accepted.
        EXPECT_EQ(client->session.state, ClientSession::hello_sent);
        if (c.signature.empty()) {
            EXPECT_TRUE(transport.sent.empty());
        } else {
            Message auth = transport.take();
            EXPECT_EQ(auth.type, wamp::AUTHENTICATE);
            EXPECT_EQ(auth.signature, c.signature);
        }
        for (auto& line : c.logged)
            EXPECT_TRUE(log.contains(line)) << line << "\nlog:\n" << log.text();
        // The session still works after a refusal.
        transport.receive(Message::makeWelcome(3));
        EXPECT_EQ(client->session.state, ClientSession::joined);
    }
}

// The client neither answers a GOODBYE nor changes state on it; it only logs. The joined state has
// a log text of its own, the other three name the state number.
TEST_F(SessionTest, GoodbyeIsRefusedInEveryState) {
    struct Case {
        int state;
        std::string text;
    };
    // The texts are searched for literally, so the two spaces before "state" belong to the match.
    for (auto& c : std::vector<Case>{{0, "client session received 'goodbye' in  state 0"},
                                     {1, "client session received 'goodbye' in  state 1"},
                                     {2, "not implemented"},
                                     {5, "client session received 'goodbye' in  state 5"}}) {
        SCOPED_TRACE(c.state);
        client.reset();
        transport.sent.clear();
        client = std::make_unique<wamp::Client>("tc", &transport);
        // The steps build on each other: state 1 needs only the join, 2 adds the WELCOME, and 5
        // goes through all three, ending with the ABORT.
        if (c.state >= 1)
            client->session.join("r", "", {}, nullptr, nullptr);
        if (c.state >= 2)
            transport.receive(Message::makeWelcome(8));
        if (c.state == 5)
            transport.receive(Message::makeAbort("x"));
        // Drops the HELLO from the setup, so an empty queue below means that the GOODBYE got no
        // reply.
        transport.sent.clear();
        log.clear();
        transport.receive(Message::makeGoodbye("wamp.close.system_shutdown"));
        EXPECT_EQ(client->session.state, c.state);
        EXPECT_TRUE(transport.sent.empty());
        EXPECT_TRUE(log.contains(c.text)) << log.text();
    }
}

// Runs a full login with each method at trace level and searches the log for the secret. The
// ticket case is the harder one, because the AUTHENTICATE message itself carries the secret and
// outgoing messages are logged.
TEST_F(SessionTest, SecretNeverReachesTheLog) {
    const std::string secret = "Pa55-w0rd-never-logged";
    for (std::string method : {"ticket", "wampcra"}) {
        SCOPED_TRACE(method);
        client.reset();
        transport.sent.clear();
        client = std::make_unique<wamp::Client>("tc", &transport);
        // Cleared before setSecret, so that anything logged while storing the secret is searched
        // too.
        log.clear();
        client->session.setSecret(secret);
        client->session.join("r", "u", {"wampcra", "ticket"}, nullptr, nullptr);
        transport.receive(challenge(method, {{"challenge", str("abc")}}));
        transport.receive(Message::makeWelcome(9));
        // HELLO and AUTHENTICATE. Without this count the log could lack the secret merely because
        // the client never used it.
        EXPECT_EQ(transport.sent.size(), 2u);
        EXPECT_EQ(client->session.state, ClientSession::joined);
        EXPECT_FALSE(log.contains(secret)) << log.text();
        // The computed signature must stay out of the log as well; this matters for wampcra, where
        // it is what goes over the wire.
        EXPECT_FALSE(log.contains(wamp::wampcra_signature("abc", secret)));
        EXPECT_TRUE(log.contains("WAMP Out"));  // the trace level was really on
    }
}

// The argument is the very field being set. A setter that wiped the old value before reading its
// argument would end up with nothing to store.
TEST_F(SessionTest, SetSecretToItselfKeepsIt) {
    client->session.setSecret("abc");
    client->session.setSecret(client->session.secret);
    EXPECT_EQ(client->session.secret, "abc");
}

}  // namespace
}  // namespace vyr::test
