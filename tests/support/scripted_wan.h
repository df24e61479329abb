#pragma once

// vyr_gateway joined as "gw" to tests/js/auth_router.js (realm "vyr"), which takes commands
// on its standard input; at the router an autobahn callee of "wan.hang" (answered after
// 1 s) and "wan.echo", at the gateway an autobahn caller. All on loopback, or across an
// emulated WAN: the router and the callee on its wan side, the gateway and the caller on
// its local side.
//
//   ScriptedWanGateway scene;
//   std::string why;
//   ASSERT_TRUE(scene.start(why)) << why << scene.outputs();
//   scene.command({{"op", "deaf"}, {"conn", scene.conn}});

#include <memory>
#include <string>

#include "support/emulated_wan.h"
#include "support/node_peers.h"
#include "support/process.h"

namespace vyr {
namespace test {

class ScriptedWanGateway {
public:
    explicit ScriptedWanGateway(const EmulatedWan* link = nullptr);

    // Starts the router, the callee, the gateway and the caller, each once the one before
    // is ready; false with the reason in `why` when one is not.
    bool start(std::string& why);
    // A command line for the router.
    void command(const Json& c) const { router->writeStdin(c.dump() + "\n"); }
    // A step for the caller.
    void callerStep(const Json& step) const { caller->writeStdin(step.dump() + "\n"); }
    // An autobahn client at the gateway, on its side, running `steps` and then those written
    // to it.
    std::unique_ptr<Process> localClient(const Json& steps = Json::array()) const;
    // Everything the processes wrote, for failure messages.
    std::string outputs() const;

    const EmulatedWan* const link;
    const int routerPort;
    const int gatewayPort;
    int conn = 0;  // the gateway's connection at the router
    std::unique_ptr<Process> router, callee, gateway, caller;

private:
    ProcessOptions at(EmulatedWan::Side side) const;
};

}  // namespace test
}  // namespace vyr
