// Router fan-out over loopback WebSocket: one publisher and N subscribers (N = 1, 10, 100),
// payloads of 100 bytes and 6 KB, at 50 publications per second and at full speed.
//
// The router runs in its own process, looping on service() + dispatchReceived() without
// sleeping as the device server does (this program started again with --serve-router),
// or the test_router program when given --router PATH. The publisher and the subscribers
// are bare transports in this process that send pre-serialised messages; the publisher
// on the main thread, the subscribers on one more thread (--threads T spreads them).
// Each payload is one binary argument whose first eight bytes are the steady_clock time
// of publication.
//
// Printed per case: publications and events delivered per second, publish-to-receive
// latency (median, 99th percentile), CPU use of the router process over the measured
// window (utime + stime from /proc/<pid>/stat) and its memory at the end (VmRSS, VmHWM).
// At full speed the publisher keeps at most --in-flight publications ahead of the
// slowest subscriber, so that no send queue grows without bound.
//
// Then the same through vyr_gateway (its own process, in front of the router) beside the
// router alone, in the same run: events (N = 1, 10; 100 bytes) with the publisher and the
// subscribers as the gateway's local clients, and call round trips one at a time, caller
// and callee both local clients of the gateway (or both on the router), with latency
// percentiles and the CPU use of the router and the gateway.
//
// Last, a flood of 10 KB PUBLISHes to one subscriber: the highest rate that the router takes
// directly, then that rate and an unpaced flood from a local client of the gateway to a
// subscriber of the router, and that rate the other way, with the gateway's lost WAN
// connections (--flood runs only this).
//
// --fairness instead measures such call round trips on the test router (default
// build/tests/router_app/test_router, at its usual log level info) while 0, 1 or 4 more
// clients flood it, each from a thread of its own, with (a) messages of types that the
// router does not handle or (b) valid PUBLISHes to a topic that nobody subscribes to;
// with the flood's rate and the router's log output per second (--fairness-case runs one).
//
//   bench_router [--seconds S] [--in-flight K] [--router PATH/test_router]
//                [--subscribers N] [--payload BYTES] [--threads T]
//                [--gateway PATH/vyr_gateway] [--gateway-only] [--flood]
//                [--fairness | --fairness-case none:0|unhandled:1|unhandled:4|publish:1|publish:4]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_router.h"
#include "support/server_process.h"
#include "support/ws_frames.h"
#include "transport/ws_peer.h"
#include "wamp/message.h"
#include "wamp/msgpack.h"
#include "wamp/router.h"

using namespace vyr::wamp;
using vyr::bench::ServerProcess;
using vyr::transport::WsPeer;

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

const char* const kRealm = "bench";
const char* const kTopic = "bench.topic";

// ---------------------------------------------------------------- router process

volatile std::sig_atomic_t routerQuit = 0;
void onRouterSignal(int) { routerQuit = 1; }

// The router side: what the device server's loop does, with nothing else.
int serveRouter(int port) {
    lws_set_log_level(0, nullptr);
    std::signal(SIGTERM, onRouterSignal);
    std::signal(SIGINT, onRouterSignal);
    std::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    try {
        WsPeer transport;
        transport.bind("ws://*:" + std::to_string(port));
        Router router("bench router", &transport, true);
        router.addRealm(kRealm);
        std::printf("listening on %d\n", port);
        std::fflush(stdout);
        while (!routerQuit) {
            router.service();
            router.dispatchReceived();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "router error: %s\n", e.what());
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- clients

// What the publisher stamps: the window whose publications give latency samples.
std::atomic<int64_t> windowStart{INT64_MAX};
std::atomic<int64_t> windowEnd{INT64_MAX};

// A bare client transport. Events are recognised by their first bytes and their
// time stamp read at a fixed distance from the end (the payload is the last value);
// the first event of each client is checked against a full parse.
class RawClient {
public:
    RawClient(int port, size_t payload) : payload_(payload) {
        transport.onRecv = [this](void*, const uint8_t* data, size_t length) { onRecv(data, length); };
        transport.connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
        pumpUntil([this] { return transport.getState() != vyr::transport::connecting; });
        if (transport.getState() != vyr::transport::connected) throw std::runtime_error("no connection");
        request(Message::makeHello(kRealm, "", {}), WELCOME);
    }

    void pump() {
        transport.service();
        transport.dispatchReceived();
    }
    template <typename F>
    void pumpUntil(F done) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (Clock::now() > end) throw std::runtime_error("no answer from the router");
            pump();
        }
    }
    void sendBytes(const uint8_t* data, size_t size) { transport.send(data, size); }
    void request(const Message& m, int replyType) {
        lastType = 0;
        const Buffer bytes = m.serialize();
        sendBytes(bytes.data, bytes.size);
        pumpUntil([&] { return lastType == replyType; });
    }
    bool connected() { return transport.getState() == vyr::transport::connected; }

    WsPeer transport;
    uint64_t events = 0;
    std::vector<int64_t> latencies;
    int lastType = 0;
    // Every other message than an EVENT, parsed.
    std::function<void(const Message&)> onMessage;

private:
    void onRecv(const uint8_t* data, size_t length) {
        const int64_t now = nowNs();
        if (length > payload_ + 2 && (data[0] & 0xf0) == 0x90 && data[1] == EVENT) {
            if (!verified_) verify(data, length);
            int64_t stamp;
            std::memcpy(&stamp, data + length - payload_, sizeof stamp);
            ++events;
            if (stamp >= windowStart.load(std::memory_order_relaxed) && stamp < windowEnd.load(std::memory_order_relaxed))
                latencies.push_back(now - stamp);
            return;
        }
        const Message m = Message::parse(data, length);
        lastType = m.type;
        if (onMessage) onMessage(m);
    }
    void verify(const uint8_t* data, size_t length) {
        const Message m = Message::parse(data, length);
        const uint8_t* end = m.raw.get() + m.rawSize;
        if (m.argsCount != 1 || m.argsStart + m.argOffsets[0] + m.argSizes[0] != end ||
            m.argSizes[0] < payload_)
            throw std::runtime_error("event layout not as expected: the payload is not the last value");
        verified_ = true;
    }
    size_t payload_;
    bool verified_ = false;
};

