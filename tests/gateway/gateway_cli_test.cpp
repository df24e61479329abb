// vyr_gateway's command line, start-up errors, endpoints, logging levels and its loop's
// sleeping rule.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace vyr::test {
namespace {

// Runs the real gateway as a child process and judges it from outside, by its exit status, its
// output and what the kernel reports about it. The first tests need no router: they cover option
// parsing, a taken port and endpoints that cannot be reached. The GatewayLoop tests start a WAN
// router, then one gateway per case, and optionally a local client that must be counted before
// anything is measured. Log levels are read from the text of both processes, and the sleeping rule
// from a one-second sample of context switches and CPU time.
TEST(GatewayCli, HelpVersionAndParseErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> shown;
    };
    // The port cases sit just outside the accepted range, 0 below 1 and 65536 above 65535, with -1
    // for a negative value. "many" is no number at all and "-w" lacks its value, so for these only
    // the option's name is expected in the message.
    const std::vector<Case> cases{
        {{"--help"},
         0,
         {"VYR gateway", "-p <int>,  --port <int>", "Gateway port", "-r <string>,  --realm <string>", "Gateway realm",
          "-s <std::string>,  --server <std::string>",
          "WAN server endpoint (", "<realm>@<protocol>://<server_ip>[:<server_port>][<server_path>] )", "verbose mode",
          "quiet mode", "-w <int>,  --wait <int>", "wait time in micros", "--user <std::string>", "user name",
          "--password <std::string>", "password"}},
        {{"--version"}, 0, {"0.9"}},
        {{"--no-such-option"}, 1, {"--no-such-option"}},
        {{"-p", "many"}, 1, {"-p"}},
        {{"-p", "0"}, 1, {"does not meet constraint: a port from 1 to 65535"}},
        {{"--port", "65536"}, 1, {"does not meet constraint: a port from 1 to 65535"}},
        {{"-p", "-1"}, 1, {"does not meet constraint: a port from 1 to 65535"}},
        {{"-w"}, 1, {"-w"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Process p(gatewayPath(), c.args);
        EXPECT_EQ(p.waitExit(kWait), c.status) << p.output();
        for (const auto& text : c.shown) EXPECT_NE(p.output().find(text), std::string::npos) << text << p.output();
        // Help, version and parse errors must all end the program before it announces its start.
        EXPECT_EQ(p.output().find("starting vyr gateway"), std::string::npos) << p.output();
    }
}

TEST(GatewayCli, LocalPortTakenEndsWithError) {
    const int port = freePort();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Listening on every interface makes the port clash whichever local address the gateway binds.
    // The descriptor stays open until the process has exited, or the port would be free again.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    Process p(gatewayPath(), {"-p", std::to_string(port), "-s", "vyr@ws://127.0.0.1:1/ws"});
    EXPECT_EQ(p.waitExit(kWait), 1) << p.output();
    // rfind with position 0 matches only at the very beginning, so stderr has to start with
    // "error: ".
    EXPECT_EQ(p.stderrText().rfind("error: ", 0), 0u) << p.output();
    EXPECT_NE(p.stderrText().find(std::to_string(port)), std::string::npos) << p.output();
    ::close(fd);
}

// Endpoints that lead nowhere: the gateway says so and keeps trying every 2 s.
TEST(GatewayCli, UnusableEndpointsAreRetried) {
    // Nothing is expected to listen on this port. Without "<realm>@" in front the endpoint is
    // malformed; with it the endpoint is well formed and only the connection fails.
    const std::string unused = "ws://127.0.0.1:" + std::to_string(freePort()) + "/ws";
    struct Case {
        std::vector<std::string> server;
        std::string logged;
    };
    const std::vector<Case> cases{
        {{}, "invalid endpoint ''"},
        {{"-s", unused}, "invalid endpoint '" + unused + "'"},
        {{"-s", "vyr@" + unused}, "starting vyr gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        GatewayProcess gw;
        gw.start(c.server);
        EXPECT_TRUE(gw.process->waitForOutput(c.logged, kWait)) << gw.output();
        // Two messages are needed, since one would only show the first failure and not that the
        // attempts go on.
        EXPECT_TRUE(waitCount(*gw.process, "Websocket connection failed, retrying...", 2)) << gw.output();
        EXPECT_EQ(gw.output().find("running..."), std::string::npos) << gw.output();
        EXPECT_TRUE(gw.process->running());
    }
}

class GatewayLoop : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running.
        if (!haveNodeModules()) GTEST_SKIP() << "tests/js has no node_modules (npm ci)";
        ASSERT_TRUE(wan.start()) << wan.output();
    }
    void startGateway(std::vector<std::string> extra) {
        extra.push_back("-s");
        extra.push_back(wan.endpoint());
        gateway.start(extra);
        // A fatal assertion returns only from this helper; the calling test continues with the
        // failure recorded.
        ASSERT_TRUE(gateway.running()) << gateway.output();
    }
    // Joins one local client and waits until the gateway counted it.
    std::unique_ptr<Process> localUser() {
        auto c = autobahnClient(gateway.url(), "gw");
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The "1 users" text below presumes a gateway with no other client.
        EXPECT_NE(joined(*c), 0u) << c->output() << gateway.output();
        EXPECT_TRUE(gateway.process->waitForOutput("connected, 1 users", kWait)) << gateway.output();
        return c;
    }

    // Members are destroyed in reverse order, so the gateway goes before the router it is
    // connected to.
    WanRouter wan;
    GatewayProcess gateway;
};

TEST_F(GatewayLoop, VerbositySetsTheLevels) {
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "no -v");
        // A fresh process starts with empty output, so the searches below cannot match lines of
        // the previous round. The router is kept, and its output accumulates across both rounds.
        gateway = GatewayProcess();
        startGateway(verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
        // The router has seen one HELLO in the round without -v and two in the round with it,
        // hence the count.
        auto c = localUser();
        // The WAN router has taken the gateway's HELLO; then the forwarded PUBLISH.
        ASSERT_TRUE(waitCount(*wan.process, "received HELLO for realm 'vyr'", verbose ? 2 : 1)) << wan.output();
        // Counted after the HELLO arrived and before publishing, so that one more received message
        // stands for the forwarded PUBLISH.
        const int received = countOf(wan.output(), "[test router WAMP In]");
        send(*c, {{"op", "publish"}, {"topic", "t"}, {"args", {1}}});
        ASSERT_TRUE(waitCount(*wan.process, "[test router WAMP In]", received + 1)) << wan.output();
        // The gateway logged the PUBLISH before it forwarded it, but its output comes
        // through another pipe than the router's.
        if (verbose) {
            // Only the verbose round can wait for this line; in the other one it must be absent.
            ASSERT_TRUE(gateway.process->waitForOutput("[T] [gw router WAMP In]", kWait)) << gateway.output();
        }
        const std::string out = gateway.output();
        // "wamp_log" at trace, "transport_log" at debug only; nothing below info without -v.
        EXPECT_EQ(out.find("[T] [gw router WAMP In]") != std::string::npos, verbose) << out;
        EXPECT_EQ(out.find("[D] ws client session established") != std::string::npos, verbose) << out;
        // Expected in neither round, so -v must not bring out this line either.
        EXPECT_EQ(out.find("onFrameRecv"), std::string::npos) << out;
        if (!verbose) {
            EXPECT_EQ(out.find("[D]"), std::string::npos) << out;
        }
    }
}

