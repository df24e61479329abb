// vyr_gateway when a WAN connection cannot be set up, when its WAN session ends or never
// starts while the connection stays open, and when the connection is dropped.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"
#include "support/log_times.h"
#include "support/peer_texts.h"
#include "support/raw_wamp_router.h"
#include "support/scripted_wan.h"
#include "support/wamp_traffic.h"
#include "transport/log_limiter.h"
#include "wamp_test_client.h"

namespace vyr::test {
namespace {

Json call(const std::string& procedure, const Json& args = Json::array(), bool nowait = false) {
    return {{"op", "call"}, {"procedure", procedure}, {"args", args}, {"nowait", nowait}};
}
Json callError(const std::string& procedure, const std::string& error) {
    return {{"kind", "call_error"}, {"procedure", procedure}, {"error", error}};
}
Json mark(const std::string& name) { return {{"op", "mark"}, {"name", name}}; }
Json marked(const std::string& name) { return {{"kind", "mark"}, {"name", name}}; }

// A TCP connection to 127.0.0.1:port, completed by the kernel whether or not the listener
// accepts it; closed with the object.
struct RawConnection {
    int fd = -1;
    explicit RawConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawConnection() {
        if (fd >= 0) ::close(fd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
};

class GatewayLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
    }
    std::unique_ptr<Process> local(const std::vector<Json>& steps = {}) {
        return autobahnClient(gateway.url(), "gw", steps);
    }
    // The gateway, joined to `wan` (started here in the realm "vyr").
    void startJoined(WanRouter& wan, const std::string& logLevel = "debug") {
        ASSERT_TRUE(wan.start("vyr", logLevel)) << wan.output();
        gateway.start({"-s", wan.endpoint()});
        ASSERT_TRUE(gateway.running()) << gateway.output();
        ASSERT_TRUE(gateway.process->waitForOutput("connected to main router session=", kWait)) << gateway.output();
    }
    // tests/js/auth_router.js with `routerArgs` on a free port, and a new gateway for its
    // realm "vyr".
    std::unique_ptr<Process> startWithAuthRouter(const std::vector<std::string>& routerArgs) {
        const int port = freePort();
        auto wan = startAuthRouter(port, routerArgs);
        gateway = GatewayProcess();
        gateway.start({"-s", "vyr@ws://127.0.0.1:" + std::to_string(port) + "/ws"});
        return wan;
    }
    std::string outputs(const Process& wan) const {
        return "--- gateway:\n" + gateway.output() + "\n--- WAN router:\n" + wan.output();
    }

