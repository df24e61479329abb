// vyr_gateway's forwarding under messages that the WAN side cannot take, and what local
// clients leave behind: oversized messages, announcements that make the WAN router hang up,
// WAN subscriptions and registrations that follow the local ones, the memory of clients
// that have gone, reserved topics and invalid error URIs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"
#include "transport/ws_peer.h"
#include "wamp/message.h"

namespace vyr::test {
namespace {

using wamp::Id;
using wamp::Message;

constexpr uint64_t kLimit = transport::WsPeer::maxMessageSize;
const char* const kClosed = "Connnection closed by server, waiting for router to be started again";

// A local client that sends messages exactly as built and keeps every message it gets.
class RawClient {
public:
    explicit RawClient(const std::string& url) {
        transport.onRecv = [this](void*, const uint8_t* data, size_t length) {
            received.push_back(Message::parse(data, length));
        };
        transport.connect(url);
    }

    bool join(const std::string& realm) {
        send(Message::makeHello(realm, "", {}));
        return waitFor([](const Message& m) { return m.type == wamp::WELCOME; }).has_value();
    }
    void send(const Message& m) {
        const wamp::Buffer bytes = m.serialize();
        transport.send(bytes.data, bytes.size);
    }
    // Services the connection until `done`, or until the wait is over.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || !connected()) return false;
            transport.service();
            transport.dispatchReceived();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Services the connection until a received message matches.
    std::optional<Message> waitFor(const std::function<bool(const Message&)>& match) {
        std::optional<Message> found;
        size_t seen = 0;
        pumpUntil([&] {
            for (; seen < received.size() && !found; ++seen)
                if (match(received[seen])) found = received[seen];
            return found.has_value();
        });
        return found;
    }
    std::optional<Message> reply(int type, Id request) {
        return waitFor([&](const Message& m) { return m.type == type && m.request == request; });
    }
    std::optional<Message> error(int requestType, Id request) {
        return waitFor([&](const Message& m) {
            return m.type == wamp::ERROR && m.requestType == requestType && m.request == request;
        });
    }
    bool connected() {
        return transport.getState() == transport::connecting || transport.getState() == transport::connected;
    }

    transport::WsPeer transport;
    std::vector<Message> received;
};

// A message from `make(n)` (n: the size of its one variable part) that serialises to exactly
// `size` bytes.
Message sized(uint64_t size, const std::function<Message(uint64_t n)>& make) {
    const uint64_t overhead = make(size).serializedSize() - size;
    Message m = make(size - overhead);
    EXPECT_EQ(m.serializedSize(), size);
    return m;
}

Message withBinary(Message m, uint64_t n) {
    wamp::PackBuffer pb;
    pb.push_back(static_cast<char>(0xc6));
    for (int shift = 24; shift >= 0; shift -= 8) pb.push_back(static_cast<char>((n >> shift) & 0xff));
    pb.resize(pb.size() + n, 'x');
    m.addEncodedArgument(pb.data(), pb.size());
    return m;
}

Json event(const std::string& topic, const Json& args) { return {{"kind", "event"}, {"topic", topic}, {"args", args}}; }
Json publish(const std::string& topic, const Json& args) {
    return {{"op", "publish"}, {"topic", topic}, {"args", args}};
}

// When each log line of `p` that holds `text` was written, in seconds of its day.
std::vector<double> loggedAt(const Process& p, const std::string& text) {
    std::vector<double> times;
    for (const std::string& line : p.stdoutLines()) {
        int h = 0, m = 0, sec = 0, ms = 0;
        if (line.find(text) != std::string::npos && std::sscanf(line.c_str(), "[%d:%d:%d.%d]", &h, &m, &sec, &ms) == 4)
            times.push_back(h * 3600.0 + m * 60.0 + sec + ms / 1000.0);
    }
    return times;
}
// Seconds from `from` to `to` of one log, across midnight.
double secondsBetween(double from, double to) { return to >= from ? to - from : to + 86400 - from; }

class GatewayForwardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
    }

