// vyr_gateway: a local WAMP router whose clients' traffic goes to a remote ("WAN") router
// through one client session.

#include <algorithm>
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

#include "end_signals.h"
#include "forwarding.h"
#include "uplink.h"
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

// Until a WAN session has joined, what local clients send waits (in the local transport up
// to each connection's bound, then in the network) and is handled after the join. Their
// connections are still serviced, so that those that leave are seen (their descriptors
// freed, their departures announced after the join, behind what they sent) and those held
// at their bound are not hung up while their peer is there; one still read below its bound
// answers pings as usual.
void holdLocal(WsPeer& local) { local.service(); }

// Waits `duration` holding local clients. The client and transport of a WAN attempt that
// ended, when given, go meanwhile: once the answer to the router's GOODBYE has left and the
// router has closed the connection (a second at most), or at once when there is no such
// answer, since then nothing is waited for on that connection.
void waitHoldingLocal(WsPeer& local, std::chrono::milliseconds duration,
                      std::unique_ptr<vyr::wamp::Client> client = nullptr, std::unique_ptr<WsPeer> wan = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    bool answering = client && client->ended();
    do {
        if (answering && (!client->flushStep() || std::chrono::steady_clock::now() >= start + std::chrono::seconds(1)))
            answering = false;
        if (!answering) {
            client.reset();
            wan.reset();
        }
        holdLocal(local);
        sleepMicros(1000);
    } while (std::chrono::steady_clock::now() < start + duration);
}

// The pause before the next WAN attempt after a failed one, after a WAN session that ended
// while its connection stayed open, or after a connection lost within this time of its join.
constexpr std::chrono::milliseconds retryPause(2000);

// WAN input (unread in the socket, or received and not handled yet) beyond which no local
// input is taken: the gateway is behind what the WAN router sends it, and more local input
// would only add to it (what the WAN router sends back of it). Below the 128 KiB that a
// socket's receive buffer starts with, so that it holds before that buffer fills and the
// WAN router's queue for us grows towards its bound.
constexpr uint64_t wanInputBound = 64u * 1024u;

// Bytes that may wait for local clients that read (that took some of what we wrote within
// readerWithin) before local input is taken only as fast as local clients take what we
// write: what the WAN router sends back of a local flood then waits at the flooder, not in
// a subscriber's queue. A client that takes nothing for readerWithin does not hold local
// input back; its own queue bound, or the stall rule, closes it.
constexpr uint64_t localBacklogBound = 4u * 1024u * 1024u;
constexpr std::chrono::seconds readerWithin(2);
static_assert(localBacklogBound < WsPeer::maxQueuedBytes / 4, "room for what is on its way when input stops");

// What local clients sent is delivered within the uplink's budget, so that what the WAN link
// has not sent yet stays within about half a second of its rate; no more than what the
// gateway hands on: none while WAN input waits beyond its bound, and while some waits, no
// more than the WAN side delivered in the same pass (one message at least), so that what
// the WAN router sends back (EVENTs of local publications, results) cannot pile up at it;
// and while local readers are behind, no more than local clients took since the last pass.
// Held, a local connection's backlog fills and it is no longer read: a client that sends
// faster than the gateway hands on is slowed down instead of filling a queue to its bound
// and closing the link that every local client shares. `localTaken`: what local.bytesWritten()
// was at the last pass.
void deliverLocal(WsPeer& local, WsPeer& wan, vyr::gateway::UplinkBudget& uplink, uint64_t wanBytes,
                  uint64_t& localTaken) {
    const uint64_t taken = local.bytesWritten() - localTaken;
    localTaken = local.bytesWritten();
    if (!local.hasReceived()) return;
    const uint64_t wanWaiting = wan.receiveWaiting();
    if (wanWaiting > wanInputBound) return;
    const vyr::transport::TcpState tcp = wan.tcpState();
    uint64_t allowance = uplink.allowance(std::chrono::steady_clock::now(), wan.sendQueueBytes() + tcp.notSent,
                                          tcp.acked, std::chrono::microseconds(tcp.rttMicros));
    if (wanWaiting > 0) allowance = std::min(allowance, std::max<uint64_t>(wanBytes, 1));
    if (local.readersBacklog(readerWithin) > localBacklogBound) allowance = std::min(allowance, taken);
    if (allowance > 0) local.dispatchReceived(allowance);
}

// Reads from the WAN router and writes to it until its queue is empty or its connection
// takes no more in this pass: it gets as many writes as the local clients sent messages.
void serviceWan(WsPeer& wan) {
    wan.service();
    wan.writeQueued(WsPeer::maxServiceRounds);
}

