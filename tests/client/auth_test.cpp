// Joining a scripted authenticating router (tests/js/auth_router.js) that checks our
// AUTHENTICATE with its own HMAC and answers WELCOME or ABORT.

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "live.h"

namespace vyr::test {
namespace {

using wamp::ClientSession;

// Runs the scripted router as a node child process on a free local port. Here port must be
// declared before process: members are initialised in declaration order, and the argument list for
// process reads port.
struct AuthRouter {
    int port = freePort();
    Process process;

    // The lambda is called on the spot to build the arguments: script path, port, then the
    // caller's options in their given order.
    explicit AuthRouter(std::vector<std::string> options)
        : process("node", [&] {
              std::vector<std::string> a{nodeScript("auth_router.js"), "--port", std::to_string(port)};
              a.insert(a.end(), options.begin(), options.end());
              return a;
          }()) {}
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
};

class AuthTest : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so a machine without the node
    // packages reports skips rather than failures.
    void SetUp() override {
        if (!haveNodeModules())
            GTEST_SKIP() << "tests/js has no node_modules (run npm ci there)";
    }

    // The value waiting means that neither WELCOME nor ABORT reached the callbacks before pumping
    // stopped.
    enum class End { joined, aborted, waiting };

    // Plain copies of what a join left behind, so a test can check them after the client and
    // router are gone.
    struct Run {
        End end = End::waiting;
        std::string abortReason;
        std::string routerOutput;
        std::string log;
        int state = -1;
    };