    GatewayProcess gateway;
};

// The gateway's descriptors are used up when the WAN router goes (local clients hold them,
// more wait in the listen backlog): its attempts fail while it is set up, and once the
// clients have left it joins again and serves a new local client.
TEST_F(GatewayLifecycleTest, RejoinsOnceDescriptorsAreFreed) {
    WanRouter wan;
    ASSERT_NO_FATAL_FAILURE(startJoined(wan));

    // Room for three more descriptors, taken by local clients; more clients wait in the
    // listen backlog.
    const int pid = gateway.process->pid();
    const int limit = descriptorCount(pid, 64) + 3;
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    Process prlimit("prlimit", {"--pid", std::to_string(pid), nofile});
    ASSERT_EQ(prlimit.waitExit(kWait), 0) << prlimit.output();
    std::vector<std::unique_ptr<Process>> clients;
    while (descriptorCount(pid, limit) < limit) {
        ASSERT_LT(clients.size(), 6u) << gateway.output();
        clients.push_back(local());
        ASSERT_NE(joined(*clients.back()), 0u) << clients.back()->output() << gateway.output();
    }
    std::vector<std::unique_ptr<RawConnection>> backlog;
    for (int i = 0; i < 8; ++i) {
        backlog.push_back(std::make_unique<RawConnection>(gateway.port));
        ASSERT_GE(backlog.back()->fd, 0);
    }

    wan.stop();
    ASSERT_TRUE(gateway.process->waitForOutput("ws connection error : error during ws context creation", kWait))
        << gateway.output();
    ASSERT_TRUE(wan.start()) << wan.output();
    // Back on its port, the WAN router cannot be reached while the descriptors are used up.
    const int failures = countOf(gateway.output(), "Websocket connection failed, retrying...");
    ASSERT_TRUE(waitCount(*gateway.process, "Websocket connection failed, retrying...", failures + 1))
        << gateway.output();
    EXPECT_EQ(countOf(gateway.output(), "connected to main router session="), 1) << gateway.output();

    clients.clear();
    backlog.clear();
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", 2)) << gateway.output();
    EXPECT_TRUE(gateway.process->waitForOutput("disconnected, 0 users", kWait)) << gateway.output();
    auto c = local({{{"op", "subscribe"}, {"topic", "t"}}, {{"op", "publish"}, {"topic", "t"}, {"args", {1}}}});
    EXPECT_TRUE(waitForJson(*c, {{"kind", "event"}, {"args", {1}}}, kWait)) << c->output() << gateway.output();
    EXPECT_LT(descriptorCount(pid, limit), limit);
    // Nothing went wrong that the sanitizer build would report.
    EXPECT_EQ(gateway.process->stderrText(), "");
}

// A WAN session that the router ends (GOODBYE, ABORT) while the connection stays open is a
// loss of the WAN link: pending calls are cancelled, and the gateway connects and joins anew.
TEST_F(GatewayLifecycleTest, WanSessionEndIsALoss) {
    struct Case {
        const char* name;
        Json message;
        const char* logged;
        bool answered;  // with GOODBYE
    } cases[] = {
        {"GOODBYE", {6, Json::object(), "wamp.close.system_shutdown"},
         "WAN session ended by the router with GOODBYE 'wamp.close.system_shutdown'", true},
        {"ABORT", {3, Json::object(), "wamp.close.killed"}, "WAN session aborted by the router 'wamp.close.killed'",
         false},
        {"GOODBYE whose reason cannot be read", {6, Json::object(), 5}, "WAN session ended by the router with GOODBYE ''",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWanGateway scene;
        std::string why;
        ASSERT_TRUE(scene.start(why)) << why << "\n" << scene.outputs();
        Process* wan = scene.router.get();
        Process* callee = scene.callee.get();
        Process* caller = scene.caller.get();
        Process* gw = scene.gateway.get();
        const int conn = scene.conn;
        send(*caller, call("wan.hang", Json::array(), true));
        ASSERT_TRUE(waitForJson(*callee, {{"kind", "invocation"}}, kWait)) << scene.outputs();

        scene.command({{"op", "send"}, {"conn", conn}, {"msg", c.message}});
        EXPECT_TRUE(waitForJson(*caller, callError("wan.hang", "wamp.error.canceled"), kWait)) << scene.outputs();
        EXPECT_TRUE(gw->waitForOutput(c.logged, kWait)) << scene.outputs();
        // The gateway closes the connection, having answered a GOODBYE, and joins again.
        ASSERT_TRUE(waitForJson(*wan, {{"kind", "closed"}, {"conn", conn}}, kWait)) << scene.outputs();
        const Json goodbye = {{"kind", "received"}, {"conn", conn}, {"msg", {6, Json::object(), "wamp.close.goodbye_and_out"}}};
        EXPECT_EQ(waitForJsonCount(*wan, goodbye, 1, 0ms).size(), c.answered ? 1u : 0u) << wan->output();
        EXPECT_TRUE(waitForJson(*wan, {{"kind", "hello"}, {"authid", "gw"}}, kWait, 1)) << scene.outputs();
        ASSERT_TRUE(waitCount(*gw, "connected to main router session=", 2)) << scene.outputs();

        // The local caller, still connected, is served by the new WAN session.
        EXPECT_TRUE(request(*caller, call("wan.echo", {"again"}),
                            {{"kind", "result"}, {"procedure", "wan.echo"}, {"args", {"again"}}}))
            << scene.outputs();
        EXPECT_TRUE(caller->running()) << caller->output();
    }
}

// A join that gets neither WELCOME nor ABORT in time ends the connection, and the gateway
// tries again 2 s later; meanwhile a local client waits for a WAN session, still connected.
TEST_F(GatewayLifecycleTest, UnansweredJoinIsRetried) {
    struct Case {
        const char* name;
        std::vector<std::string> routerArgs;
    } cases[] = {
        {"HELLO never answered", {"--ignore-hello"}},
        {"CHALLENGE that the gateway cannot answer", {"--method", "ticket", "--secret", "t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto wan = startWithAuthRouter(c.routerArgs);
        ASSERT_TRUE(gateway.running()) << gateway.output();
        ASSERT_TRUE(waitForJson(*wan, {{"kind", "hello"}}, kWait)) << outputs(*wan);

        auto caller = local({call("wan.echo")});
        EXPECT_TRUE(gateway.process->waitForOutput("WAN join not answered within 5 s", kWait)) << outputs(*wan);
        EXPECT_TRUE(waitForJson(*wan, {{"kind", "closed"}, {"conn", 1}}, kWait)) << outputs(*wan);
        EXPECT_TRUE(waitForJson(*wan, {{"kind", "hello"}, {"conn", 2}}, kWait)) << outputs(*wan);
        // The gateway's lines may come after the router's.
        EXPECT_TRUE(waitCount(*gateway.process, "running...", 2)) << outputs(*wan);
        const auto ended = logTimes(gateway.output(), "WAN join not answered");
        const auto attempts = logTimes(gateway.output(), "running...");
        ASSERT_TRUE(ended.size() >= 1 && attempts.size() >= 2) << gateway.output();
        EXPECT_GE(attempts[1] - ended[0], 1.9) << gateway.output();
        EXPECT_TRUE(jsonLines(*caller).empty() && caller->running()) << caller->output();
    }
}

// A WAN router that answers neither the HELLO nor the end of the connection: the gateway
// gives the join up after 5 s and tries again 2 s later, having waited for nothing on the
// old connection, since no answer of its own has to leave on it.
TEST_F(GatewayLifecycleTest, UnansweredJoinIsRetriedAfter2sWhateverTheRouterDoes) {
    RawWampRouter wan;
    gateway.start({"-s", "vyr@ws://127.0.0.1:" + std::to_string(wan.port) + "/ws"});
    ASSERT_TRUE(wan.accept(kWait)) << gateway.output();
    ASSERT_TRUE(wan.readMessage(kWait)) << gateway.output();  // HELLO
    // The old connection stays open until the next attempt has begun.
    ASSERT_TRUE(waitCount(*gateway.process, "connecting to host", 2)) << gateway.output();
    ASSERT_TRUE(wan.accept(kWait)) << gateway.output();
    const auto ended = logTimes(gateway.output(), "WAN join not answered within 5 s");
    const auto attempts = logTimes(gateway.output(), "connecting to host");
    ASSERT_TRUE(ended.size() == 1 && attempts.size() == 2) << gateway.output();
    EXPECT_GE(attempts[1] - ended[0], 1.9) << gateway.output();
    EXPECT_LT(attempts[1] - ended[0], 2.7) << gateway.output();
    RecordProperty("s_to_next_attempt", std::to_string(attempts[1] - ended[0]));
}

// A WAN router that ends every session right after WELCOME, or drops its connection then,
// is asked again every 2 s, not at once.
TEST_F(GatewayLifecycleTest, SessionsEndedAtOnceAreRetriedEvery2s) {
    struct Case {
        const char* name;
        std::vector<std::string> routerArgs;
        const char* logged;
    } cases[] = {
        {"GOODBYE", {"--goodbye-at", "welcome"}, "WAN session ended by the router with GOODBYE"},
        {"ABORT", {"--send-at", "welcome", R"([3, {}, "wamp.close.killed"])"}, "WAN session aborted by the router"},
        {"connection dropped", {"--close-at", "welcome"}, "WAN connection lost within 2 s of the join"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto wan = startWithAuthRouter(c.routerArgs);
        ASSERT_TRUE(gateway.running()) << gateway.output();
        ASSERT_TRUE(waitForJson(*wan, {{"kind", "welcome"}}, kWait)) << outputs(*wan);
        std::this_thread::sleep_for(10s);
        const auto ends = logTimes(gateway.output(), c.logged);
        const size_t sessions = waitForJsonCount(*wan, {{"kind", "welcome"}}, 1000, 0ms).size();
        // Within the 10 s: at most one session per 2 s, and the attempts go on.
        EXPECT_GE(sessions, 3u) << outputs(*wan);
        EXPECT_LE(sessions, 7u) << outputs(*wan);
        ASSERT_GE(ends.size(), 2u) << gateway.output();
        EXPECT_GE(shortestGap(ends), 1.9) << gateway.output();
        RecordProperty(std::string(c.name) + "_sessions_in_10s", std::to_string(sessions));
    }
}

// A WAN session that lasted is followed by a new attempt at once when its connection is lost.
TEST_F(GatewayLifecycleTest, LossAfterALastingSessionIsRetriedAtOnce) {
    const int port = freePort();
    ProcessOptions commands;
    commands.pipeStdin = true;
    auto wan = startAuthRouter(port, {}, commands);
    gateway.start({"-s", "vyr@ws://127.0.0.1:" + std::to_string(port) + "/ws"});
    ASSERT_TRUE(gateway.process->waitForOutput("connected to main router session=", kWait)) << outputs(*wan);
    std::this_thread::sleep_for(2500ms);  // the session lasts

    wan->writeStdin(Json({{"op", "close"}, {"conn", 1}}).dump() + "\n");
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", 2)) << outputs(*wan);
    const std::string out = gateway.output();
    EXPECT_EQ(countOf(out, "WAN connection lost within"), 0) << out;
    const auto lost = logTimes(out, "Connnection closed by server");
    const auto attempts = logTimes(out, "running...");
    ASSERT_EQ(lost.size(), 1u) << out;
    ASSERT_EQ(attempts.size(), 2u) << out;
    EXPECT_LT(attempts[1] - lost[0], 1.9) << out;
}

// A WAN router that stops reading while local clients publish, then sends GOODBYE and reads
// again: the gateway's answer comes behind what waited, and the gateway then closes the
// connection with FIN, not a reset that would throw away what the router had not read.
TEST_F(GatewayLifecycleTest, GoodbyeAnswerComesBehindWhatWaited) {
    RawWampRouter wan(4096);
    gateway.start({"-s", "vyr@ws://127.0.0.1:" + std::to_string(wan.port) + "/ws"});
    ASSERT_TRUE(wan.accept(kWait)) << gateway.output();
    ASSERT_TRUE(wan.readMessage(kWait)) << gateway.output();  // HELLO
    wan.sendMessage(welcomeBytes(1));
    ASSERT_TRUE(gateway.process->waitForOutput("connected to main router session=", kWait)) << gateway.output();
    auto flooder = startNode("publisher.js", {gateway.url(), "gw", "flood", "--rate", "0", "--size", "200000"});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(wan.readMessage(kWait)) << flooder->output() << gateway.output();

    const auto outcome = goodbyeAfterStall(wan, 4000ms, kWait);
    EXPECT_GT(outcome.bytesBehind, 10000u) << gateway.output();
    EXPECT_TRUE(outcome.answered) << gateway.output();
    EXPECT_EQ(outcome.end, 0) << std::strerror(outcome.end) << "\n" << gateway.output();
    EXPECT_TRUE(gateway.process->running()) << gateway.output();
    RecordProperty("bytes_behind", std::to_string(outcome.bytesBehind));
    RecordProperty("answer_ms", std::to_string(outcome.answerAfter.count()));
}

// A GOODBYE of the WAN router, while joined or in answer to the HELLO, is answered once, and
// nothing that came with it in the same read is acted on: no second answer, no EVENT,
// INVOCATION or RESULT for a local client, no join for a WELCOME. Nothing at all is sent
// after the answer. A GOODBYE in answer to the HELLO is a refused join: the attempt ends
// then and there, and the next one follows 2 s later.
TEST_F(GatewayLifecycleTest, NothingThatFollowsAGoodbyeIsActedOn) {
    struct Ids {
        wamp::Id subscription, registration, call;
    };
    struct Case {
        const char* name;
        bool joined;
        std::function<wamp::Message(const Ids&)> follows;
    } cases[] = {
        {"second GOODBYE", true, [](const Ids&) { return wamp::Message::makeGoodbye("wamp.close.system_shutdown"); }},
        {"EVENT for a local subscriber", true,
         [](const Ids& ids) {
             wamp::Message event = wamp::Message::makeEvent(ids.subscription, wamp::Id(5));
             event.addArgument(int64_t(1));
             return event;
         }},
        {"INVOCATION for a local callee", true,
         [](const Ids& ids) { return wamp::Message::makeInvocation(wamp::Id(99), ids.registration); }},
        {"RESULT for a local caller", true, [](const Ids& ids) { return wamp::Message::makeResult(ids.call); }},
        {"WELCOME after a GOODBYE that answers the HELLO", false,
         [](const Ids&) { return wamp::Message::makeWelcome(wamp::Id(2)); }},
        {"second GOODBYE that answers the HELLO", false,
         [](const Ids&) { return wamp::Message::makeGoodbye("wamp.close.system_shutdown"); }},
    };
    RawWampRouter wan;
    gateway.start({"-s", "vyr@ws://127.0.0.1:" + std::to_string(wan.port) + "/ws"});
    ASSERT_TRUE(wan.accept(kWait)) << gateway.output();
    std::unique_ptr<Process> client;  // subscribes to "t", registers "p", calls "c"
    int joins = 0, refusedJoins = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wan.readMessage(kWait)) << gateway.output();  // HELLO
        Ids ids;
        if (c.joined) {
            ++joins;
            wan.sendMessage(welcomeBytes(1));
            if (!client) client = local({{{"op", "subscribe"}, {"topic", "t"}}, {{"op", "register"}, {"procedure", "p"}}});
            // Announced again by each new WAN session.
            ASSERT_TRUE(wan.serveUntil(
                [&](const wamp::Message& m) {
                    if (m.type == wamp::SUBSCRIBE) ids.subscription = m.request;
                    if (m.type == wamp::REGISTER) ids.registration = m.request;
                    return ids.subscription.value() != 0 && ids.registration.value() != 0;
                },
                kWait))
                << client->output() << gateway.output();
            send(*client, call("c", Json::array(), true));
            ASSERT_TRUE(wan.serveUntil(
                [&](const wamp::Message& m) {
                    if (m.type == wamp::CALL) ids.call = m.request;
                    return m.type == wamp::CALL;
                },
                kWait))
                << client->output() << gateway.output();
        } else {
            ++refusedJoins;
        }
        const auto sent = std::chrono::steady_clock::now();
        const auto outcome = goodbyeWith(wan, c.follows(ids), kWait);
        EXPECT_EQ(outcome.end, 0) << gateway.output();
        EXPECT_EQ(outcome.answers, 1) << gateway.output();
        EXPECT_TRUE(outcome.typesAfterAnswer.empty()) << ::testing::PrintToString(outcome.typesAfterAnswer);
        // Closed once the answer has left, not at the end of the join's 5 s.
        const int64_t closed = outcome.endAfter.count();
        EXPECT_LT(closed, 3000) << gateway.output();
        ASSERT_TRUE(wan.accept(kWait)) << gateway.output();
        const int64_t next = msSince(sent);
        EXPECT_GE(next, 1900);
        EXPECT_LT(next, 4500);
        RecordProperty(std::string(c.name) + "_ms_to_close", std::to_string(closed));
        RecordProperty(std::string(c.name) + "_ms_to_next_attempt", std::to_string(next));
    }
    // By now, what a local client was sent has reached it.
    ASSERT_TRUE(client);
    const std::string out = gateway.output();
    EXPECT_EQ(countOf(out, "Connection failed 'wamp.close.system_shutdown'"), refusedJoins) << out;
    EXPECT_EQ(countOf(out, "connected to main router session="), joins) << out;
    EXPECT_EQ(countOf(out, "in  state"), 0) << out;
    for (const char* kind : {"event", "invocation", "result"})
        EXPECT_TRUE(waitForJsonCount(*client, {{"kind", kind}}, 1, 0ms).empty()) << kind << "\n" << client->output();
    EXPECT_EQ(waitForJsonCount(*client, callError("c", "wamp.error.canceled"), 100, 0ms).size(),
              static_cast<size_t>(joins))
        << client->output();
}

// While the WAN router is down, what local clients send waits for the next WAN session, and
// local clients that leave meanwhile are announced to it.
TEST_F(GatewayLifecycleTest, OutageKeepsLocalPublicationsAndDepartures) {
    WanRouter wan;
    ASSERT_NO_FATAL_FAILURE(startJoined(wan));
    auto publisher = local();
    auto leaver = local();
    ASSERT_NE(joined(*publisher), 0u) << publisher->output() << gateway.output();
    const uint64_t gone = joined(*leaver);
    ASSERT_NE(gone, 0u) << leaver->output() << gateway.output();

    wan.stop();
    ASSERT_TRUE(gateway.process->waitForOutput("Connnection closed by server", kWait)) << gateway.output();
    for (int i = 1; i <= 5; ++i) send(*publisher, {{"op", "publish"}, {"topic", "t"}, {"args", {i}}});
    ASSERT_EQ(waitForJsonCount(*publisher, {{"kind", "publish_sent"}}, 5, kWait).size(), 5u) << publisher->output();
    leaver->kill();  // its connection closes without GOODBYE, which would wait for an answer
    ASSERT_TRUE(gateway.process->waitForOutput("peer '" + std::to_string(gone) + "' disconnected, 1 users", kWait))
        << gateway.output();

    // The gateway waits while the WAN router comes back and a WAN subscriber gets ready.
    gateway.process->signal(SIGSTOP);
    const bool restarted = wan.start();
    auto w = autobahnClient(wan.url(), "vyr",
                            {{{"op", "subscribe"}, {"topic", "t"}},
                             {{"op", "subscribe"}, {"topic", "vyr.leave"}},
                             mark("ready")});
    const bool ready = waitForJson(*w, marked("ready"), kWait).has_value();
    gateway.process->signal(SIGCONT);
    ASSERT_TRUE(restarted && ready) << wan.output() << w->output();
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", 2)) << gateway.output();

    const Json leave = {{"kind", "event"}, {"topic", "vyr.leave"}, {"args", {gone}}};
    EXPECT_TRUE(waitForJson(*w, leave, kWait)) << w->output() << gateway.output();
    for (int i = 1; i <= 5; ++i) {
        const Json publication = {{"kind", "event"}, {"topic", "t"}, {"args", {i}}};
        EXPECT_TRUE(waitForJson(*w, publication, kWait)) << i << w->output() << gateway.output();
        EXPECT_EQ(waitForJsonCount(*w, publication, 2, 0ms).size(), 1u) << w->output();
    }
    EXPECT_EQ(waitForJsonCount(*w, leave, 2, 0ms).size(), 1u) << w->output();
    EXPECT_TRUE(publisher->running()) << publisher->output();
    EXPECT_EQ(gateway.process->stderrText(), "");
}

// A local client that writes more than its backlog while the WAN router is away and then
// ends its connection (FIN, no GOODBYE) is held, not hung up: after the rejoin every one of
// its publications reaches the WAN router, in order, and its departure comes after them.
TEST_F(GatewayLifecycleTest, OutageKeepsWhatAClosingClientSent) {
    WanRouter wan;
    ASSERT_NO_FATAL_FAILURE(startJoined(wan, "info"));
    constexpr uint64_t kCount = 200;  // over the backlog of 64, and all of it in the sockets' buffers
    Flooder publisher("127.0.0.1", gateway.port, "gw", {100, 0, true, "t", kCount, true});
    ASSERT_TRUE(publisher.joined()) << gateway.output();

    wan.stop();
    ASSERT_TRUE(gateway.process->waitForOutput("Connnection closed by server", kWait)) << gateway.output();
    publisher.release();
    const auto sent = std::chrono::steady_clock::now() + kWait;
    while (publisher.sent() < kCount && std::chrono::steady_clock::now() < sent) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(publisher.sent(), kCount);
    std::this_thread::sleep_for(3s);  // its end is seen meanwhile
    EXPECT_FALSE(publisher.ended()) << gateway.output();

    // The gateway waits while the WAN router comes back and a WAN subscriber gets ready.
    gateway.process->signal(SIGSTOP);
    const bool restarted = wan.start("vyr", "info");
    std::unique_ptr<CountingSubscriber> subscriber;
    if (restarted) subscriber = std::make_unique<CountingSubscriber>("127.0.0.1", wan.port, "vyr", "t", true, "vyr.leave");
    gateway.process->signal(SIGCONT);
    ASSERT_TRUE(restarted && subscriber->ready()) << wan.output();
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", 2)) << gateway.output();

    const auto end = std::chrono::steady_clock::now() + kWait;
    while ((!publisher.ended() || subscriber->watchedAfter().empty()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);  // a late publication would show
    EXPECT_TRUE(publisher.endedCleanly()) << gateway.output();
    EXPECT_EQ(subscriber->events(), kCount) << gateway.output();
    EXPECT_EQ(subscriber->outOfTurn(), 0u);
    EXPECT_EQ(subscriber->watchedAfter(), std::vector<uint64_t>{kCount}) << gateway.output();
    EXPECT_EQ(gateway.process->stderrText(), "");
}

// A sensor that publishes at 50 Hz through a WAN outage longer than the liveness limit
// (22 s) is not hung up, though it is not read meanwhile; its publications from during
// the outage reach the WAN router after the rejoin, and new ones follow.
TEST_F(GatewayLifecycleTest, LongOutageHangsUpNoLocalPublisher) {
    WanRouter wan;
    ASSERT_NO_FATAL_FAILURE(startJoined(wan, "info"));
    // The subscriber is local, so that its subscription is renewed before what was held
    // goes out.
    auto subscriber = local({{{"op", "subscribe"}, {"topic", "sensor"}}, mark("ready")});
    ASSERT_TRUE(waitForJson(*subscriber, marked("ready"), kWait)) << subscriber->output() << gateway.output();
    auto sensor = startNode("publisher.js", {gateway.url(), "gw", "sensor", "--rate", "50"});
    ASSERT_TRUE(waitForJson(*sensor, {{"kind", "joined"}}, kWait)) << sensor->output() << gateway.output();
    ASSERT_TRUE(waitForJson(*subscriber, {{"kind", "event"}, {"topic", "sensor"}}, kWait)) << subscriber->output();

    wan.stop();
    std::this_thread::sleep_for(27s);
    const auto counts = waitForJsonCount(*sensor, {{"kind", "sent"}}, 100000, 0ms);
    ASSERT_FALSE(counts.empty()) << sensor->output();
    const int64_t sentInOutage = counts.back()["count"].get<int64_t>();
    EXPECT_EQ(countOf(gateway.output(), "disconnected, "), 0) << gateway.output();
    for (Process* p : {sensor.get(), subscriber.get()}) {
        EXPECT_TRUE(p->running()) << p->output();
        EXPECT_TRUE(waitForJsonCount(*p, {{"kind", "closed"}}, 1, 0ms).empty()) << p->output();
    }

    ASSERT_TRUE(wan.start("vyr", "info")) << wan.output();
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", 2)) << gateway.output();
    // Every publication of the outage's last 20 s arrives, and later ones too.
    std::set<int64_t> received;
    const auto end = std::chrono::steady_clock::now() + kWait;
    auto missing = [&] {
        received.clear();
        for (const Json& line : jsonLines(*subscriber))
            if (line["kind"] == "event") received.insert(line["args"][0].get<int64_t>());
        for (int64_t n = sentInOutage - 1000; n < sentInOutage + 50; ++n)
            if (!received.count(n)) return n;
        return int64_t(-1);
    };
    while (missing() >= 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(missing(), -1) << "publication missing; " << received.size() << " received\n" << gateway.output();
    EXPECT_TRUE(sensor->running()) << sensor->output();
    EXPECT_EQ(gateway.process->stderrText(), "");
}

// The WAN router stops (SIGSTOP) while a local client floods: local clients are no longer
// read, but none is hung up, neither before the WAN link is declared lost nor while the
// gateway tries again; once the router runs again they are served.
TEST_F(GatewayLifecycleTest, StoppedWanRouterHangsUpNoLocalClient) {
    WanRouter wan;
    ASSERT_NO_FATAL_FAILURE(startJoined(wan, "info"));
    auto bystander = local();
    ASSERT_NE(joined(*bystander), 0u) << bystander->output() << gateway.output();
    auto flooder = startNode("publisher.js", {gateway.url(), "gw", "flood", "--rate", "0", "--size", "10000"});
    ASSERT_TRUE(waitForJson(*flooder, {{"kind", "sent"}}, kWait)) << flooder->output() << gateway.output();

    wan.process->signal(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    const bool lost = gateway.process->waitForOutput("Connnection closed by server", 60s);
    const auto lossAfter = std::chrono::steady_clock::now() - stopped;
    // Past the loss, through an attempt that the stopped router never answers.
    if (lost) gateway.process->waitForOutput("Websocket connection failed, retrying...", kWait);
    EXPECT_TRUE(lost) << gateway.output();
    EXPECT_EQ(countOf(gateway.output(), "disconnected, "), 0) << gateway.output();
    for (Process* p : {flooder.get(), bystander.get()}) {
        EXPECT_TRUE(p->running()) << p->output();
        EXPECT_TRUE(waitForJsonCount(*p, {{"kind", "closed"}}, 1, 0ms).empty()) << p->output();
    }
    RecordProperty("wan_loss_after_stop_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(lossAfter).count()));

    flooder.reset();
    wan.process->signal(SIGCONT);
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", 2)) << gateway.output();
    EXPECT_TRUE(request(*bystander, call("wamp.session.count"), {{"kind", "result"}, {"procedure", "wamp.session.count"}}))
        << bystander->output() << gateway.output();
    EXPECT_EQ(gateway.process->stderrText(), "");
}

// Lines that the gateway's limiters counted are told once their second is over, with no
// later line of their kind, or when SIGINT or SIGTERM ends the gateway before that; the
// signal still ends it as before.
TEST_F(GatewayLifecycleTest, CountedLinesAreToldAfterTheirSecondAndAtTheEnd) {
    const std::string uri = "wamp.error.stray", line = "[gw router WAMP In] " + uri;
    const int errors = 20;
    const struct {
        const char* name;
        int signal;  // 0: the gateway goes on
    } cases[] = {{"silence", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WanRouter wan;
        ASSERT_TRUE(wan.start()) << wan.output();
        gateway = GatewayProcess();
        gateway.start({"-s", wan.endpoint(), "-v"});
        ASSERT_TRUE(gateway.running()) << gateway.output();
        ASSERT_TRUE(gateway.process->waitForOutput("connected to main router session=", kWait)) << gateway.output();
        // The client stays until the count is told, or the gateway has ended.
        const std::string last = "[gw router WAMP In] [8, 32, " + std::to_string(errors) + ", {}, \"" + uri + "\"]";
        bool signalled = false;
        EXPECT_TRUE(sendStrayErrors(gateway.url(), "gw", {uri}, errors, [&] {
            if (!c.signal) return told(gateway.output(), line) >= errors;
            if (!signalled && gateway.output().find(last) != std::string::npos) {
                gateway.process->signal(c.signal);
                signalled = true;
            }
            return signalled && !gateway.process->running();
        })) << gateway.output().substr(0, 20000);
        if (c.signal) {
            EXPECT_EQ(gateway.process->waitExit(kWait), -c.signal) << gateway.output().substr(0, 20000);
        } else {
            std::this_thread::sleep_for(1500ms);  // nothing more of its kind comes
        }
        const std::string out = gateway.output();
        EXPECT_EQ(told(out, line), errors) << out.substr(0, 20000);
        EXPECT_LE(countOf(out, "[E] " + line), static_cast<int>(2 * vyr::transport::LogLimiter::linesPerWindow))
            << out.substr(0, 20000);
    }
}

// The texts of a hostile WAN router (the reasons of a GOODBYE and an ABORT that end the
// session or refuse the join, the URI of an ERROR for a forwarded CALL) are shown escaped
// and cut in the gateway's lines, its trace of every message included, and so are the
// error URIs of local clients in the lines that tell how many lines like them were left
// out, which come once their second is over while the clients stay: no line is longer
// than 1,000 characters or forged.
TEST_F(GatewayLifecycleTest, HostileWanTextsAreShownEscapedAndCut) {
    const std::string huge(2 * 1024 * 1024, 'r');
    const std::string goodbyeLine = "WAN session ended by the router with GOODBYE '";
    const int port = freePort();
    ProcessOptions commands;
    commands.pipeStdin = true;
    auto wan = startAuthRouter(port, {"--realm", "vyr"}, commands);
    gateway.start({"-s", "vyr@ws://127.0.0.1:" + std::to_string(port) + "/ws", "-v"});
    ASSERT_TRUE(gateway.running()) << outputs(*wan);
    ASSERT_TRUE(waitForJson(*wan, {{"kind", "welcome"}, {"conn", 1}}, kWait)) << outputs(*wan);

    // A local call whose invocation the local callee holds; the WAN router answers it.
    auto client = local({{{"op", "register"}, {"procedure", "held"}, {"hold", 2}}, call("held", Json::array(), true)});
    ASSERT_TRUE(waitForJson(*client, {{"kind", "invocation"}}, kWait)) << client->output() << outputs(*wan);
    // The router's line for the CALL may still be on its way to us.
    Json request;
    wan->scanStdout(
        [&](const std::string& text) {
            const Json line = Json::parse(text, nullptr, false);
            if (!line.is_object()) return false;
            const Json msg = line.value("msg", Json());
            if (line.value("kind", "") == "received" && msg.is_array() && msg.size() >= 4 && msg[0] == 48)
                request = msg[1];
            return request.is_number();
        },
        kWait);
    ASSERT_TRUE(request.is_number()) << wan->output();

    // ERRORs that answer no request of the gateway's router, 8 from each local client.
    const auto cuts = textsCutInLeftOutLines("[gw router WAMP In] ", vyr::transport::LogLimiter::keptLineLength);
    EXPECT_TRUE(sendStrayErrors(gateway.url(), "gw", textsOf(cuts), 8,
                                [&] { return firstUntold(gateway.output(), cuts, 3).empty(); }))
        << firstUntold(gateway.output(), cuts, 3) << "\n" << gateway.output().substr(0, 20000);

    struct Case {
        const char* name;
        int conn;
        Json message;
        std::string line;
    } cases[] = {
        {"ERROR for the CALL", 1, {8, 48, request, Json::object(), kForgedText},
         "[gw client WAMP In] [8, 48, " + request.dump() + ", {}, \"" + kForgedShown + "\"]"},
        {"GOODBYE of 2 MiB", 1, {6, Json::object(), huge}, goodbyeLine + std::string(100, 'r')},
        {"forging ABORT", 2, {3, Json::object(), kForgedText},
         "WAN session aborted by the router '" + kForgedShown + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitForJson(*wan, {{"kind", "welcome"}, {"conn", c.conn}}, kWait)) << outputs(*wan);
        wan->writeStdin(Json({{"op", "send"}, {"conn", c.conn}, {"msg", c.message}}).dump() + "\n");
        EXPECT_TRUE(gateway.process->waitForOutput(c.line, kWait)) << gateway.output().substr(0, 20000);
    }
    const std::string out = gateway.output();
    // The ERROR as passed on to the local caller.
    const size_t relayed = out.find("[gw router WAMP Out] [8, 48, ");
    ASSERT_NE(relayed, std::string::npos) << out.substr(0, 20000);
    EXPECT_NE(out.substr(relayed, out.find('\n', relayed) - relayed).find(", {}, \"" + kForgedShown + "\"]"),
              std::string::npos)
        << out.substr(0, 20000);
    EXPECT_NE(out.find("[gw client WAMP In] [6, {}, \"" + std::string(256, 'r') + "... (2097152 bytes)\"]"),
              std::string::npos)
        << out.substr(0, 20000);
    EXPECT_EQ(firstForgedLine(out), "");

    // A join refused with such a reason.
    const int refusing = freePort();
    auto refuser = startAuthRouter(refusing, {"--send-at", "hello", Json({3, Json::object(), kForgedText}).dump()});
    GatewayProcess refused;
    refused.start({"-s", "vyr@ws://127.0.0.1:" + std::to_string(refusing) + "/ws", "-v"});
    EXPECT_TRUE(refused.process->waitForOutput("Connection failed '" + kForgedShown + "'", kWait))
        << refused.output() << refuser->output();
    EXPECT_EQ(firstForgedLine(refused.output()), "");
}

}  // namespace
}  // namespace vyr::test
