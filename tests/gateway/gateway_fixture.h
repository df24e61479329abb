#pragma once

// vyr_gateway as a process between the test router (the WAN router) and autobahn clients
// (tests/js/client.js) on both sides, every one on loopback and free ports.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_times.h"
#include "support/node_peers.h"
#include "support/ports.h"
#include "support/process.h"

namespace vyr::test {

using namespace std::chrono_literals;

// Generous waits: the tests also run under the sanitizers on a loaded machine.
const milliseconds kWait = milliseconds(30000);

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until the output of `p` holds `text` at least `n` times.
inline bool waitCount(Process& p, const std::string& text, int n, milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countOf(p.output(), text) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The test router as WAN router, logging at debug so that the gateway's requests show.
struct WanRouter {
    int port = freePort();
    std::unique_ptr<Process> process;

    bool start(const std::string& realm = "vyr", const std::string& logLevel = "debug") {
        process = std::make_unique<Process>(binaryDir() + "/tests/router_app/test_router",
                                            std::vector<std::string>{"--port", std::to_string(port), "--realm", realm,
                                                                     "--log-level", logLevel});
        return process->waitForOutput("listening on " + std::to_string(port), kWait) &&
               process->waitForPort(port, kWait);
    }
    void stop() { process.reset(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
    std::string endpoint(const std::string& realm = "vyr") const { return realm + "@" + url(); }
    std::string output() const { return process ? process->output() : std::string(); }
};

inline std::string gatewayPath() { return program("vyr_gateway"); }

struct GatewayProcess {
    int port = freePort();
    std::unique_ptr<Process> process;

    // Starts the gateway on its port with `args` (the port is added).
    void start(std::vector<std::string> args) {
        args.push_back("-p");
        args.push_back(std::to_string(port));
        process = std::make_unique<Process>(gatewayPath(), args);
    }
    // Whether it runs against its WAN router and serves local clients.
    bool running() { return process->waitForOutput("running...", kWait) && process->waitForPort(port, kWait); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
    std::string output() const { return process ? process->output() : std::string(); }
};

// An autobahn client that runs `steps`, then the steps written to it later (`send`).
inline std::unique_ptr<Process> autobahnClient(const std::string& url, const std::string& realm,
                                            const std::vector<Json>& steps = {}, ProcessOptions options = {}) {
    if (!haveNodeModules()) throw std::runtime_error("tests/js has no node_modules (npm ci)");
    Json script = {{"steps", Json(steps)}, {"stdin", true}, {"timeout_ms", 240000}};
    options.pipeStdin = true;
    return std::make_unique<Process>("node", std::vector<std::string>{nodeScript("client.js"), url, realm, script.dump()},
                                     options);
}

inline void send(Process& client, const Json& step) { client.writeStdin(step.dump() + "\n"); }

// Steps of client.js and the lines they lead to.
inline Json call(const std::string& procedure, const Json& args = Json::array(), bool nowait = false) {
    return {{"op", "call"}, {"procedure", procedure}, {"args", args}, {"nowait", nowait}};
}
inline Json result(const std::string& procedure, const Json& args) {
    return {{"kind", "result"}, {"procedure", procedure}, {"args", args}};
}
inline Json callError(const std::string& procedure, const std::string& error) {
    return {{"kind", "call_error"}, {"procedure", procedure}, {"error", error}};
}
inline Json mark(const std::string& name) { return {{"op", "mark"}, {"name", name}}; }
inline Json marked(const std::string& name) { return {{"kind", "mark"}, {"name", name}}; }

// Sends `step` and waits for the line it leads to.
inline std::optional<Json> request(Process& client, const Json& step, const Json& reply, std::size_t index = 0) {
    send(client, step);
    return waitForJson(client, reply, kWait, index);
}

// The session id of a client once it has joined, 0 if it did not.
inline uint64_t joined(Process& client) {
    auto line = waitForJson(client, {{"kind", "joined"}}, kWait);
    return line ? (*line)["session"].get<uint64_t>() : 0;
}

// A value of /proc/<pid>/status ("voluntary_ctxt_switches", ...).
inline uint64_t procStatus(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

}  // namespace vyr::test