// Writes to the local clients until nothing waits or no connection takes more, so that what
// waits for a local client is only what it has not read. A local client that does not read
// is closed by its own queue bound; it does not hold up the WAN side.
void serviceLocal(WsPeer& local) { local.writeQueued(WsPeer::maxServiceRounds); }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse(o, argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    vyr::gateway::tellCountedLinesOnEndSignals();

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
            holdLocal(local);
            sleepMicros(1000);
        }
        if (wanTransport->getState() != vyr::transport::connected) {
            wanTransport.reset();
            log->info("Websocket connection failed, retrying...");
            waitHoldingLocal(local, retryPause);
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
        bool refused = false;  // the WAN router answered the HELLO with ABORT or GOODBYE
        client->endOnGoodbye([&gateway, &link, &sessionEnd, &refused](const std::string& reason) {
            if (!link.joined) {
                gateway.onWanJoinFailed(reason);
                refused = true;
                return;
            }
            sessionEnd = "WAN session ended by the router with GOODBYE '" +
                         vyr::transport::shownPeerText(vyr::transport::peerText(reason)) + "'";
        });

        std::vector<std::string> authmethods;
        if (!o.password.empty()) {
            client->session.setSecret(o.password);
            authmethods.push_back("wampcra");
        }
        client->session.join(
            wanRealm, o.user, authmethods, [&gateway](vyr::wamp::Id session) { gateway.onWanJoined(session); },
            [&gateway, &link, &sessionEnd, &refused](std::string reason) {
                if (link.joined) {
                    sessionEnd = "WAN session aborted by the router '" +
                                 vyr::transport::shownPeerText(vyr::transport::peerText(reason)) + "'";
                } else {
                    gateway.onWanJoinFailed(reason);
                    refused = true;
                }
            });
        // WAN bytes delivered, so that local reads keep pace with them.
        uint64_t wanBytes = 0;
        wanTransport->onRecv = [deliver = wanTransport->onRecv, &wanBytes](void* connection, const uint8_t* data,
                                                                            size_t length) {
            wanBytes += length;
            deliver(connection, data, length);
        };
        log->info("running...");

        // Joining: local clients stay held until the WAN session is there.
        const auto joinDeadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(WsPeer::connectStepTimeout);
        while (wanTransport->getState() == vyr::transport::connected && !link.joined && !refused &&
               sessionEnd.empty()) {
            wanTransport->service();
            wanTransport->dispatchReceived();
            holdLocal(local);
            if (std::chrono::steady_clock::now() >= joinDeadline)
                sessionEnd = "WAN join not answered within " + std::to_string(WsPeer::connectStepTimeout) + " s";
            else
                sleepMicros(1000);
        }
        // A refused join, or a connection closed before the join, is a failed attempt.
        if (!link.joined && sessionEnd.empty()) {
            gateway.detach();
            log->info("Websocket connection failed, retrying...");
            waitHoldingLocal(local, retryPause, std::move(client), std::move(wanTransport));
            continue;
        }

        vyr::gateway::UplinkBudget uplink;
        uint64_t localTaken = local.bytesWritten();
        auto linkUp = [&] { return wanTransport->getState() == vyr::transport::connected && sessionEnd.empty(); };
        while (linkUp()) {
            // The WAN side first.
            serviceWan(*wanTransport);
            const uint64_t deliveredBytes = wanBytes;
            wanTransport->dispatchReceived();
            // Lost in this pass: nothing more goes into the lost link. Local messages and
            // departures wait for the next session, as during an outage.
            if (!linkUp()) break;
            local.service();
            serviceLocal(local);
            deliverLocal(local, *wanTransport, uplink, wanBytes - deliveredBytes, localTaken);
            gateway.poll();
            if (gateway.users == 0 || o.quiet) sleepMicros(o.wait);
        }

        // A connection lost soon after the join is a failed attempt too.
        if (sessionEnd.empty() && std::chrono::steady_clock::now() - link.joinedAt < retryPause)
            sessionEnd = "WAN connection lost within 2 s of the join";
        if (!sessionEnd.empty()) log->warn("{}", sessionEnd);  // the router's reason shown escaped and cut
        log->info("Connnection closed by server, waiting for router to be started again");
        gateway.detach();
        // A router that ends or drops every session at once is not asked again at once.
        if (!sessionEnd.empty()) {
            waitHoldingLocal(local, retryPause, std::move(client), std::move(wanTransport));
            continue;
        }
        client.reset();
        wanTransport.reset();
    }
}
