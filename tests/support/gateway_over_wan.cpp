/*
 * Brings the scene up in order of dependence: start launches the router, the callee and then any
 * gateway, and goes on only once the one before has shown that it is ready. startAt puts each of
 * them in its side's namespace. The processes stay in members, so the counters and outputs can
 * read what they wrote even after a failed start.
 */
#include "support/gateway_over_wan.h"

#include <algorithm>

#include "support/node_peers.h"
#include "support/ports.h"

namespace vyr {
namespace test {

namespace {

// Limits each wait on its own: the four waits in start can add up to about 120 seconds.
const milliseconds kWait(30000);

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

GatewayOverWan::GatewayOverWan(const EmulatedWan::Options& options, bool gateway)
    : link(options), throughGateway(gateway), routerPort(freePort()), gatewayPort(freePort()) {}

std::unique_ptr<Process> GatewayOverWan::startAt(EmulatedWan::Side side, const std::string& program,
                                                 const std::vector<std::string>& args, bool pipeStdin) const {
    ProcessOptions options;
    options.netns = link.netns(side);
    options.pipeStdin = pipeStdin;
    return std::make_unique<Process>(program, args, options);
}

// `steps` is pasted in as text, so it must already be a JSON array.
std::unique_ptr<Process> GatewayOverWan::autobahnAt(EmulatedWan::Side side, const Entry& to,
                                                    const std::string& steps) const {
    if (!haveNodeModules()) throw std::runtime_error("tests/js has no node_modules (npm ci)");
    const std::string script = R"({"stdin": true, "timeout_ms": 600000, "steps": )" + steps + "}";
    return startAt(side, "node", {nodeScript("client.js"), to.url(), to.realm, script}, true);
}

bool GatewayOverWan::start(std::string& why) {
    const std::string port = std::to_string(routerPort);
    routerProcess = startAt(EmulatedWan::wan, binaryDir() + "/tests/router_app/test_router",
                            {"--port", port, "--realm", "vyr", "--log-level", "info"});
    if (!routerProcess->waitForOutput("listening on " + port, kWait)) {
        why = "the WAN router did not start";
        return false;
    }
    callee = autobahnAt(EmulatedWan::wan, router(), R"([{"op": "register", "procedure": "wan.echo", "echo": true}])");
    if (!waitForJson(*callee, {{"kind", "registered"}}, kWait)) {
        why = "the callee did not register";
        return false;
    }
    if (!throughGateway) return true;
    gateway =
        startAt(EmulatedWan::local, program("vyr_gateway"),
                {"-s", "vyr@" + EmulatedWan::url(EmulatedWan::wan, routerPort), "-p", std::to_string(gatewayPort)});
    // The log line shows that the gateway has joined the router, the port that clients can
    // connect. The probe runs on a thread in the local side, because the gateway's loopback is
    // that namespace's own.
    if (!gateway->waitForOutput("connected to main router session=", kWait) ||
        !link.run(EmulatedWan::local, [&] { return waitForPort(gatewayPort, kWait); })) {
        why = "the gateway did not join the WAN router";
        return false;
    }
    return true;
}

GatewayOverWan::Entry GatewayOverWan::entry() const {
    if (throughGateway) return {"127.0.0.1", gatewayPort, "gw"};
    return {EmulatedWan::address(EmulatedWan::wan), routerPort, "vyr"};
}

// The first join is not a rejoin: three joins give 2, and max turns the -1 of a gateway that has
// not joined yet into 0.
int GatewayOverWan::rejoins() const {
    return gateway ? std::max(0, countOf(gateway->output(), "connected to main router session=") - 1) : 0;
}

// The text has to match the gateway's line letter for letter, all three n's included.
int GatewayOverWan::wanClosed() const {
    return gateway ? countOf(gateway->output(), "Connnection closed by server") : 0;
}

int GatewayOverWan::routerClosed() const {
    return routerProcess ? countOf(routerProcess->output(), "closing connection") : 0;
}

std::string GatewayOverWan::outputs() const {
    std::string all;
    if (gateway) all += "--- gateway:\n" + gateway->output() + "\n";
    if (routerProcess) all += "--- WAN router:\n" + routerProcess->output() + "\n";
    if (callee) all += "--- callee:\n" + callee->output() + "\n";
    return all;
}

}  // namespace test
}  // namespace vyr
