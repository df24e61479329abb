#pragma once

// vyr_gateway across an emulated WAN: the test router (realm "vyr") and an autobahn callee
// of "wan.echo" on the wan side, and, unless direct, vyr_gateway (realm "gw") on the local
// side joined to that router across the link. Local clients reach either the gateway or,
// direct, the router across the link (entry()).
//
//   GatewayOverWan scene({std::chrono::milliseconds(150)}, true);
//   std::string why;
//   if (!scene.start(why)) ...;
//   auto flooder = scene.makeAt<Flooder>(EmulatedWan::local, scene.entry().host, scene.entry().port,
//                                         scene.entry().realm, Flooder::Options{});

#include <memory>
#include <string>

#include "support/emulated_wan.h"
#include "support/process.h"

namespace vyr {
namespace test {

class GatewayOverWan {
public:
    struct Entry {
        std::string host;
        int port;
        std::string realm;
        std::string url() const { return "ws://" + host + ":" + std::to_string(port) + "/ws"; }
    };

    GatewayOverWan(const EmulatedWan::Options& link, bool throughGateway);

    // Starts the router, the callee and the gateway, each once it is ready; false with the
    // reason in `why` when one is not.
    bool start(std::string& why);

    // Where local clients publish and call.
    Entry entry() const;
    // The router from the wan side.
    Entry router() const { return {"127.0.0.1", routerPort, "vyr"}; }
    // Starts a process on a side.
    std::unique_ptr<Process> startAt(EmulatedWan::Side side, const std::string& program,
                                     const std::vector<std::string>& args, bool pipeStdin = false) const;
    // A peer of this process (a Flooder, a CountingSubscriber) made on a side, so that its
    // sockets and threads are there.
    template <typename T, typename... A>
    std::unique_ptr<T> makeAt(EmulatedWan::Side side, A... args) const {
        return link.run(side, [&] { return std::make_unique<T>(args...); });
    }
    // tests/js/client.js on a side, taking steps from its standard input after `steps`.
    std::unique_ptr<Process> autobahnAt(EmulatedWan::Side side, const Entry& to, const std::string& steps = "[]") const;

    // The gateway's joins to the WAN router after the first and its "Connnection closed by
    // server" lines, and the router's closed connections.
    int rejoins() const;
    int wanClosed() const;
    int routerClosed() const;
    // Everything the processes wrote, for failure messages.
    std::string outputs() const;

    EmulatedWan link;
    const bool throughGateway;
    const int routerPort;
    const int gatewayPort;
    std::unique_ptr<Process> routerProcess, callee, gateway;
};

}  // namespace test
}  // namespace vyr