    // Joins with `secret` and the methods "wampcra" and "ticket", services until the log
    // holds `logged` and (unless the join is expected to hang) WELCOME or ABORT came, at
    // most pumpUntil's timeout, and reports how the join ended.
    Run join(const std::vector<std::string>& routerOptions, const std::string& secret,
             const std::string& logged = "", bool hangs = false) {
        // Declared before the router and the client, so it is destroyed last and still holds what
        // they log while shutting down.
        LogCapture capture({wamp::logger_name(), transport::logger_name()});
        AuthRouter router(routerOptions);
        Run run;
        // Node needs time to start, so the port is awaited before a client tries to connect. A
        // timeout is recorded as a failure with the router's output, and the join still goes
        // ahead.
        EXPECT_TRUE(router.process.waitForPort(router.port, std::chrono::seconds(60))) << router.process.output();
        {
            // The inner block ends the client's life before the router output and the log are
            // collected, so both include its disconnection as far as it has been written by then.
            LiveClient c("auth", router.url());
            c.client->session.setSecret(secret);
            bool joined = false;
            c.client->session.join("realm1", "joe", {"wampcra", "ticket"}, [&](wamp::Id) { joined = true; },
                                   [&](std::string reason) { run.abortReason = reason; });
            // An abort is recognised by a non-empty reason. With hangs set, the outcome is not
            // awaited and the logged text alone ends the wait; without it, both the outcome and
            // the text are needed.
            pumpUntil({&c}, [&] {
                return (hangs || joined || !run.abortReason.empty()) && (logged.empty() || capture.contains(logged));
            });
            // Whatever the router sends right behind WELCOME or ABORT is handled too.
            pumpFor({&c}, std::chrono::milliseconds(200));
            // A successful join takes precedence, so a reason that arrives after it would not turn
            // the result into aborted.
            run.end = joined ? End::joined : run.abortReason.empty() ? End::waiting : End::aborted;
            run.state = c.client->session.state;
        }
        // The router is a separate process and its output can lag behind what the client has seen.
        // Waiting for the record of the last expected message avoids reading the output too early:
        // welcome, abort, or the challenge that went unanswered.
        router.process.waitForOutput(run.end == End::joined    ? "\"kind\":\"welcome\""
                                     : run.end == End::aborted ? "\"kind\":\"abort\""
                                                               : "\"kind\":\"challenge\"");
        run.routerOutput = router.process.output();
        run.log = capture.text();
        return run;
    }
};

// Runs the join against the router's own check of the signature or ticket. Rows with matching
// secrets must end joined and rows with a different secret must end aborted, so neither a router
// that accepts everything nor a client that signs wrongly could pass.
TEST_F(AuthTest, SignaturesThatTheRouterChecks) {
    struct Case {
        const char* name;
        std::vector<std::string> router;
        std::string secret;
        End end;
    };
    const std::string key = "s3cr3t-key";
    // The 100-byte key is longer than the 64-byte block of HMAC-SHA256, so it takes the path where
    // the key is hashed first. The unicode text is 4 characters in 6 UTF-8 bytes, which shows up a
    // signature made over characters instead of bytes.
    std::vector<Case> cases = {
        {"ticket", {"--method", "ticket", "--secret", key}, key, End::joined},
        {"wampcra", {"--method", "wampcra", "--secret", key}, key, End::joined},
        {"wampcra long key", {"--method", "wampcra", "--secret", std::string(100, 'k')}, std::string(100, 'k'),
         End::joined},
        {"wampcra unicode challenge", {"--method", "wampcra", "--secret", key, "--challenge-text", "d\xc3\xa9j\xc3\xa0"},
         key, End::joined},
        {"wampcra without challenge key", {"--method", "wampcra", "--secret", key, "--no-challenge-key"}, key,
         End::joined},
        {"ticket wrong secret", {"--method", "ticket", "--secret", key}, "wrong", End::aborted},
        {"wampcra wrong secret", {"--method", "wampcra", "--secret", key}, "wrong", End::aborted},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Run run = join(c.router, c.secret);
        EXPECT_EQ(run.end, c.end) << run.routerOutput << run.log;
        if (c.end == End::joined) {
            EXPECT_EQ(run.state, ClientSession::joined);
            // The client's state alone would not prove the signature right; this is the router's
            // own verdict.
            EXPECT_NE(run.routerOutput.find("\"valid\":true"), std::string::npos) << run.routerOutput;
        } else {
            EXPECT_EQ(run.state, ClientSession::aborted);
            EXPECT_EQ(run.abortReason, "wamp.error.not_authorized");
            EXPECT_NE(run.log.find("received ABORT from server with reason 'wamp.error.not_authorized'"),
                      std::string::npos);
        }
        // The trace log holds every message in and out, but never the secret.
        EXPECT_NE(run.log.find("WAMP Out"), std::string::npos);
        // This looks for the secret the client used, so in the failing rows it is the word "wrong"
        // that must be absent from the log.
        EXPECT_EQ(run.log.find(c.secret), std::string::npos) << run.log;
    }
}

// Covers challenges the client can't answer: it logs why, sends no AUTHENTICATE and stays in
// hello_sent, since the router waits for a reply and sends neither WELCOME nor ABORT.
TEST_F(AuthTest, ChallengesThatTheClientRefuses) {
    struct Case {
        const char* name;
        std::vector<std::string> router;
        std::string secret;
        std::vector<std::string> texts;
    };
    // The texts are matched literally, so a change to the client's log wording or spelling has to
    // be made here too. The row in capitals shows that method names are compared with case.
    std::vector<Case> cases = {
        {"ticket, no secret", {"--method", "ticket", "--secret", "x"}, "",
         {"[auth] : received 'ticket' CHALLENGE from server, but ticket value is not set",
          "unable to respond to CHALLENGE, ticket value is not set"}},
        {"wampcra, no secret", {"--method", "wampcra", "--secret", "x"}, "",
         {"[auth] : received 'ticket' CHALLENGE from server, but ticket value is not set",
          "unable to respond to CHALLENGE, ticket value is not set"}},
        {"unknown method", {"--method", "cryptosign"}, "x",
         {"[auth] : received CHALLENGE from server, but method cryptosign is not handled",
          "unable to respond to CHALLENGE, unknow method"}},
        {"method in other case", {"--method", "WAMPCRA"}, "x",
         {"but method WAMPCRA is not handled", "unknow method"}},
        {"challenge not a string", {"--method", "wampcra", "--challenge-json", "42"}, "x",
         {"inconsistent data while parsing string"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last text of a row ends the wait, so it should be the one logged last; the others
        // are then already in the log.
        Run run = join(c.router, c.secret, c.texts.back(), true);
        EXPECT_EQ(run.end, End::waiting);
        EXPECT_EQ(run.state, ClientSession::hello_sent);
        // The router records what it receives, so the absence of this kind shows that no answer
        // went out.
        EXPECT_EQ(run.routerOutput.find("\"kind\":\"authenticate\""), std::string::npos) << run.routerOutput;
        for (auto& text : c.texts) EXPECT_NE(run.log.find(text), std::string::npos) << text << "\n" << run.log;
    }
}

TEST_F(AuthTest, GoodbyeFromTheRouterInEachState) {
    struct Case {
        const char* stage;
        std::string text;
    };
    // The first three stages share state 1 because the client's state does not move between
    // sending HELLO and taking WELCOME. After WELCOME a different handler path answers with "not
    // implemented".
    for (auto& c : std::vector<Case>{{"hello", "client session received 'goodbye' in  state 1"},
                                     {"challenge", "client session received 'goodbye' in  state 1"},
                                     {"authenticate", "client session received 'goodbye' in  state 1"},
                                     {"welcome", "not implemented"}}) {
        SCOPED_TRACE(c.stage);
        Run run = join({"--method", "ticket", "--secret", "k", "--goodbye-at", c.stage}, "k", c.text);
        // The GOODBYE is refused and changes nothing: the join goes on to WELCOME.
        EXPECT_EQ(run.end, End::joined) << run.routerOutput;
        EXPECT_EQ(run.state, ClientSession::joined);
        EXPECT_NE(run.log.find(c.text), std::string::npos) << run.log;
        // Equal first and last positions mean at most one message whose type begins with 6 in the
        // router's record. A GOODBYE from the client beside the router's own would make the two
        // differ.
        EXPECT_EQ(run.routerOutput.find("\"msg\":[6"), run.routerOutput.rfind("\"msg\":[6"));  // we sent no GOODBYE
    }
}

// The router is scripted to send an ABORT, type 3, and then GOODBYE at the same stage, so the
// GOODBYE meets a session already in state 5. It has to be logged there without disturbing the
// abort reason.
TEST_F(AuthTest, GoodbyeFromTheRouterAfterAbort) {
    Run run = join({"--method", "ticket", "--secret", "k", "--send-at", "authenticate",
                    R"([3, {}, "wamp.error.not_authorized"])", "--goodbye-at", "authenticate"},
                   "wrong", "client session received 'goodbye' in  state 5");
    EXPECT_EQ(run.abortReason, "wamp.error.not_authorized");
    EXPECT_NE(run.log.find("client session received 'goodbye' in  state 5"), std::string::npos) << run.log;
}

// A router that follows its WELCOME with replies nobody asked for and malformed
// messages; the client logs them and goes on working.
TEST_F(AuthTest, HostileRepliesAfterWelcome) {
    std::vector<std::string> router{"--method", "none"};
    // The first number of an array is the WAMP message type: 50 is RESULT, 65 REGISTERED, 68
    // INVOCATION, 36 EVENT, 33 SUBSCRIBED, 8 ERROR, 17 PUBLISHED and 2 WELCOME. The closing
    // entries break the format itself, with missing fields, a string as type, a negative id and
    // too many elements.
    for (const char* msg : {R"([50, 12345, {}, [1]])", R"([65, 1, 2])", R"([65, 1, 2])", R"([68, 1, 2, {}, []])",
                            R"([36, 77, 1, {}, [5]])", R"([33, 999, 5])", R"([8, 48, 5, {}, "wamp.error.x"])",
                            R"([17, 1, 2])", R"([2, 5, {}])", R"([50])", R"(["x"])", R"([50, -1, {}])",
                            R"([36, 1, 2, 3, 4, 5, 6])"}) {
        // The option is repeated for each message, which keeps them in list order behind the
        // WELCOME.
        router.insert(router.end(), {"--send-at", "welcome", msg});
    }
    // Created before the clients so that nothing they log is missed; by default it listens to the
    // wamp logger alone.
    LogCapture capture;
    AuthRouter r(router);
    ASSERT_TRUE(r.process.waitForPort(r.port, std::chrono::seconds(60))) << r.process.output();
    LiveClient c("auth", r.url());
    ASSERT_TRUE(joinLive(c, "realm1"));
    // After the hostile batch a subscription and a call still work end to end.
    LiveClient other("other", r.url());
    ASSERT_TRUE(joinLive(other, "realm1"));
    std::vector<int64_t> got;
    bool subscribed = false;
    c.client->subscriber.subscribe<int64_t>("vyr.t", std::function<void(int64_t)>([&](int64_t v) { got.push_back(v); }),
                                            [&](bool ok, std::string) { subscribed = ok; });
    // Publishing waits for the confirmation, as an event published before the router knows the
    // subscription would not be delivered.
    ASSERT_TRUE(pumpUntil({&c, &other}, [&] { return subscribed; }));
    // A second client publishes because a WAMP router by default leaves the publisher out of the
    // receivers of its own event.
    other.client->publisher.publish<int64_t>("vyr.t", 99);
    ASSERT_TRUE(pumpUntil({&c, &other}, [&] { return !got.empty(); }));
    EXPECT_EQ(got, std::vector<int64_t>{99});
    // The two REGISTERED replies matched no request, so they must not have created a registration.
    EXPECT_TRUE(c.client->callee.registrations.empty());
    EXPECT_EQ(c.client->session.state, ClientSession::joined);
    std::string log = capture.text();
    // These texts tie back to the batch: 12345 is the request id of its first RESULT and 77 the
    // subscription id of its EVENT.
    for (const char* text : {"Caller::onResult : handler not found for request id=12345", "invocation of unknown method",
                             "Subscriber::onEvent : topic not found for id 77", "subscribing non existing topic",
                             "Publisher::onPublished no implemented", "onWelcome: wrong state"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace vyr::test
