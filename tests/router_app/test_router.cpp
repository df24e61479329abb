// A stand-alone WAMP router on one WebSocket port, for tests and demos.
//
//   test_router --port 8080 --realm realm1 [--realm realm2] [--any-realm] [--log-level debug]

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <tclap/CmdLine.h>

#include "transport/ws_peer.h"
#include "wamp/peer.h"
#include "wamp/router.h"

namespace {

// Of this type because a signal handler may safely write it, and volatile so that the loop in main
// reads it afresh on each pass.
volatile std::sig_atomic_t quit = 0;

void onSignal(int) { quit = 1; }

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::vector<std::string> realms;
    bool anyRealm = false;
    std::string level;
    try {
        TCLAP::CmdLine cmd("WAMP test router", ' ', "1");
        TCLAP::ValueArg<int> portArg("p", "port", "WebSocket port", true, 0, "port", cmd);
        TCLAP::MultiArg<std::string> realmArg("r", "realm", "accepted realm (repeatable)", false, "realm", cmd);
        TCLAP::SwitchArg anyArg("a", "any-realm", "accept every realm", cmd);
        std::vector<std::string> levels{"trace", "debug", "info", "warn"};
        // A level outside this list is refused during parsing, so from_str() below never meets an
        // unknown name, which it would turn into "off".
        TCLAP::ValuesConstraint<std::string> levelValues(levels);
        TCLAP::ValueArg<std::string> levelArg("l", "log-level", "log level", false, "info", &levelValues, cmd);
        cmd.parse(argc, argv);
        port = portArg.getValue();
        realms = realmArg.getValue();
        anyRealm = anyArg.getValue();
        level = levelArg.getValue();
    } catch (const TCLAP::ArgException& e) {
        std::fprintf(stderr, "error: %s for arg %s\n", e.error().c_str(), e.argId().c_str());
        return 1;
    }
    if (realms.empty() && !anyRealm) {
        std::fprintf(stderr, "error: give at least one --realm or --any-realm\n");
        return 1;
    }

    // Set before the loggers exist: spdlog also gives the pattern to loggers registered later.
    spdlog::set_pattern("[%H:%M:%S.%e] [%L] %v");
    for (const char* name : {vyr::wamp::logger_name(), vyr::transport::logger_name()}) {
        auto logger = spdlog::stdout_color_mt(name);
        logger->set_level(spdlog::level::from_str(level));
        // Flushes after every message, since stdout into a pipe is block-buffered and a reader
        // would otherwise see the log late.
        logger->flush_on(spdlog::level::trace);
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Without this, a write to a connection that the peer has closed could end the process instead
    // of failing with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        vyr::transport::WsPeer transport;
        transport.bind("ws://*:" + std::to_string(port));
        {
            // Declared after the transport it points to, so it is destroyed first, also when an
            // exception unwinds the block.
            vyr::wamp::Router router("test router", &transport, !anyRealm);
            for (const auto& realm : realms) router.addRealm(realm);
            std::printf("listening on %d\n", port);
            // Flushed so that a process waiting on a pipe for this line gets it now, with the port
            // bound and the realms added.
            std::fflush(stdout);
            while (!quit) {
                router.service();
                // Sleeps only after a pass that dispatched nothing: a busy router goes straight
                // on, and an idle one neither spins nor waits long before it looks at `quit`
                // again.
                if (!router.dispatchReceived()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    std::printf("stopped\n");
    return 0;
}