    // The gateway against `endpoint`, joined and serving local clients.
    void startGateway(const std::string& endpoint) {
        gateway.start({"-s", endpoint});
        ASSERT_TRUE(gateway.running()) << gateway.output();
        ASSERT_TRUE(gateway.process->waitForOutput("connected to main router session=", kWait)) << gateway.output();
    }
    std::unique_ptr<Process> local(const std::vector<Json>& steps = {}) {
        return autobahnClient(gateway.url(), "gw", steps);
    }
    int drops() const { return countOf(gateway.output(), kClosed); }

    GatewayProcess gateway;
};

// The test router takes messages of up to our own limit: a local REGISTER, SUBSCRIBE, CALL
// or PUBLISH that fits it locally but not once forwarded (another request id, "exclude_me")
// is refused here, and the WAN link stays.
TEST_F(GatewayForwardingTest, MessagesTooBigOnceForwardedAreRefusedLocally) {
    WanRouter wan;
    ASSERT_TRUE(wan.start()) << wan.output();
    startGateway(wan.endpoint());
    auto w = autobahnClient(wan.url(), "vyr",
                            {{{"op", "subscribe"}, {"topic", "big"}},
                             {{"op", "register"}, {"procedure", "wan.echo"}, {"echo", true}},
                             mark("ready")});
    ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();
    RawClient c(gateway.url());
    ASSERT_TRUE(c.join("gw"));

    struct Case {
        const char* name;
        Message message;
        int refusal;  // the request type of the ERROR that answers it; 0: none is sent
    };
    // The largest forwarded REGISTER or SUBSCRIBE carries a 9-byte request id: 8 more than
    // these; a forwarded CALL a random one (8 more, but for a chance of 2^-21); a forwarded
    // PUBLISH 12 bytes of Options more.
    const std::vector<Case> cases{
        {"REGISTER", sized(kLimit - 3, [](uint64_t n) { return Message::makeRegister(11, std::string(n, 'p')); }),
         wamp::REGISTER},
        {"SUBSCRIBE", sized(kLimit - 3, [](uint64_t n) { return Message::makeSubscribe(12, std::string(n, 't')); }),
         wamp::SUBSCRIBE},
        {"CALL", sized(kLimit - 3, [](uint64_t n) { return withBinary(Message::makeCall(13, "wan.echo"), n); }),
         wamp::CALL},
        {"PUBLISH", sized(kLimit - 5, [](uint64_t n) { return withBinary(Message::makePublish(14, "big"), n); }), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.send(k.message);
        const std::string refused = std::string("local ") + k.name + " refused";
        ASSERT_TRUE(c.pumpUntil([&] { return gateway.output().find(refused) != std::string::npos; }))
            << gateway.output();
        if (k.refusal) {
            auto refused = c.error(k.refusal, k.message.request);
            ASSERT_TRUE(refused) << gateway.output();
            EXPECT_EQ(refused->error, "wamp.error.payload_size_exceeded");
        }
    }

    // Nothing reached the WAN router, which still serves the gateway's one session.
    Message small = Message::makePublish(15, "big");
    small.addArgument(int32_t(7));
    c.send(small);
    EXPECT_TRUE(c.pumpUntil([&] { return !waitForJsonCount(*w, event("big", {7}), 1, 0ms).empty(); }))
        << w->output() << gateway.output();
    EXPECT_EQ(waitForJsonCount(*w, {{"kind", "event"}}, 2, 0ms).size(), 1u) << w->output();
    Message echo = Message::makeCall(16, "wan.echo");
    echo.addArgument(int32_t(8));
    c.send(echo);
    EXPECT_TRUE(c.reply(wamp::RESULT, 16)) << gateway.output();
    EXPECT_EQ(drops(), 0) << gateway.output();
    EXPECT_EQ(countOf(gateway.output(), "connected to main router session="), 1) << gateway.output();
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(c.received.size(), 5u);  // WELCOME, three ERRORs, the RESULT
}

// A WAN router that takes messages of up to 1 MiB only hangs up on a bigger one. A local
// subscription or registration that it cannot take is announced again once, on its own,
// then held back until the link has stayed up for a minute: two drops in its first minute.
// A publication costs one. The other clients are served throughout and afterwards.
TEST_F(GatewayForwardingTest, WhatTheWanRouterCannotTakeCostsAFewDropsOnly) {
    const uint64_t wanLimit = 1024 * 1024;
    struct Case {
        const char* name;
        std::function<Message()> make;
        int drops;
        const char* heldBack;
    };
    const std::vector<Case> cases{
        {"subscription", [&] { return Message::makeSubscribe(1, std::string(2 * wanLimit, 't')); }, 2,
         "WAN SUBSCRIBE 'tttt"},
        {"registration", [&] { return Message::makeRegister(1, std::string(2 * wanLimit, 'p')); }, 2,
         "WAN REGISTER 'pppp"},
        {"publication", [&] { return withBinary(Message::makePublish(1, "t"), 2 * wanLimit); }, 1, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int port = freePort();
        auto wan = startAuthRouter(port, {"--realm", "vyr", "--max-payload", std::to_string(wanLimit)});
        const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
        gateway = GatewayProcess();
        startGateway("vyr@" + url);
        auto w = autobahnClient(url, "vyr",
                                {{{"op", "register"}, {"procedure", "wan.echo"}, {"echo", true}}, mark("ready")});
        ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();
        auto keeper = local({{{"op", "subscribe"}, {"topic", "t"}}, mark("ready")});
        ASSERT_TRUE(waitForJson(*keeper, marked("ready"), kWait)) << keeper->output();

        RawClient big(gateway.url());
        ASSERT_TRUE(big.join("gw"));
        big.send(k.make());
        ASSERT_TRUE(big.pumpUntil([&] { return drops() >= k.drops; })) << gateway.output();
        if (k.heldBack) {
            ASSERT_TRUE(gateway.process->waitForOutput("once the link has stayed up for 60 s", kWait))
                << gateway.output();
            EXPECT_EQ(countOf(gateway.output(), k.heldBack), 2) << gateway.output();  // made again once, held back
        }
        // Joined again, the gateway serves everyone: a WAN call, the WAN publication to the
        // other local subscriber.
        ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", k.drops + 1))
            << gateway.output();
        EXPECT_TRUE(request(*keeper, call("wan.echo", {"x"}), result("wan.echo", {"x"}))) << keeper->output();
        send(*w, publish("t", {1}));
        EXPECT_TRUE(waitForJson(*keeper, event("t", {1}), kWait)) << keeper->output() << gateway.output();
        // No further drop, while the local client that caused them stays.
        EXPECT_TRUE(request(*keeper, call("wan.echo", {"y"}), result("wan.echo", {"y"}))) << keeper->output();
        big.pumpUntil([] { return false; }, 2s);
        EXPECT_EQ(drops(), k.drops) << gateway.output();
        // The WAN router closed as many connections, each of them the gateway's.
        EXPECT_EQ(waitForJsonCount(*wan, {{"kind", "closed"}}, k.drops + 1, 0ms).size(), static_cast<size_t>(k.drops))
            << wan->output();
        EXPECT_TRUE(big.connected());
        EXPECT_TRUE(keeper->running()) << keeper->output();
    }
}

// Past its first minute, an announcement that the WAN router never takes is made again
// once the link has stayed up for a minute, and then only after ten: the link is dropped
// once more, and the other clients are served before and after.
TEST_F(GatewayForwardingTest, WhatTheWanRouterCannotTakeWaitsForAStableLink) {
    const uint64_t wanLimit = 1024 * 1024;
    const int port = freePort();
    auto wan = startAuthRouter(port, {"--realm", "vyr", "--max-payload", std::to_string(wanLimit)});
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    startGateway("vyr@" + url);
    auto w = autobahnClient(url, "vyr", {{{"op", "register"}, {"procedure", "wan.echo"}, {"echo", true}}, mark("ready")});
    ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();
    auto keeper = local({{{"op", "subscribe"}, {"topic", "t"}}, mark("ready")});
    ASSERT_TRUE(waitForJson(*keeper, marked("ready"), kWait)) << keeper->output();

    RawClient big(gateway.url());
    ASSERT_TRUE(big.join("gw"));
    big.send(Message::makeSubscribe(1, std::string(2 * wanLimit, 't')));
    ASSERT_TRUE(big.pumpUntil([&] { return drops() >= 2; })) << gateway.output();
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", 3)) << gateway.output();
    // Served while it waits.
    auto echoed = [&](int n) { return request(*keeper, call("wan.echo", {n}), result("wan.echo", {n})).has_value(); };
    EXPECT_TRUE(echoed(1)) << keeper->output();
    ASSERT_TRUE(big.pumpUntil([&] { return drops() >= 3; }, 120s)) << gateway.output();
    EXPECT_TRUE(gateway.process->waitForOutput("3 times in a row", kWait)) << gateway.output();
    EXPECT_TRUE(gateway.process->waitForOutput("once the link has stayed up for 600 s", kWait)) << gateway.output();
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", 4)) << gateway.output();
    EXPECT_TRUE(echoed(2)) << keeper->output();
    send(*w, publish("t", {3}));
    EXPECT_TRUE(waitForJson(*keeper, event("t", {3}), kWait)) << keeper->output() << gateway.output();
    big.pumpUntil([] { return false; }, 2s);
    EXPECT_EQ(drops(), 3) << gateway.output();

    // The third drop came a minute after the second rejoin, by the gateway's own clock.
    const auto joins = loggedAt(*gateway.process, "connected to main router session=");
    const auto closes = loggedAt(*gateway.process, kClosed);
    ASSERT_EQ(joins.size(), 4u);
    ASSERT_EQ(closes.size(), 3u);
    const double waited = secondsBetween(joins[2], closes[2]);
    EXPECT_GE(waited, 59.9);
    EXPECT_LE(waited, 90.0);
    RecordProperty("seconds_before_third_drop", std::to_string(waited));
    EXPECT_TRUE(big.connected());
}

// A WAN router restarted right after the gateway joined, before it answered anything, and
// again: a subscription and a registration lost twice, each while it was made again on its
// own, are made again once the link has stayed up for a minute; the rest at once.
TEST_F(GatewayForwardingTest, AnnouncementsLostTwiceComeBackOnceTheLinkIsStable) {
    WanRouter wan;
    ASSERT_TRUE(wan.start()) << wan.output();
    startGateway(wan.endpoint());
    std::vector<Json> steps;
    const int topics = 5;
    for (int i = 0; i < topics; ++i) steps.push_back({{"op", "subscribe"}, {"topic", "t" + std::to_string(i)}});
    steps.push_back({{"op", "register"}, {"procedure", "local.p"}, {"echo", true}});
    steps.push_back(mark("ready"));
    auto c = local(steps);
    ASSERT_TRUE(waitForJson(*c, marked("ready"), kWait)) << c->output();
    ASSERT_TRUE(waitCount(*wan.process, "On REGISTER 'local.p'", 1)) << wan.output();

    // Restarts that end the router as soon as an announcement reaches it: at the first, all
    // are lost; at the second, "t0", made again on its own; at the third, which takes the
    // SUBSCRIBEs, "local.p", made again on its own after them.
    const struct {
        const char* exitOn;
        const char* lost;
    } restarts[] = {
        {"32,64", "WAN REGISTER 'local.p' unanswered at the loss of the WAN link: made again on its own"},
        {"32,64", "WAN SUBSCRIBE 't0' unanswered at the loss of the WAN link 2 times in a row"},
        {"64", "WAN REGISTER 'local.p' unanswered at the loss of the WAN link 2 times in a row"},
    };
    int joins = 1;
    for (const auto& restart : restarts) {
        SCOPED_TRACE(restart.lost);
        if (wan.process) wan.stop();
        auto restarted = startAuthRouter(wan.port, {"--realm", "vyr", "--exit-on", restart.exitOn});
        ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", ++joins)) << gateway.output();
        EXPECT_EQ(restarted->waitExit(kWait), 0) << restarted->output();
        ASSERT_TRUE(gateway.process->waitForOutput(restart.lost, kWait)) << gateway.output();
    }
    EXPECT_EQ(countOf(gateway.output(), "unanswered at the loss of the WAN link: made again on its own"), topics + 1)
        << gateway.output();
    EXPECT_EQ(countOf(gateway.output(), "2 times in a row"), 2) << gateway.output();

    // A stable router at last.
    ASSERT_TRUE(wan.start()) << wan.output();
    ASSERT_TRUE(waitCount(*gateway.process, "connected to main router session=", ++joins)) << gateway.output();
    const auto joined = std::chrono::steady_clock::now();
    auto w = autobahnClient(wan.url(), "vyr", {mark("ready")});
    ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();
    // What was lost once is back at once.
    send(*w, publish("t4", {1}));
    EXPECT_TRUE(waitForJson(*c, event("t4", {1}), kWait)) << c->output() << gateway.output();
    EXPECT_EQ(countOf(wan.output(), "on SUBSCRIBE on 't0'"), 0) << wan.output();
    // What was lost twice within 90 s, one after the other.
    auto left = [&] {
        return std::chrono::duration_cast<milliseconds>(joined + 90s - std::chrono::steady_clock::now());
    };
    ASSERT_TRUE(waitCount(*wan.process, "On REGISTER 'local.p'", 1, left())) << wan.output() << gateway.output();
    ASSERT_TRUE(waitCount(*wan.process, "on SUBSCRIBE on 't0'", 1, left())) << wan.output() << gateway.output();
    const double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - joined).count();
    EXPECT_EQ(countOf(wan.output(), "on SUBSCRIBE on 't0'"), 1) << wan.output();
    send(*w, publish("t0", {2}));
    EXPECT_TRUE(waitForJson(*c, event("t0", {2}), kWait)) << c->output() << gateway.output();
    EXPECT_TRUE(request(*w, call("local.p", {"z"}), result("local.p", {"z"}))) << w->output() << gateway.output();
    EXPECT_EQ(countOf(gateway.output(), "connected to main router session="), joins) << gateway.output();
    RecordProperty("seconds_until_back", std::to_string(back));
}

// The WAN subscription of a topic goes with its last local subscriber, the WAN registration
// with its local callee, whichever way they go.
TEST_F(GatewayForwardingTest, WanSubscriptionsAndRegistrationsFollowTheLocalOnes) {
    WanRouter wan;
    ASSERT_TRUE(wan.start()) << wan.output();
    startGateway(wan.endpoint());
    auto w = autobahnClient(wan.url(), "vyr", {mark("ready")});
    ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();
    auto wanLog = [&](const std::string& text, int n) { return waitCount(*wan.process, text, n); };
    const Json subscribeT = {{"op", "subscribe"}, {"topic", "t"}};
    const Json registerP = {{"op", "register"}, {"procedure", "local.p"}, {"echo", true}};

    auto a = local({subscribeT, {{"op", "subscribe"}, {"topic", "u"}}, mark("ready")});
    auto b = local({subscribeT, mark("ready")});
    auto callee = local({registerP, mark("ready")});
    for (Process* p : {a.get(), b.get(), callee.get()}) ASSERT_TRUE(waitForJson(*p, marked("ready"), kWait));
    ASSERT_TRUE(wanLog("On REGISTER 'local.p' in realm 'vyr'", 1)) << wan.output();

    // One of two subscribers goes: the WAN subscription stays.
    ASSERT_TRUE(request(*a, {{"op", "unsubscribe"}, {"topic", "t"}}, {{"kind", "unsubscribed"}, {"topic", "t"}}));
    send(*w, publish("t", {1}));
    ASSERT_TRUE(waitForJson(*b, event("t", {1}), kWait)) << b->output() << gateway.output();
    EXPECT_EQ(countOf(wan.output(), "on UNSUBSCRIBE"), 0) << wan.output();
    // The last one goes: so does the WAN subscription; a new subscriber gets a new one.
    ASSERT_TRUE(request(*b, {{"op", "unsubscribe"}, {"topic", "t"}}, {{"kind", "unsubscribed"}, {"topic", "t"}}));
    ASSERT_TRUE(wanLog("on UNSUBSCRIBE", 1)) << wan.output();
    auto c = local({subscribeT, mark("ready")});
    ASSERT_TRUE(waitForJson(*c, marked("ready"), kWait));
    ASSERT_TRUE(wanLog("on SUBSCRIBE on 't'", 2)) << wan.output();
    send(*w, publish("t", {2}));
    EXPECT_TRUE(waitForJson(*c, event("t", {2}), kWait)) << c->output();

    // The callee unregisters, registers again, and is killed.
    ASSERT_TRUE(request(*callee, {{"op", "unregister"}, {"procedure", "local.p"}},
                        {{"kind", "unregistered"}, {"procedure", "local.p"}}));
    ASSERT_TRUE(wanLog("On UNREGISTER", 1)) << wan.output();
    EXPECT_TRUE(request(*w, call("local.p"), callError("local.p", "wamp.error.no_such_procedure"))) << w->output();
    ASSERT_TRUE(request(*callee, registerP, {{"kind", "registered"}, {"procedure", "local.p"}}));
    ASSERT_TRUE(wanLog("On REGISTER 'local.p' in realm 'vyr'", 2)) << wan.output();
    EXPECT_TRUE(request(*w, call("local.p", {"z"}), result("local.p", {"z"}))) << w->output();
    callee->kill();
    ASSERT_TRUE(wanLog("On UNREGISTER", 2)) << wan.output();
    // The last subscribers of "u" and "t" leave.
    a->kill();
    c->kill();
    ASSERT_TRUE(wanLog("on UNSUBSCRIBE", 3)) << wan.output();
    EXPECT_TRUE(request(*w, call("local.p"), callError("local.p", "wamp.error.no_such_procedure"))) << w->output();
    EXPECT_EQ(drops(), 0) << gateway.output();
}

// Many topics, some of them large, and many procedures from clients that then leave: the
// gateway's memory comes back to within a few MiB of where it started.
TEST_F(GatewayForwardingTest, MemoryOfDepartedClientsIsGivenBack) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
#endif
    WanRouter wan;
    ASSERT_TRUE(wan.start("vyr", "info")) << wan.output();  // its debug lines would hold the big topics
    startGateway(wan.endpoint());
    const int pid = gateway.process->pid();
    const uint64_t startKb = procStatus(pid, "VmRSS");

    const int clients = 4, shortTopics = 2500, bigTopics = 5, procedures = 250;
    const uint64_t bigSize = 1024 * 1024;
    {
        std::vector<std::unique_ptr<RawClient>> raw;
        for (int i = 0; i < clients; ++i) {
            raw.push_back(std::make_unique<RawClient>(gateway.url()));
            ASSERT_TRUE(raw.back()->join("gw"));
        }
        for (int i = 0; i < clients; ++i) {
            RawClient& r = *raw[i];
            const std::string prefix = "vyr.memory." + std::to_string(i) + ".";
            uint64_t request = 1;
            for (int t = 0; t < bigTopics; ++t)
                r.send(Message::makeSubscribe(request++, prefix + std::to_string(t) + std::string(bigSize, 'b')));
            for (int p = 0; p < procedures; ++p)
                r.send(Message::makeRegister(request++, prefix + "p" + std::to_string(p)));
            for (int t = 0; t < shortTopics; ++t) r.send(Message::makeSubscribe(request++, prefix + std::to_string(t)));
            // Its own publication comes back once the WAN router has every WAN SUBSCRIBE before it.
            Message last = Message::makePublish(request, prefix + std::to_string(shortTopics - 1));
            last.addArgument(int32_t(i));
            r.send(last);
        }
        for (auto& r : raw)
            ASSERT_TRUE(r->waitFor([](const Message& m) { return m.type == wamp::EVENT; })) << gateway.output();
        EXPECT_GT(procStatus(pid, "VmRSS"), startKb + clients * bigTopics * bigSize / 1024);
    }
    // Within a few MiB of the start, once the WAN router has answered the UNSUBSCRIBEs and
    // UNREGISTERs and the gateway has taken their answers in.
    const uint64_t boundKb = startKb + 6 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (procStatus(pid, "VmRSS") > boundKb && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_LE(procStatus(pid, "VmRSS"), boundKb) << "started at " << startKb << " kB";
    RecordProperty("rss_start_kb", static_cast<int>(startKb));
    RecordProperty("rss_after_kb", static_cast<int>(procStatus(pid, "VmRSS")));

    // The gateway still serves: a new subscriber of a topic that was there before.
    auto w = autobahnClient(wan.url(), "vyr", {mark("ready")});
    auto again = local({{{"op", "subscribe"}, {"topic", "vyr.memory.0.0"}}, mark("ready")});
    ASSERT_TRUE(waitForJson(*again, marked("ready"), kWait)) << again->output();
    ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();
    send(*w, publish("vyr.memory.0.0", {3}));
    EXPECT_TRUE(waitForJson(*again, event("vyr.memory.0.0", {3}), kWait)) << again->output() << gateway.output();
}

// A local PUBLISH below "wamp." is refused as the router refuses one, so that no WAN router
// passes it on as a meta event; a local callee's ERROR with an invalid URI reaches the WAN
// caller under a valid one (autobahn-python drops its connection on an invalid one).
TEST_F(GatewayForwardingTest, ReservedTopicsAndInvalidErrorUrisStayHere) {
    WanRouter wan;
    ASSERT_TRUE(wan.start()) << wan.output();
    startGateway(wan.endpoint());
    auto w = autobahnClient(wan.url(), "vyr",
                            {{{"op", "subscribe"}, {"topic", "wamp.session.on_leave"}},
                             {{"op", "subscribe"}, {"topic", "t"}},
                             mark("ready")});
    ASSERT_TRUE(waitForJson(*w, marked("ready"), kWait)) << w->output();

    auto c = local({{{"op", "register"}, {"procedure", "local.bad"}, {"error", "not a uri at all"},
                     {"error_args", {"why"}}},
                    mark("ready")});
    ASSERT_TRUE(waitForJson(*c, marked("ready"), kWait)) << c->output();
    const Json forged = {{"op", "publish"}, {"topic", "wamp.session.on_leave"}, {"args", {123}}};
    Json acknowledged = forged;
    acknowledged["options"] = {{"acknowledge", true}};
    const Json refused = {
        {"kind", "publish_error"}, {"topic", "wamp.session.on_leave"}, {"error", "wamp.error.invalid_uri"}};
    EXPECT_TRUE(request(*c, acknowledged, refused)) << c->output();
    EXPECT_TRUE(request(*c, forged, {{"kind", "publish_sent"}, {"topic", "wamp.session.on_leave"}})) << c->output();
    send(*c, publish("t", {1}));
    ASSERT_TRUE(waitForJson(*w, event("t", {1}), kWait)) << w->output();
    EXPECT_TRUE(waitForJsonCount(*w, event("wamp.session.on_leave", {123}), 1, 0ms).empty()) << w->output();

    ASSERT_TRUE(waitCount(*wan.process, "On REGISTER 'local.bad'", 1)) << wan.output();
    auto caller = startPythonCaller(wan.url(), "vyr", Json::array({{{"procedure", "local.bad"}, {"args", {1}}},
                                                                   {{"procedure", "local.bad"}, {"args", {2}}}}));
    EXPECT_EQ(caller->waitExit(kWait), 0) << caller->output() << gateway.output();
    const auto errors = waitForJsonCount(*caller, {{"kind", "call_error"}}, 2, 0ms);
    ASSERT_EQ(errors.size(), 2u) << caller->output();
    for (const Json& e : errors) {
        EXPECT_EQ(e["error"], "wamp.error.runtime_error");
        EXPECT_EQ(e["args"], Json({"not a uri at all", "why"}));
    }
}

}  // namespace
}  // namespace vyr::test