// How often the loop sleeps shows in the gateway's voluntary context switches (each sleep
// is one; polling makes none) and in its CPU use.
struct LoopSample {
    // Voluntary context switches during the sample, not scaled to the time that really passed.
    uint64_t sleeps = 0;
    double cpu = 0;  // share of one core
};

LoopSample sampleLoop(int pid) {
    auto ticks = [pid] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The second field of the stat line is the program name in parentheses, which may itself
        // contain spaces or parentheses. Cutting after the last ')' and the space behind it leaves
        // the text starting at field 3.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        uint64_t sum = 0;
        // i follows the kernel's field numbers, counted from 1. Fields 14 and 15 are the user and
        // system time in clock ticks, and their sum is the CPU time used so far.
        for (int i = 3; i <= 15 && (fields >> field); ++i)
            if (i == 14 || i == 15) sum += std::stoull(field);
        return sum;
    };
    const uint64_t switches0 = procStatus(pid, "voluntary_ctxt_switches");
    const uint64_t ticks0 = ticks();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1000ms);
    LoopSample s;
    s.sleeps = procStatus(pid, "voluntary_ctxt_switches") - switches0;
    // The elapsed time is measured because the sleep may last longer than asked, which would
    // otherwise inflate the CPU share.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Ticks over ticks per second give CPU seconds, and dividing by the elapsed time gives the
    // share: 50 ticks at 100 per second over 1 s are 0.5.
    s.cpu = static_cast<double>(ticks() - ticks0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    return s;
}

TEST_F(GatewayLoop, SleepsWithoutUsersOrWhenQuiet) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool withUser;
        // True expects at least 100 switches in the sample, false at most 30. It therefore means
        // frequent short sleeps, not whether the loop sleeps at all.
        bool sleeps;
    };
    // With 200000 micros the loop sleeps about 1000000 / 200000 = 5 times a second, which falls
    // under the limit of 30, so that case is marked false although it does sleep.
    const std::vector<Case> cases{
        {"no user", {}, false, true},
        {"one user", {}, true, false},
        {"one user, quiet", {"-q"}, true, true},
        {"no user, wait 200 ms", {"-w", "200000"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway = GatewayProcess();
        startGateway(c.args);
        // Declared outside the if so that the client stays connected while the loop is sampled; it
        // is gone before the next round replaces the gateway.
        std::unique_ptr<Process> user;
        if (c.withUser) user = localUser();
        const LoopSample s = sampleLoop(gateway.process->pid());
        // 1 ms sleeps give hundreds a second even on a loaded machine; polling or 200 ms
        // sleeps give a handful.
        if (c.sleeps) {
            EXPECT_GE(s.sleeps, 100u) << s.cpu;
            // Many switches alone could also come from a busy loop, so the CPU share must be low
            // as well. The polling case has no CPU check.
            EXPECT_LT(s.cpu, 0.5) << s.sleeps;
        } else {
            EXPECT_LE(s.sleeps, 30u) << s.cpu;
        }
        // The message must appear exactly once with -q and not at all in the other cases,
        // including the one that sets its own wait time.
        const bool quiet = c.args.size() == 1 && c.args[0] == "-q";
        EXPECT_EQ(countOf(gateway.output(), "Quiet mode enabled, wait time= 1000 micros"), quiet ? 1 : 0)
            << gateway.output();
    }
}

}  // namespace
}  // namespace vyr::test