// Subscribers served by one thread.
struct SubscriberGroup {
    int count = 0;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::atomic<uint64_t> minEvents{0};
    std::atomic<uint64_t> totalEvents{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    std::string error;
    bool lostConnection = false;
    std::thread thread;
};

// What a flooding client sends over and over once it has joined.
enum class Flood { none, unhandled, publish };

const char* floodName(Flood kind) {
    switch (kind) {
        case Flood::unhandled: return "unhandled";
        case Flood::publish: return "publish";
        default: return "none";
    }
}

// Unhandled: messages of five types that a router has no handler for. Publish: valid
// PUBLISHes (100-byte argument) to a topic that nobody subscribes to.
std::vector<std::vector<uint8_t>> floodMessages(Flood kind) {
    std::vector<Message> messages;
    if (kind == Flood::publish) {
        Message publish = Message::makePublish(Id(1), "bench.nobody");
        PackBuffer text;
        packString(text, std::string(100, 'x'));
        publish.addEncodedArgument(text.data(), text.size());
        messages.push_back(std::move(publish));
    } else {
        messages.push_back(Message::makeWelcome(Id(1)));
        messages.push_back(Message::makeAuthenticate("signature"));
        messages.push_back(Message::makeEvent(Id(1), Id(2)));
        messages.push_back(Message::makeResult(Id(1)));
        messages.push_back(Message::makeSubscribed(Id(1), Id(2)));
    }
    std::vector<std::vector<uint8_t>> out;
    for (const Message& m : messages) {
        const Buffer bytes = m.serialize();
        out.emplace_back(bytes.data, bytes.data + bytes.size);
    }
    return out;
}

// A client that joins and then writes `messages` in turn as fast as the router reads
// them (or at most `rate` a second), on a blocking socket of its own thread. A WebSocket
// client by hand, since it only writes.
class Flooder {
public:
    Flooder(int port, const std::vector<std::vector<uint8_t>>& messages, double rate = 0) : rate_(rate) {
        fd_ = vyr::test::connectLoopback(port);
        if (fd_ < 0) throw std::runtime_error("flooder: no connection");
        const std::string upgrade = vyr::test::wampUpgradeRequest();
        const Buffer hello = Message::makeHello(kRealm, "", {}).serialize();
        std::vector<uint8_t> join;
        frame(join, std::vector<uint8_t>(hello.data, hello.data + hello.size));
        // The upgrade, then the HELLO and its WELCOME: joined before it floods.
        if (!writeAll(std::vector<uint8_t>(upgrade.begin(), upgrade.end())) ||
            receiveUntil([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; }).find(" 101 ") ==
                std::string::npos ||
            !writeAll(join) || receiveUntil([](const std::string& in) { return !in.empty(); }).empty()) {
            ::close(fd_);
            throw std::runtime_error("flooder: not joined");
        }
        // Whole rounds of the messages, about 64 KiB of them; one round at a time when paced.
        do {
            for (const auto& m : messages) frame(chunk_, m);
            perChunk_ += messages.size();
        } while (rate_ <= 0 && chunk_.size() < 65536);
        thread_ = std::thread([this] { run(); });
    }
    ~Flooder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    // Messages written so far (whole rounds of 64 KiB).
    uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    // Whether the server closed the connection.
    bool lost() const { return lost_.load(std::memory_order_relaxed); }

private:
    static void frame(std::vector<uint8_t>& out, const std::vector<uint8_t>& payload) {
        vyr::test::appendClientFrame(out, payload.data(), payload.size());
    }
    // False once stopped or the connection is gone.
    bool writeAll(const std::vector<uint8_t>& bytes) { return vyr::test::writeAll(fd_, bytes, stop_, lost_); }
    // What arrives until `enough` holds, within 10 s; empty when nothing did.
    template <typename F>
    std::string receiveUntil(F enough) {
        std::string in;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!enough(in) && Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.append(buffer, static_cast<size_t>(n));
        }
        return enough(in) ? in : std::string();
    }
    void run() {
        const auto start = Clock::now();
        while (!stop_) {
            if (rate_ > 0 && static_cast<double>(sent_.load(std::memory_order_relaxed)) >=
                                 rate_ * std::chrono::duration<double>(Clock::now() - start).count()) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            if (!writeAll(chunk_)) break;
            sent_.fetch_add(perChunk_, std::memory_order_relaxed);
            // What the router sends meanwhile (pings) is read and thrown away.
            char sink[4096];
            while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
    }

    int fd_ = -1;
    double rate_;
    std::vector<uint8_t> chunk_;
    uint64_t perChunk_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// ---------------------------------------------------------------- one case

struct Options {
    double seconds = 3.0;
    double rateSeconds = 4.0;
    uint64_t inFlight = 100;
    // Subscriber threads. They poll without sleeping, as the router does: each one more
    // takes a core from the router on a busy machine (at N = 100, 4 threads gave a
    // quarter of the events per second of 1), so one is the default.
    int threads = 1;
    std::string self;
    std::string external;
    std::string externalLogLevel = "warn";  // the --log-level of the test router
    std::string gateway;  // vyr_gateway, for the cases through the gateway
};

// The WAN router: this program as router, or the test router.
std::unique_ptr<ServerProcess> startRouter(const Options& options) {
    const std::string self = options.self, external = options.external, level = options.externalLogLevel;
    return std::make_unique<ServerProcess>(
        [self, external, level](int port) -> std::vector<std::string> {
            if (external.empty()) return {self, "--serve-router", std::to_string(port)};
            return {external, "--port", std::to_string(port), "--realm", kRealm, "--log-level", level};
        },
        "listening on");
}

// vyr_gateway serving the realm "bench" for local clients, joined to the router's realm.
std::unique_ptr<ServerProcess> startGateway(const Options& options, int routerPort) {
    const std::string path = options.gateway;
    return std::make_unique<ServerProcess>(
        [path, routerPort](int port) -> std::vector<std::string> {
            return {path, "-p", std::to_string(port), "-r", kRealm, "-s",
                    std::string(kRealm) + "@ws://127.0.0.1:" + std::to_string(routerPort) + "/ws"};
        },
        "connected to main router session=", "Connnection closed by server");
}

// Where the clients connect: the router itself, or a gateway in front of it.
struct Path {
    std::unique_ptr<ServerProcess> router;
    std::unique_ptr<ServerProcess> gateway;

    Path(const Options& options, bool viaGateway) : router(startRouter(options)) {
        if (viaGateway) gateway = startGateway(options, router->port);
    }
    int port() const { return gateway ? gateway->port : router->port; }
};

// CPU use of a process over a window, in percent of one core.
struct CpuWindow {
    const ServerProcess* process;
    uint64_t from = 0, systemFrom = 0, to = 0, systemTo = 0;
    void start() {
        if (process) from = process->cpuTicks(&systemFrom);
    }
    void stop() {
        if (process) to = process->cpuTicks(&systemTo);
    }
    double percent(double seconds, bool system = false) const {
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        return 100.0 * static_cast<double>(system ? systemTo - systemFrom : to - from) / tick / seconds;
    }
};

// Latency percentiles of samples in nanoseconds, in microseconds.
struct Percentiles {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
};
Percentiles percentiles(std::vector<int64_t> all) {
    Percentiles p;
    if (all.empty()) return p;
    auto at = [&](double q) {
        const size_t k = std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
        return all[k] / 1000.0;
    };
    p.p50 = at(0.50);
    p.p90 = at(0.90);
    p.p99 = at(0.99);
    p.max = static_cast<double>(*std::max_element(all.begin(), all.end())) / 1000.0;
    return p;
}

struct Result {
    uint64_t published = 0;
    double pubsPerSecond = 0;
    double eventsPerSecond = 0;
    double p50us = 0, p99us = 0, maxus = 0;
    size_t samples = 0;
    double routerCpu = 0;     // percent of one core
    double routerSystem = 0;  // of which in the kernel
    double gatewayCpu = 0;
    uint64_t rssKb = 0, hwmKb = 0;
    bool complete = true;
    std::string note;
};

// The publish message with room for the payload, and where the payload starts.
std::vector<uint8_t> makePublish(size_t payload, size_t& payloadOffset) {
    std::vector<uint8_t> encoded;
    if (payload < 256) {
        encoded = {0xc4, static_cast<uint8_t>(payload)};
    } else {
        encoded = {0xc5, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload & 0xff)};
    }
    encoded.resize(encoded.size() + payload, 0xab);
    Message publish = Message::makePublish(Id(7), kTopic);
    publish.addEncodedArgument(encoded.data(), encoded.size());
    const Buffer bytes = publish.serialize();
    std::vector<uint8_t> out(bytes.data, bytes.data + bytes.size);
    payloadOffset = out.size() - payload;
    if (std::memcmp(out.data() + payloadOffset - (encoded.size() - payload), encoded.data(), encoded.size()) != 0)
        throw std::runtime_error("publish layout not as expected");
    return out;
}

Result runCase(const Options& options, int subscribers, size_t payload, bool fullSpeed, bool viaGateway = false) {
    Path path(options, viaGateway);
    ServerProcess& router = *path.router;
    const int port = path.port();
    windowStart = INT64_MAX;
    windowEnd = INT64_MAX;

    const int threads = std::max(1, std::min(options.threads, subscribers));
    std::vector<std::unique_ptr<SubscriberGroup>> groups;
    std::atomic<bool> stop{false};
    for (int t = 0; t < threads; ++t) {
        groups.push_back(std::make_unique<SubscriberGroup>());
        groups.back()->count = subscribers / threads + (t < subscribers % threads ? 1 : 0);
    }
    // Room for the latency samples of each subscriber, so that no growth stalls a thread.
    const size_t expectedSamples =
        fullSpeed ? static_cast<size_t>(300000.0 * options.seconds) / static_cast<size_t>(subscribers) + 1000
                  : static_cast<size_t>(60.0 * options.rateSeconds) + 100;
    for (auto& g : groups) {
        SubscriberGroup* group = g.get();
        group->thread = std::thread([group, port, payload, &stop, expectedSamples] {
            try {
                for (int i = 0; i < group->count; ++i) {
                    group->clients.push_back(std::make_unique<RawClient>(port, payload));
                    group->clients.back()->latencies.reserve(expectedSamples);
                    group->clients.back()->request(Message::makeSubscribe(Id(1), kTopic), SUBSCRIBED);
                }
            } catch (const std::exception& e) {
                group->error = e.what();
                group->failed = true;
                group->ready = true;
                return;
            }
            group->ready = true;
            try {
                while (!stop.load(std::memory_order_relaxed)) {
                    uint64_t least = UINT64_MAX, sum = 0;
                    for (auto& c : group->clients) {
                        c->pump();
                        least = std::min(least, c->events);
                        sum += c->events;
                    }
                    group->minEvents.store(least, std::memory_order_relaxed);
                    group->totalEvents.store(sum, std::memory_order_relaxed);
                }
            } catch (const std::exception& e) {
                group->error = e.what();
                group->failed = true;
            }
            for (auto& c : group->clients) group->lostConnection = group->lostConnection || !c->connected();
        });
    }
    auto joinAll = [&] {
        stop = true;
        for (auto& g : groups)
            if (g->thread.joinable()) g->thread.join();
    };
    for (auto& g : groups)
        while (!g->ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& g : groups) {
        if (g->failed) {
            joinAll();
            throw std::runtime_error("subscriber setup: " + g->error);
        }
    }

    RawClient publisher(port, payload);
    size_t offset = 0;
    std::vector<uint8_t> message = makePublish(payload, offset);
    auto minEvents = [&] {
        uint64_t least = UINT64_MAX;
        for (auto& g : groups) least = std::min(least, g->minEvents.load(std::memory_order_relaxed));
        return least;
    };
    uint64_t published = 0;
    auto publishOne = [&] {
        const int64_t stamp = nowNs();
        std::memcpy(message.data() + offset, &stamp, sizeof stamp);
        publisher.sendBytes(message.data(), message.size());
        ++published;
    };
    auto totalEvents = [&] {
        uint64_t sum = 0;
        for (auto& g : groups) sum += g->totalEvents.load(std::memory_order_relaxed);
        return sum;
    };

    const double measured = fullSpeed ? options.seconds : options.rateSeconds;
    const auto warmup = std::chrono::milliseconds(fullSpeed ? 500 : 1000);
    const auto begin = Clock::now();
    const auto measureFrom = begin + warmup;
    const auto measureTo = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(measured));
    windowStart = std::chrono::duration_cast<std::chrono::nanoseconds>(measureFrom.time_since_epoch()).count();
    windowEnd = std::chrono::duration_cast<std::chrono::nanoseconds>(measureTo.time_since_epoch()).count();

