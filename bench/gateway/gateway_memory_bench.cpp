// What local subscriptions cost vyr_gateway and its WAN router in memory, and what is left
// of it once their clients have gone.
//
// test_router (the WAN router) and vyr_gateway run as processes of their own; local clients
// are bare transports in this process. Each scenario starts both afresh, reads their VmRSS
// from /proc, lets C local clients subscribe T topics between them (SUBSCRIBEs sent without
// waiting, every SUBSCRIBED awaited; then one PUBLISH per client on its last topic, whose
// EVENT comes back through the WAN router, so that the WAN router has taken every WAN
// SUBSCRIBE before it), reads VmRSS again, closes the clients, waits until the WAN router has
// answered what the gateway sent for them (a new client's SUBSCRIBE and PUBLISH behind it come
// back) and reads VmRSS once it has settled (unchanged for three seconds, at most 60 s).
//
// Scenarios: 300,000 short topics from 10 clients; 100 topics of 1 MiB from 10 clients.
//
//   bench_gateway_memory [--gateway PATH/vyr_gateway] [--router PATH/test_router]
//                        [--topics T --topic-bytes B --clients C]   (one scenario of your own)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "transport/ws_peer.h"
#include "wamp/message.h"

using namespace vyr::wamp;
using vyr::bench::ServerProcess;
using vyr::transport::WsPeer;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kLocalRealm = "gw";
const char* const kWanRealm = "vyr";

struct Scenario {
    const char* name;
    uint64_t topics;
    size_t topicBytes;
    int clients;
};

// A local client of the gateway: a bare transport that counts the replies it gets.
class LocalClient {
public:
    explicit LocalClient(int port) {
        transport.onRecv = [this](void*, const uint8_t* data, size_t length) {
            const Message m = Message::parse(data, length);
            if (m.type == SUBSCRIBED) ++subscribed;
            if (m.type == EVENT) ++events;
            if (m.type == WELCOME) welcomed = true;
        };
        transport.connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (transport.getState() == vyr::transport::connecting && Clock::now() < end) pump();
        if (transport.getState() != vyr::transport::connected) throw std::runtime_error("no connection");
        send(Message::makeHello(kLocalRealm, "", {}));
        pumpUntil([this] { return welcomed; });
    }

    void send(const Message& m) {
        const Buffer bytes = m.serialize();
        transport.send(bytes.data, bytes.size);
    }
    void pump() {
        transport.service();
        transport.dispatchReceived();
    }
    template <typename F>
    void pumpUntil(F done, std::chrono::seconds timeout = std::chrono::seconds(120)) {
        const auto end = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > end) throw std::runtime_error("no answer from the gateway");
            if (transport.getState() != vyr::transport::connected) throw std::runtime_error("connection lost");
            pump();
        }
    }

    WsPeer transport;
    uint64_t subscribed = 0;
    uint64_t events = 0;
    bool welcomed = false;
};

std::string topicName(int client, uint64_t index, size_t bytes) {
    std::string name = "bench." + std::to_string(client) + "." + std::to_string(index);
    if (name.size() < bytes) name += "." + std::string(bytes - name.size() - 1, 'x');
    return name;
}

struct Memory {
    double gateway = 0, router = 0;  // VmRSS, MiB
};

Memory rss(const ServerProcess& gateway, const ServerProcess& router) {
    return {gateway.statusKb("VmRSS") / 1024.0, router.statusKb("VmRSS") / 1024.0};
}

// VmRSS of both once neither has changed by more than 64 kB for three seconds.
Memory settled(const ServerProcess& gateway, const ServerProcess& router) {
    Memory last = rss(gateway, router);
    auto stableSince = Clock::now();
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && Clock::now() - stableSince < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Memory now = rss(gateway, router);
        if (std::abs(now.gateway - last.gateway) > 0.0625 || std::abs(now.router - last.router) > 0.0625)
            stableSince = Clock::now();
        last = now;
    }
    return last;
}

