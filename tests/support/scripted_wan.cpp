/*
 * Brings up a chain of four processes for gateway tests: router and callee on the WAN side,
 * gateway and caller on the local side, or all on loopback when there is no link. start() launches
 * them in the order in which they depend on each other and reads their output for signs of
 * readiness. The first wait that fails sets `why` and returns false; what was started stays in the
 * members, so outputs() can still show it.
 */
#include "support/scripted_wan.h"

#include "support/ports.h"

namespace vyr {
namespace test {

namespace {
// Holds for each wait separately, so start() as a whole can take several times these 30 seconds.
const milliseconds kWait(30000);
}

ScriptedWanGateway::ScriptedWanGateway(const EmulatedWan* wanLink)
    : link(wanLink), routerPort(freePort()), gatewayPort(freePort()) {}

ProcessOptions ScriptedWanGateway::at(EmulatedWan::Side side) const {
    ProcessOptions options;
    options.pipeStdin = true;
    if (link) options.netns = link->netns(side);
    return options;
}

std::unique_ptr<Process> ScriptedWanGateway::localClient(const Json& steps) const {
    const Json script = {{"steps", steps}, {"stdin", true}, {"timeout_ms", 600000}};
    return startNode("client.js", {"ws://127.0.0.1:" + std::to_string(gatewayPort) + "/ws", "gw", script.dump()},
                     at(EmulatedWan::local));
}

bool ScriptedWanGateway::start(std::string& why) {
    // Across the link the router listens on every address of its side.
    router = startAuthRouter(routerPort, {"--realm", "vyr", "--host", link ? "0.0.0.0" : "127.0.0.1"},
                             at(EmulatedWan::wan));
    // The mark is the last step, so its line stands for both registrations being through.
    const Json calleeScript = {{"steps",
                                {{{"op", "register"}, {"procedure", "wan.hang"}, {"hold", 1000}},
                                 {{"op", "register"}, {"procedure", "wan.echo"}, {"echo", true}},
                                 {{"op", "mark"}, {"name", "ready"}}}},
                               {"stdin", true},
                               {"timeout_ms", 600000}};
    callee = startNode("client.js", {"ws://127.0.0.1:" + std::to_string(routerPort) + "/ws", "vyr", calleeScript.dump()},
                       at(EmulatedWan::wan));
    if (!waitForJson(*callee, {{"kind", "mark"}, {"name", "ready"}}, kWait)) {
        why = "the callee did not register";
        return false;
    }

    const std::string routerUrl = link ? EmulatedWan::url(EmulatedWan::wan, routerPort)
                                       : "ws://127.0.0.1:" + std::to_string(routerPort) + "/ws";
    ProcessOptions gatewayOptions = at(EmulatedWan::local);
    gatewayOptions.pipeStdin = false;
    gateway = std::make_unique<Process>(
        program("vyr_gateway"),
        std::vector<std::string>{"-s", "vyr@" + routerUrl, "--user", "gw", "-p", std::to_string(gatewayPort)},
        gatewayOptions);
    // The callee joins this router too, so the gateway's HELLO is picked out by the authid that
    // --user gives it.
    auto hello = waitForJson(*router, {{"kind", "hello"}, {"authid", "gw"}}, kWait);
    if (!hello) {
        why = "the gateway did not say HELLO";
        return false;
    }
    conn = (*hello)["conn"];
    // The gateway listens in the local side's namespace, where a probe from the test's own would
    // not find it, so with a link the probe runs inside. Without one, the member version also
    // gives up when the gateway exits.
    const bool listening = link ? link->run(EmulatedWan::local, [&] { return waitForPort(gatewayPort, kWait); })
                                : gateway->waitForPort(gatewayPort, kWait);
    if (!gateway->waitForOutput("connected to main router session=", kWait) || !listening) {
        why = "the gateway did not join";
        return false;
    }
    caller = localClient();
    if (!waitForJson(*caller, {{"kind", "joined"}}, kWait)) {
        why = "the caller did not join";
        return false;
    }
    return true;
}

std::string ScriptedWanGateway::outputs() const {
    std::string all;
    if (gateway) all += "--- gateway:\n" + gateway->output() + "\n";
    if (router) all += "--- WAN router:\n" + router->output() + "\n";
    if (callee) all += "--- callee:\n" + callee->output() + "\n";
    if (caller) all += "--- caller:\n" + caller->output() + "\n";
    return all;
}

}  // namespace test
}  // namespace vyr