    bool inWindow = false;
    uint64_t ticksFrom = 0, systemFrom = 0, eventsFrom = 0, publishedFrom = 0;
    CpuWindow gatewayCpu{path.gateway.get()};
    auto markStart = [&] {
        inWindow = true;
        gatewayCpu.start();
        ticksFrom = router.cpuTicks(&systemFrom);
        eventsFrom = totalEvents();
        publishedFrom = published;
    };
    Result r;
    uint64_t ticksTo = 0, systemTo = 0, eventsTo = 0, publishedTo = 0;
    if (fullSpeed) {
        for (;;) {
            const auto now = Clock::now();
            if (!inWindow && now >= measureFrom) markStart();
            if (now >= measureTo) break;
            const uint64_t least = minEvents();
            for (int burst = 0; burst < 32 && published - least < options.inFlight; ++burst) publishOne();
            publisher.pump();
        }
    } else {
        auto next = begin;
        const auto period = std::chrono::milliseconds(20);
        for (;;) {
            // Keep the publisher's transport serviced until the next slot, so that each
            // publication leaves at once; sleep only in the last stretch before it.
            while (Clock::now() + std::chrono::microseconds(200) < next) {
                publisher.pump();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            std::this_thread::sleep_until(next);
            const auto now = Clock::now();
            if (!inWindow && now >= measureFrom) markStart();
            if (now >= measureTo) break;
            publishOne();
            publisher.pump();
            publisher.pump();
            next += period;
        }
    }
    ticksTo = router.cpuTicks(&systemTo);
    gatewayCpu.stop();
    eventsTo = totalEvents();
    publishedTo = published;
    const double window = std::chrono::duration<double>(Clock::now() - measureFrom).count();

    // Let everything published arrive.
    const auto drainEnd = Clock::now() + std::chrono::seconds(10);
    while (minEvents() < published && Clock::now() < drainEnd) publisher.pump();
    r.complete = minEvents() >= published;
    r.rssKb = router.statusKb("VmRSS");
    r.hwmKb = router.statusKb("VmHWM");
    joinAll();

    std::vector<int64_t> all;
    bool lost = false;
    for (auto& g : groups) {
        lost = lost || g->lostConnection;
        for (auto& c : g->clients) all.insert(all.end(), c->latencies.begin(), c->latencies.end());
    }
    r.published = published;
    r.pubsPerSecond = (publishedTo - publishedFrom) / window;
    r.eventsPerSecond = (eventsTo - eventsFrom) / window;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    r.routerCpu = 100.0 * static_cast<double>(ticksTo - ticksFrom) / tick / window;
    r.routerSystem = 100.0 * static_cast<double>(systemTo - systemFrom) / tick / window;
    r.gatewayCpu = gatewayCpu.percent(window);
    r.samples = all.size();
    const Percentiles latency = percentiles(std::move(all));
    r.p50us = latency.p50;
    r.p99us = latency.p99;
    r.maxus = latency.max;
    for (auto& g : groups)
        if (g->failed) r.note += " error: " + g->error;
    if (lost) r.note += " lost-connection";
    if (!r.complete) r.note += " incomplete";
    return r;
}

struct CallResult {
    double perSecond = 0;
    Percentiles latency;
    size_t samples = 0;
    double routerCpu = 0, gatewayCpu = 0;
    double floodPerSecond = 0;                     // messages of all flooding clients
    double logBytesPerSecond = 0, logLinesPerSecond = 0;  // the router's standard output
};

// Call round trips one at a time: a caller and a callee of "bench.echo" on this thread,
// on the router itself or both behind the gateway. Each round trip is the CALL, the
// INVOCATION, the callee's YIELD and the RESULT (through the gateway: each of them also
// crosses the gateway, which forwards them to and from the router). Meanwhile `flooders`
// more clients of the router send `flood` as fast as it reads.
CallResult runCalls(const Options& options, bool viaGateway, Flood flood = Flood::none, int flooders = 0) {
    Path path(options, viaGateway);
    RawClient callee(path.port(), 0);
    RawClient caller(path.port(), 0);
    callee.request(Message::makeRegister(Id(1), "bench.echo"), REGISTERED);
    callee.onMessage = [&callee](const Message& m) {
        if (m.type != INVOCATION) return;
        Message yield = Message::makeYield(m.request);
        yield.copyArgs(m);
        const Buffer bytes = yield.serialize();
        callee.sendBytes(bytes.data, bytes.size);
    };
    uint64_t replies = 0, errors = 0;
    caller.onMessage = [&](const Message& m) {
        if (m.type == ERROR) ++errors;
        if (m.type == RESULT || m.type == ERROR) ++replies;
    };
    Message call = Message::makeCall(Id(7), "bench.echo");
    call.addArgument(int64_t(1234567));
    const Buffer bytes = call.serialize();
    std::vector<std::unique_ptr<Flooder>> flooding;  // stopped before the router
    for (int i = 0; i < flooders; ++i) flooding.push_back(std::make_unique<Flooder>(path.port(), floodMessages(flood)));
    auto floodSent = [&] {
        uint64_t n = 0;
        for (const auto& f : flooding) n += f->sent();
        return n;
    };
    struct Counts {
        uint64_t flood = 0, logBytes = 0, logLines = 0;
    };
    auto counts = [&] {
        return Counts{floodSent(), path.router->outputBytes.load(), path.router->outputLines.load()};
    };
    Counts countsFrom;

    std::vector<int64_t> samples;
    samples.reserve(200000);
    CpuWindow routerCpu{path.router.get()}, gatewayCpu{path.gateway.get()};
    const auto begin = Clock::now();
    const auto measureFrom = begin + std::chrono::milliseconds(500);
    const auto measureTo =
        measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    bool inWindow = false;
    uint64_t from = 0;
    for (;;) {
        const auto now = Clock::now();
        if (!inWindow && now >= measureFrom) {
            inWindow = true;
            from = replies;
            routerCpu.start();
            gatewayCpu.start();
            countsFrom = counts();
        }
        if (now >= measureTo) break;
        const uint64_t before = replies;
        const int64_t sent = nowNs();
        caller.sendBytes(bytes.data, bytes.size);
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (replies == before) {
            caller.pump();
            callee.pump();
            if (Clock::now() > giveUp) throw std::runtime_error("no RESULT within 10 s");
        }
        if (inWindow) samples.push_back(nowNs() - sent);
    }
    routerCpu.stop();
    gatewayCpu.stop();
    const Counts countsTo = counts();
    const double window = std::chrono::duration<double>(Clock::now() - measureFrom).count();
    if (errors) throw std::runtime_error(std::to_string(errors) + " calls answered with ERROR");
    CallResult r;
    r.floodPerSecond = static_cast<double>(countsTo.flood - countsFrom.flood) / window;
    r.logBytesPerSecond = static_cast<double>(countsTo.logBytes - countsFrom.logBytes) / window;
    r.logLinesPerSecond = static_cast<double>(countsTo.logLines - countsFrom.logLines) / window;
    r.perSecond = static_cast<double>(replies - from) / window;
    r.samples = samples.size();
    r.latency = percentiles(std::move(samples));
    r.routerCpu = routerCpu.percent(window);
    r.gatewayCpu = gatewayCpu.percent(window);
    return r;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct FloodResult {
    double sentPerSecond = 0;       // PUBLISHes that the publisher wrote
    double deliveredPerSecond = 0;  // EVENTs that the router's subscriber got
    uint64_t wanDrops = 0;          // WAN connections of the gateway that were lost
    std::string note;
};

// Who floods whom: a publisher and a subscriber of the router itself, a publisher of the
// gateway and a subscriber of the router, or the other way round.
enum class FloodPath { direct, toWan, fromWan };

// One publisher writes PUBLISHes of `payload` bytes, at most `rate` a second (0: as fast
// as they are read); one subscriber gets them as EVENTs.
FloodResult runFlood(const Options& options, size_t payload, double rate, FloodPath via) {
    Path path(options, via != FloodPath::direct);
    std::atomic<uint64_t> events{0};
    std::atomic<bool> stop{false}, ready{false}, lost{false};
    std::string error;
    const int publisherPort = via == FloodPath::toWan ? path.port() : path.router->port;
    const int subscriberPort = via == FloodPath::fromWan ? path.port() : path.router->port;
    std::thread subscriber([&] {
        try {
            RawClient client(subscriberPort, payload);
            client.request(Message::makeSubscribe(Id(1), kTopic), SUBSCRIBED);
            ready = true;
            while (!stop.load(std::memory_order_relaxed) && client.connected()) {
                client.pump();
                events.store(client.events, std::memory_order_relaxed);
            }
            lost = !client.connected();
        } catch (const std::exception& e) {
            error = e.what();
            ready = true;
        }
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FloodResult r;
    if (error.empty()) {
        size_t offset = 0;
        Flooder flooder(publisherPort, {makePublish(payload, offset)}, rate);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto from = Clock::now();
        const uint64_t sentFrom = flooder.sent(), eventsFrom = events.load();
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
        const double window = std::chrono::duration<double>(Clock::now() - from).count();
        r.sentPerSecond = static_cast<double>(flooder.sent() - sentFrom) / window;
        r.deliveredPerSecond = static_cast<double>(events.load() - eventsFrom) / window;
        if (path.gateway) r.wanDrops = path.gateway->countedSeen.load();
        if (flooder.lost()) r.note += " publisher-lost";
    }
    stop = true;
    subscriber.join();
    if (!error.empty()) throw std::runtime_error("subscriber: " + error);
    if (lost) r.note += " subscriber-lost";
    return r;
}

// The highest rate of 10 KB PUBLISHes that the router takes directly (of 1000, 2000, 4000,
// 6000 ... a second, the last one whose EVENTs all reach the subscriber, who is not dropped),
// then that rate and an unpaced flood from a local client of the gateway to a subscriber of
// the router, and that rate from a client of the router to a local subscriber.
void runFloods(const Options& options) {
    const size_t payload = 10000;
    std::printf("\nflood of %zu-byte PUBLISHes to one subscriber (gateway: local publisher, subscriber of the "
                "router; from WAN: publisher of the router, local subscriber); load average %s\n",
                payload, loadAverage().c_str());
    std::printf("%-8s %10s %10s %13s %10s  %s\n", "path", "offered/s", "sent/s", "delivered/s", "WAN drops", "notes");
    auto print = [](const char* name, double offered, const FloodResult& r) {
        char rate[32] = "full";
        if (offered > 0) std::snprintf(rate, sizeof rate, "%.0f", offered);
        std::printf("%-8s %10s %10.0f %13.0f %10llu %s\n", name, rate, r.sentPerSecond, r.deliveredPerSecond,
                    static_cast<unsigned long long>(r.wanDrops), r.note.c_str());
        std::fflush(stdout);
    };
    double taken = 0;
    for (double rate : {1000, 2000, 4000, 6000, 8000, 12000, 16000, 24000, 32000, 48000, 64000}) {
        try {
            const FloodResult r = runFlood(options, payload, rate, FloodPath::direct);
            print("direct", rate, r);
            if (!r.note.empty() || r.sentPerSecond < 0.95 * rate || r.deliveredPerSecond < 0.95 * r.sentPerSecond)
                break;
            taken = rate;
        } catch (const std::exception& e) {
            std::printf("direct   failed: %s\n", e.what());
            break;
        }
    }
    std::printf("highest rate taken directly: %.0f/s\n", taken);
    if (taken <= 0) return;
    const std::pair<FloodPath, double> cases[] = {
        {FloodPath::toWan, taken}, {FloodPath::toWan, 0}, {FloodPath::fromWan, taken}};
    for (const auto& c : cases) {
        const char* name = c.first == FloodPath::toWan ? "gateway" : "from WAN";
        try {
            print(name, c.second, runFlood(options, payload, c.second, c.first));
        } catch (const std::exception& e) {
            std::printf("%-8s failed: %s\n", name, e.what());
        }
    }
}

// A bystander's call round trips on the test router (at its usual log level) while 0, 1
// or 4 other clients flood it with unhandled messages or with PUBLISHes to nobody.
void runFairness(const Options& options, const std::string& only) {
    std::printf("bystander call round trips on %s (log level %s) beside flooding clients; load average %s\n",
                options.external.c_str(), options.externalLogLevel.c_str(), loadAverage().c_str());
    std::printf("%-10s %3s %9s %9s %9s %9s %8s %8s %12s %10s %11s\n", "flood", "N", "calls/s", "p50 us", "p99 us",
                "max us", "samples", "rtr CPU", "flood msg/s", "log KB/s", "log lines/s");
    const std::vector<std::pair<Flood, int>> cases = {
        {Flood::none, 0}, {Flood::unhandled, 1}, {Flood::unhandled, 4}, {Flood::publish, 1}, {Flood::publish, 4}};
    for (const auto& c : cases) {
        if (!only.empty() && only != floodName(c.first) + std::string(":") + std::to_string(c.second)) continue;
        try {
            const CallResult r = runCalls(options, false, c.first, c.second);
            std::printf("%-10s %3d %9.0f %9.1f %9.1f %9.1f %8zu %7.0f%% %12.0f %10.1f %11.0f\n", floodName(c.first),
                        c.second, r.perSecond, r.latency.p50, r.latency.p99, r.latency.max, r.samples, r.routerCpu,
                        r.floodPerSecond, r.logBytesPerSecond / 1024.0, r.logLinesPerSecond);
        } catch (const std::exception& e) {
            std::printf("%-10s %3d failed: %s\n", floodName(c.first), c.second, e.what());
        }
        std::fflush(stdout);
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--serve-router") == 0) return serveRouter(std::atoi(argv[2]));
    std::signal(SIGPIPE, SIG_IGN);
    lws_set_log_level(0, nullptr);

    Options options;
    options.self = vyr::bench::selfPath();
    if (options.self.empty()) return 1;
    std::vector<int> counts{1, 10, 100};
    std::vector<int> gatewayCounts{1, 10};
    std::vector<size_t> payloads{100, 6 * 1024};
    bool fanOut = true;
    bool fairness = false;
    bool flood = false;  // only the floods through the gateway
    std::string fairnessCase;  // e.g. publish:4; all cases when empty
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return vyr::bench::optionValue(argc, argv, i); };
        if (arg == "--seconds") {
            options.seconds = std::stod(value());
            options.rateSeconds = options.seconds + 1;
        } else if (arg == "--in-flight") {
            options.inFlight = std::stoull(value());
        } else if (arg == "--threads") {
            options.threads = std::stoi(value());
        } else if (arg == "--router") {
            options.external = value();
        } else if (arg == "--subscribers") {
            counts = gatewayCounts = {std::stoi(value())};
        } else if (arg == "--payload") {
            payloads = {static_cast<size_t>(std::stoul(value()))};
        } else if (arg == "--gateway") {
            options.gateway = value();
        } else if (arg == "--gateway-only") {
            fanOut = false;
        } else if (arg == "--flood") {
            flood = true;
        } else if (arg == "--fairness") {
            fairness = true;
        } else if (arg == "--fairness-case") {
            fairness = true;
            fairnessCase = value();
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--in-flight K] [--router PATH/test_router] [--subscribers N] "
                         "[--payload BYTES] [--threads T] [--gateway PATH/vyr_gateway] [--gateway-only] [--flood] "
                         "[--fairness | --fairness-case none:0|unhandled:1|unhandled:4|publish:1|publish:4]\n",
                         argv[0]);
            return 2;
        }
    }
    // build/bench/router/, beside build/programs/ and build/tests/router_app/.
    const std::string dir = options.self.substr(0, options.self.rfind('/'));
    if (options.gateway.empty()) options.gateway = dir + "/../../programs/vyr_gateway";
    if (fairness) {
        if (options.external.empty()) options.external = dir + "/../../tests/router_app/test_router";
        options.externalLogLevel = "info";
        runFairness(options, fairnessCase);
        return 0;
    }
    if (flood) {
        runFloods(options);
        return 0;
    }

    std::printf("router: %s; full speed keeps at most %llu publications in flight; load average %s\n",
                options.external.empty() ? "own process, service()+dispatchReceived() without sleeping"
                                         : options.external.c_str(),
                static_cast<unsigned long long>(options.inFlight), loadAverage().c_str());
    std::printf("%-8s %4s %-6s %10s %12s %9s %9s %9s %8s %8s %8s %9s %8s  %s\n", "payload", "N", "rate",
                "pubs/s", "events/s", "p50 us", "p99 us", "max us", "samples", "rtr CPU", "of sys", "RSS MiB",
                "HWM MiB", "notes");
    for (size_t payload : fanOut ? payloads : std::vector<size_t>{}) {
        for (int subscribers : counts) {
            for (bool fullSpeed : {false, true}) {
                try {
                    const Result r = runCase(options, subscribers, payload, fullSpeed);
                    std::printf("%-8zu %4d %-6s %10.0f %12.0f %9.1f %9.1f %9.1f %8zu %7.0f%% %7.0f%% %9.1f %8.1f %s\n",
                                payload, subscribers, fullSpeed ? "full" : "50/s", r.pubsPerSecond, r.eventsPerSecond,
                                r.p50us, r.p99us, r.maxus, r.samples, r.routerCpu, r.routerSystem, r.rssKb / 1024.0,
                                r.hwmKb / 1024.0, r.note.c_str());
                } catch (const std::exception& e) {
                    std::printf("%-8zu %4d %-6s failed: %s\n", payload, subscribers, fullSpeed ? "full" : "50/s",
                                e.what());
                }
                std::fflush(stdout);
            }
        }
    }

    // The same clients through the gateway, beside the router alone, in this run.
    std::printf("\nthrough %s (local clients -> gateway -> router -> gateway -> local clients) and direct, "
                "payload 100 bytes; load average %s\n",
                options.gateway.c_str(), loadAverage().c_str());
    std::printf("%-8s %4s %-6s %10s %12s %9s %9s %9s %8s %8s %8s  %s\n", "path", "N", "rate", "pubs/s", "events/s",
                "p50 us", "p99 us", "max us", "samples", "rtr CPU", "gw CPU", "notes");
    std::map<std::pair<int, bool>, double> eventsPerSecond;
    for (int subscribers : gatewayCounts) {
        for (bool fullSpeed : {false, true}) {
            for (bool viaGateway : {false, true}) {
                const char* name = viaGateway ? "gateway" : "direct";
                try {
                    const Result r = runCase(options, subscribers, 100, fullSpeed, viaGateway);
                    if (fullSpeed) eventsPerSecond[{subscribers, viaGateway}] = r.eventsPerSecond;
                    std::printf("%-8s %4d %-6s %10.0f %12.0f %9.1f %9.1f %9.1f %8zu %7.0f%% %7.0f%% %s\n", name,
                                subscribers, fullSpeed ? "full" : "50/s", r.pubsPerSecond, r.eventsPerSecond, r.p50us,
                                r.p99us, r.maxus, r.samples, r.routerCpu, r.gatewayCpu, r.note.c_str());
                } catch (const std::exception& e) {
                    std::printf("%-8s %4d %-6s failed: %s\n", name, subscribers, fullSpeed ? "full" : "50/s", e.what());
                }
                std::fflush(stdout);
            }
        }
    }
    for (int subscribers : gatewayCounts) {
        const double direct = eventsPerSecond[{subscribers, false}], through = eventsPerSecond[{subscribers, true}];
        if (direct > 0)
            std::printf("events/s through the gateway, N=%d: %.0f%% of direct (target: at least 50%%)\n", subscribers,
                        100.0 * through / direct);
    }

    std::printf("\ncall round trips, one at a time (caller and callee on the same path)\n");
    std::printf("%-8s %10s %9s %9s %9s %9s %8s %8s %8s\n", "path", "calls/s", "p50 us", "p90 us", "p99 us", "max us",
                "samples", "rtr CPU", "gw CPU");
    std::map<bool, double> medians;
    for (bool viaGateway : {false, true}) {
        const char* name = viaGateway ? "gateway" : "direct";
        try {
            const CallResult r = runCalls(options, viaGateway);
            medians[viaGateway] = r.latency.p50;
            std::printf("%-8s %10.0f %9.1f %9.1f %9.1f %9.1f %8zu %7.0f%% %7.0f%%\n", name, r.perSecond, r.latency.p50,
                        r.latency.p90, r.latency.p99, r.latency.max, r.samples, r.routerCpu, r.gatewayCpu);
        } catch (const std::exception& e) {
            std::printf("%-8s failed: %s\n", name, e.what());
        }
        std::fflush(stdout);
    }
    if (medians.size() == 2)
        std::printf("the gateway adds %.1f us to the median round trip (target: under 100 us)\n",
                    medians[true] - medians[false]);
    runFloods(options);
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}
