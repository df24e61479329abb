#include "device_run.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>
#include <uv.h>

#include "local_ip.h"
#include "transport/factory.h"
#include "transport/log_limiter.h"
#include "transport/peer_text.h"
#include "transport/ws_peer.h"

namespace vyr {
namespace device_loop {

namespace {

// A session that the server ended, or one lost before it had lasted this long, is a
// failed attempt: the next one waits as long.
constexpr uint64_t retryPauseMs = 2000;

struct Loop {
    uv_loop_t loop;
    uv_timer_t tickTimer;
    uv_signal_t sigint;
    uv_signal_t sighup;
    uv_timer_t heartbeatTimer;
    uv_idle_t idle;
    uv_timer_t joinTimer;
    uv_timer_t pauseTimer;
    bool pausing = false;  // the session is over; the cycle ends with pauseTimer
    uint64_t flushUntil = 0;  // loop time until which the answer to a GOODBYE may take to leave
};

VyrDevice& deviceOf(void* handle) { return *static_cast<VyrDevice*>(static_cast<uv_handle_t*>(handle)->data); }
Loop& loopOf(void* handle) { return *static_cast<Loop*>(static_cast<uv_handle_t*>(handle)->loop->data); }

// The lines that each cycle writes: when cycles follow each other quickly, a few a second,
// the rest counted.
transport::SharedLogLimiter& cycleLines() {
    static transport::SharedLogLimiter* const lines = new transport::SharedLogLimiter;
    return *lines;
}

void onTickTimer(uv_timer_t* handle) {
    VyrDevice& device = deviceOf(handle);
    try {
        device.tick();
    } catch (const std::exception& e) {
        // A failing tick loses its frame; the loop goes on.
        if (device.logger) device.logger->error("tick failed : '{}'", e.what());
    }
}

void onSignal(uv_signal_t* handle, int) { deviceOf(handle).stop = true; }

void onHeartbeatTimer(uv_timer_t* handle) {
    VyrDevice& device = deviceOf(handle);
    try {
        device.heartbeat();
    } catch (const std::exception& e) {
        if (device.logger) device.logger->error("heartbeat failed : '{}'", e.what());
    }
}

void onPauseTimer(uv_timer_t* handle) { uv_stop(handle->loop); }

void onIdle(uv_idle_t* handle) {
    VyrDevice& device = deviceOf(handle);
    Loop& l = loopOf(handle);
    device.service();
    device.dispatchReceived();
    if (device.stop) {
        uv_stop(handle->loop);
        return;
    }
    if (l.pausing) {
        // Once the answer to the server's GOODBYE has left and the server has closed the
        // connection (or a second has passed), the client goes: the connection is not left
        // idle, and nothing comes on it that would wait unread.
        if (device.sessionEnded() && device.client &&
            (!device.client->flushStep() || uv_now(handle->loop) >= l.flushUntil))
            device.closeClient();
        return;
    }
    // A session that the server ended ends the cycle, as a lost connection does; a GOODBYE
    // that answers the join is a refused join.
    const bool ended = device.sessionEnded();
    if (ended && device.joining())
        cycleLines().log(device.logger, spdlog::level::warn,
                         "vyr device: the server answered the join with GOODBYE '{}', connecting again in {} ms",
                         transport::peerText(device.sessionEndReason()), retryPauseMs);
    else if (ended)
        cycleLines().log(device.logger, spdlog::level::warn,
                         "vyr device: the server ended the session with GOODBYE '{}', connecting again",
                         transport::peerText(device.sessionEndReason()));
    else if (!device.isClosed())
        return;
    if (!ended && device.lasted(std::chrono::milliseconds(retryPauseMs))) {
        uv_stop(handle->loop);
        return;
    }
    // Until the pause is over the local subscribers are still served.
    if (!ended)
        cycleLines().log(device.logger, spdlog::level::warn,
                         "vyr device: connection lost within {} ms of the join, connecting again in {} ms",
                         retryPauseMs, retryPauseMs);
    l.pausing = true;
    l.flushUntil = uv_now(handle->loop) + 1000;
    uv_timer_stop(&l.joinTimer);
    uv_timer_start(&l.pauseTimer, onPauseTimer, retryPauseMs, 0);
}

// A join that got neither WELCOME nor ABORT in time ends the cycle, as a lost connection
// does.
void onJoinTimer(uv_timer_t* handle) {
    VyrDevice& device = deviceOf(handle);
    if (!device.joining()) return;
    if (device.logger)
        device.logger->error("vyr device: no answer to the join within {} s, connecting again",
                             transport::WsPeer::connectStepTimeout);
    uv_stop(handle->loop);
}

void endWaitAfterAbort(int) { _exit(1); }

void closeHandle(uv_handle_t* handle) {
    if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

}  // namespace

// One connection cycle; returns whether the quit flag was set.
bool runCycle(VyrDeviceServerTemplate& server, const std::function<void(VyrDevice&)>& bindTick,
              const std::string& realm, const std::string& url, const std::function<void(std::string)>& onError,
              int32_t period_ms, const std::shared_ptr<spdlog::logger>& log);

std::shared_ptr<spdlog::logger> consoleLogger(const std::string& name) {
    if (auto existing = spdlog::get(name)) return existing;
    return spdlog::stdout_color_mt(name, spdlog::color_mode::automatic);
}

void run(VyrDeviceServerTemplate& server, const std::function<void(VyrDevice&)>& bindTick, int32_t period_ms) {
    // What the log limiters counted is told before the program ends.
    struct TellCounted {
        ~TellCounted() { transport::flushAllLogLines(); }
    } tellCounted;
    auto log = consoleLogger("libvyr2_log");
    spdlog::set_pattern("[%H:%M:%S.%e] [%L] %v");
    switch (server.verbose) {
        case 1: log->set_level(spdlog::level::debug); break;
        case 2: log->set_level(spdlog::level::trace); break;
        default: log->set_level(spdlog::level::info); break;
    }
    consoleLogger("transport_log")->set_level(spdlog::level::info);
    consoleLogger("wamp_log")->set_level(spdlog::level::info);

    log->info("starting device '{}'", server.name);
    log->info("server endpoint = '{}'", server.server);
    log->info("device location = '{}'", server.location);

    const size_t at = server.server.find('@');
    if (at == std::string::npos) throw std::runtime_error("invalid server endpoint, @ not found");
    const std::string realm = server.server.substr(0, at);
    const std::string url = server.server.substr(at + 1);

    if (!server.proxy.empty()) log->info("Using http proxy '{}'", server.proxy);

    std::function<void(std::string)> onError = [log](std::string reason) {
        // The loop's own signal handlers cannot run while this waits inside it: SIGINT and
        // SIGHUP end the wait with the same status, from before the lines that announce it.
        // End of input ends it as a key would.
        std::signal(SIGINT, endWaitAfterAbort);
        std::signal(SIGHUP, endWaitAfterAbort);
        transport::flushAllLogLines();
        log->error("vyr device: connection error '{}'", transport::peerText(reason));
        log->error("Exiting (press enter to quit).");
        log->flush();
        std::getchar();
        std::exit(1);
    };

    while (!runCycle(server, bindTick, realm, url, onError, period_ms, log)) {
    }
}

bool runCycle(VyrDeviceServerTemplate& server, const std::function<void(VyrDevice&)>& bindTick,
              const std::string& realm, const std::string& url, const std::function<void(std::string)>& onError,
              int32_t period_ms, const std::shared_ptr<spdlog::logger>& log) {
    if (server.localIp.empty()) server.localIp = get_local_ip(-1);
    cycleLines().log(log, spdlog::level::info, "device bound on port '{}' at ip '{}'", server.port, server.localIp);
    const std::string deviceUrl = "ws://" + server.localIp + ":" + std::to_string(server.port) + "/ws";
    transport::PeerFactory factory =
        transport::get_ws_factory("transport_log", server.verifyCertificates, server.proxy);
    cycleLines().log(log, spdlog::level::info, "Device endpoint='{}'", deviceUrl);

    std::unique_ptr<VyrDevice> device(new VyrDevice(server.name, server.location, factory));
    bindTick(*device);
    try {
        device->bind(server.name + ".realm" + "@" + deviceUrl);
    } catch (const std::exception& e) {
        // Typically the port is taken: say which one instead of a bare transport error.
        throw std::runtime_error("cannot listen on port " + std::to_string(server.port) + " : " + e.what());
    }
    device->connect(realm + "@" + url, server.user, server.password, onError);

    Loop l;
    uv_loop_init(&l.loop);
    uv_handle_t* handles[] = {reinterpret_cast<uv_handle_t*>(&l.tickTimer), reinterpret_cast<uv_handle_t*>(&l.sigint),
                              reinterpret_cast<uv_handle_t*>(&l.sighup),
                              reinterpret_cast<uv_handle_t*>(&l.heartbeatTimer),
                              reinterpret_cast<uv_handle_t*>(&l.idle), reinterpret_cast<uv_handle_t*>(&l.joinTimer),
                              reinterpret_cast<uv_handle_t*>(&l.pauseTimer)};
    uv_timer_init(&l.loop, &l.tickTimer);
    uv_signal_init(&l.loop, &l.sigint);
    uv_signal_init(&l.loop, &l.sighup);
    uv_timer_init(&l.loop, &l.heartbeatTimer);
    uv_idle_init(&l.loop, &l.idle);
    uv_timer_init(&l.loop, &l.joinTimer);
    uv_timer_init(&l.loop, &l.pauseTimer);
    l.loop.data = &l;
    for (uv_handle_t* h : handles) h->data = device.get();

    uv_timer_start(&l.tickTimer, onTickTimer, 100, period_ms < 0 ? 0 : static_cast<uint64_t>(period_ms));
    uv_signal_start(&l.sigint, onSignal, SIGINT);
    uv_signal_start(&l.sighup, onSignal, SIGHUP);
    uv_timer_start(&l.heartbeatTimer, onHeartbeatTimer, 200, 1000);
    uv_idle_start(&l.idle, onIdle);
    uv_timer_start(&l.joinTimer, onJoinTimer, transport::WsPeer::connectStepTimeout * 1000u, 0);

    cycleLines().log(log, spdlog::level::info, "running...");
    uv_run(&l.loop, UV_RUN_DEFAULT);
    cycleLines().log(log, spdlog::level::info, "main loop closed.");

    uv_timer_stop(&l.tickTimer);
    uv_signal_stop(&l.sigint);
    uv_signal_stop(&l.sighup);
    uv_timer_stop(&l.heartbeatTimer);
    uv_idle_stop(&l.idle);
    uv_timer_stop(&l.joinTimer);
    uv_timer_stop(&l.pauseTimer);
    for (uv_handle_t* h : handles) closeHandle(h);
    uv_run(&l.loop, UV_RUN_DEFAULT);
    uv_loop_close(&l.loop);

    // The answer to the server's GOODBYE leaves before the connection is closed.
    if (device->sessionEnded() && device->client) device->client->flush(std::chrono::seconds(1));
    return device->stop;
}

}  // namespace device_loop
}  // namespace vyr