void run(const Scenario& s, const std::string& gatewayPath, const std::string& routerPath) {
    ServerProcess router(
        [&](int port) -> std::vector<std::string> {
            return {routerPath, "--port", std::to_string(port), "--realm", kWanRealm, "--log-level", "warn"};
        },
        "listening on");
    const int routerPort = router.port;
    ServerProcess gateway(
        [&](int port) -> std::vector<std::string> {
            return {gatewayPath, "-p", std::to_string(port), "-s",
                    std::string(kWanRealm) + "@ws://127.0.0.1:" + std::to_string(routerPort) + "/ws"};
        },
        "connected to main router session=");
    const Memory start = settled(gateway, router);

    const auto begin = Clock::now();
    {
        std::vector<std::unique_ptr<LocalClient>> clients;
        for (int c = 0; c < s.clients; ++c) clients.push_back(std::make_unique<LocalClient>(gateway.port));
        const uint64_t each = s.topics / static_cast<uint64_t>(s.clients);
        // A few SUBSCRIBEs at a time from each client, so that no send queue nears its bound.
        const uint64_t batch = s.topicBytes > 4096 ? 2 : 1000;
        for (uint64_t from = 0; from < each; from += batch) {
            const uint64_t to = std::min(each, from + batch);
            for (int c = 0; c < s.clients; ++c) {
                for (uint64_t i = from; i < to; ++i)
                    clients[c]->send(Message::makeSubscribe(Id(i + 1), topicName(c, i, s.topicBytes)));
            }
            for (int c = 0; c < s.clients; ++c) clients[c]->pumpUntil([&] { return clients[c]->subscribed == to; });
        }
        for (int c = 0; c < s.clients; ++c) {
            Message publish = Message::makePublish(Id(1), topicName(c, each - 1, s.topicBytes));
            publish.addArgument(int32_t(c));
            clients[c]->send(publish);
        }
        for (int c = 0; c < s.clients; ++c) clients[c]->pumpUntil([&] { return clients[c]->events >= 1; });
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const Memory held = rss(gateway, router);
        std::printf("%-34s start      gateway %8.1f MiB   WAN router %8.1f MiB\n", s.name, start.gateway, start.router);
        std::printf("%-34s subscribed gateway %8.1f MiB   WAN router %8.1f MiB   (%.1f s)\n", "", held.gateway,
                    held.router, seconds);
    }
    const auto left = Clock::now();
    {
        // A new client's SUBSCRIBE reaches the WAN router behind the gateway's UNSUBSCRIBEs
        // for the clients that left: its publication comes back once all are answered.
        LocalClient probe(gateway.port);
        probe.send(Message::makeSubscribe(Id(1), "bench.probe"));
        Message publish = Message::makePublish(Id(2), "bench.probe");
        publish.addArgument(int32_t(0));
        probe.send(publish);
        probe.pumpUntil([&] { return probe.events >= 1; }, std::chrono::seconds(1800));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - left).count();
    const Memory after = settled(gateway, router);
    std::printf("%-34s left       gateway %8.1f MiB   WAN router %8.1f MiB   (%.1f s; gateway VmHWM %.1f MiB)\n", "",
                after.gateway, after.router, seconds, gateway.statusKb("VmHWM") / 1024.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    lws_set_log_level(0, nullptr);

    const std::string build = vyr::bench::buildDir();
    if (build.empty()) return 1;
    std::string gatewayPath = build + "/programs/vyr_gateway";
    std::string routerPath = build + "/tests/router_app/test_router";

    std::vector<Scenario> scenarios{{"300,000 short topics, 10 clients", 300000, 24, 10},
                                    {"100 topics of 1 MiB, 10 clients", 100, 1024 * 1024, 10}};
    Scenario own{"own scenario", 0, 24, 10};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return vyr::bench::optionValue(argc, argv, i); };
        if (arg == "--gateway") {
            gatewayPath = value();
        } else if (arg == "--router") {
            routerPath = value();
        } else if (arg == "--topics") {
            own.topics = std::stoull(value());
        } else if (arg == "--topic-bytes") {
            own.topicBytes = std::stoul(value());
        } else if (arg == "--clients") {
            own.clients = std::stoi(value());
        } else {
            std::fprintf(stderr,
                         "usage: %s [--gateway PATH/vyr_gateway] [--router PATH/test_router] "
                         "[--topics T --topic-bytes B --clients C]\n",
                         argv[0]);
            return 2;
        }
    }
    if (own.topics) scenarios = {own};

    std::printf("gateway %s, WAN router %s\n", gatewayPath.c_str(), routerPath.c_str());
    for (const Scenario& s : scenarios) {
        try {
            run(s, gatewayPath, routerPath);
        } catch (const std::exception& e) {
            std::printf("%-34s failed: %s\n", s.name, e.what());
        }
    }
    return 0;
}
