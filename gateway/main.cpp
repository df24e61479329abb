// vyr_gateway: a local WAMP router whose clients' traffic goes to a remote ("WAN") router
// through one client session.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <tclap/CmdLine.h>

#include "forwarding.h"
#include "transport/network_peer.h"
#include "transport/port_constraint.h"
#include "transport/ws_peer.h"
#include "wamp/client.h"
#include "wamp/router.h"

namespace {

using vyr::transport::WsPeer;

struct Options {
    int32_t port = 9998;
    std::string realm = "gw";
    std::string server;
    bool verbose = false;
    bool quiet = false;
    int32_t wait = 1000;
    std::string user;
    std::string password;
};

void parse(Options& o, int argc, char** argv) {
    try {
        TCLAP::CmdLine cmd("VYR gateway", ' ', "0.9", true);
        vyr::transport::PortConstraint portRange;
        TCLAP::ValueArg<int32_t> port("p", "port", "Gateway port", false, o.port, &portRange, cmd);
        TCLAP::ValueArg<std::string> realm("r", "realm", "Gateway realm", false, o.realm, "string", cmd);
        TCLAP::ValueArg<std::string> server(
            "s", "server", "WAN server endpoint ( <realm>@<protocol>://<server_ip>[:<server_port>][<server_path>] )",
            false, o.server, "std::string", cmd);
        TCLAP::SwitchArg verbose("v", "verbose", "verbose mode", cmd, false);
        TCLAP::SwitchArg quiet("q", "quiet", "quiet mode", cmd, false);
        TCLAP::ValueArg<int32_t> wait("w", "wait", "wait time in micros", false, o.wait, "int", cmd);
        TCLAP::ValueArg<std::string> user("", "user", "user name", false, o.user, "std::string", cmd);
        TCLAP::ValueArg<std::string> password("", "password", "password", false, o.password, "std::string", cmd);
        cmd.parse(argc, argv);
        o.port = port.getValue();
        o.realm = realm.getValue();
        o.server = server.getValue();
        o.verbose = verbose.getValue();
        o.quiet = quiet.getValue();
        o.wait = wait.getValue();
        o.user = user.getValue();
        o.password = password.getValue();
    } catch (const TCLAP::ArgException& e) {
        std::cerr << "error: " << e.error() << " for arg " << e.argId() << std::endl;
    }
}

std::shared_ptr<spdlog::logger> consoleLogger(const std::string& name, spdlog::level::level_enum level) {
    auto logger = spdlog::get(name);
    if (!logger) logger = spdlog::stdout_color_mt(name, spdlog::color_mode::automatic);
    logger->set_level(level);
    return logger;
}

void sleepMicros(int64_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }

// While the WAN is down local clients are still served (each CALL is answered
// "wamp.error.canceled"), so that the connections of those that leave are closed and
// their descriptors freed.
void serveLocal(WsPeer& local) {
    local.service();
    local.dispatchReceived();
}

void waitServingLocal(WsPeer& local, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    do {
        serveLocal(local);
        sleepMicros(1000);
    } while (std::chrono::steady_clock::now() < end);
}

// What was queued for the WAN router (the answer to its GOODBYE) leaves before the
// connection is closed.
void flushWan(WsPeer& wan) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (wan.getState() == vyr::transport::connected && wan.pendingWrites() &&
           std::chrono::steady_clock::now() < end) {
        wan.service();
        sleepMicros(1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse(o, argc, argv);
    std::signal(SIGPIPE, SIG_IGN);

    auto log = consoleLogger("logger", o.verbose ? spdlog::level::trace : spdlog::level::info);
    spdlog::set_pattern("[%H:%M:%S.%e] [%L] %v");
    consoleLogger(vyr::wamp::logger_name(), o.verbose ? spdlog::level::trace : spdlog::level::info);
    consoleLogger(vyr::transport::logger_name(), o.verbose ? spdlog::level::debug : spdlog::level::info);

    WsPeer local;
    try {
        local.bind("ws://*:" + std::to_string(o.port));
    } catch (const std::exception& e) {
        std::cerr << "error: cannot listen on port " << o.port << " : " << e.what() << std::endl;
        return 1;
    }
    log->info("starting vyr gateway port '{}', realm='{}'", o.port, o.realm);

    vyr::wamp::Router router("gw router", &local, true);
    router.addRealm(o.realm);

    std::string wanRealm = o.server;
    std::string wanUrl = o.server;
    const size_t at = o.server.find('@');
    if (at == std::string::npos) {
        log->error("invalid endpoint '{}'", o.server);
    } else {
        wanRealm = o.server.substr(0, at);
        wanUrl = o.server.substr(at + 1);
    }

    vyr::gateway::Gateway gateway(router, o.realm, log);

    for (;;) {
        std::unique_ptr<WsPeer> wanTransport(new WsPeer());
        try {
            wanTransport->connect(wanUrl);
        } catch (const std::exception& e) {
            log->error("{}", e.what());
        }
        while (wanTransport->getState() == vyr::transport::connecting) {
            wanTransport->dispatchReceived();
            wanTransport->service();
            serveLocal(local);
            sleepMicros(1000);
        }
        if (wanTransport->getState() != vyr::transport::connected) {
            wanTransport.reset();
            log->info("Websocket connection failed, retrying...");
            waitServingLocal(local, std::chrono::milliseconds(2000));
            continue;
        }

        std::unique_ptr<vyr::wamp::Client> client(new vyr::wamp::Client("gw client", wanTransport.get()));
        if (o.quiet) spdlog::info("Quiet mode enabled, wait time= {} micros", o.wait);

        vyr::gateway::WanLink link;
        link.client = client.get();
        gateway.attach(link);

        // Why the WAN session ended while its connection stayed open; empty while it lasts.
        // Such an end is a loss of the WAN link.
        std::string sessionEnd;
        client->peer.registerHandler(
            vyr::wamp::GOODBYE,
            [&client, &sessionEnd](void* connection, const vyr::wamp::Message& goodbye) {
                if (client->session.state != vyr::wamp::ClientSession::joined) {
                    client->session.onGoodbye(connection, goodbye);  // refused, as the session does
                    return;
                }
                client->session.send(vyr::wamp::Message::makeGoodbye("wamp.close.goodbye_and_out"));
                sessionEnd = "WAN session ended by the router with GOODBYE '" + goodbye.reason + "'";
            },
            true);

        std::vector<std::string> authmethods;
        if (!o.password.empty()) {
            client->session.setSecret(o.password);
            authmethods.push_back("wampcra");
        }
        client->session.join(
            wanRealm, o.user, authmethods, [&gateway](vyr::wamp::Id session) { gateway.onWanJoined(session); },
            [&gateway, &link, &sessionEnd](std::string reason) {
                if (link.joined)
                    sessionEnd = "WAN session aborted by the router '" + reason + "'";
                else
                    gateway.onWanJoinFailed(reason);
            });
        const auto joinDeadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(WsPeer::connectStepTimeout);
        log->info("running...");

        while (wanTransport->getState() == vyr::transport::connected && sessionEnd.empty()) {
            local.service();
            wanTransport->service();
            local.dispatchReceived();
            wanTransport->dispatchReceived();
            if (client->session.state == vyr::wamp::ClientSession::hello_sent &&
                std::chrono::steady_clock::now() >= joinDeadline)
                sessionEnd = "WAN join not answered within " + std::to_string(WsPeer::connectStepTimeout) + " s";
            if (gateway.users == 0 || o.quiet) sleepMicros(o.wait);
        }

        if (!sessionEnd.empty()) {
            log->warn("{}", sessionEnd);
            flushWan(*wanTransport);
        }
        log->info("Connnection closed by server, waiting for router to be started again");
        gateway.detach();
        client.reset();
        wanTransport.reset();
    }
}
