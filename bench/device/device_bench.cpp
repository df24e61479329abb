// A device server (the synthetic Kinect publisher in a child process) publishing to N local
// subscribers and one subscriber on a central router. Measured for each period and N:
// latency from the tick to each subscriber's handler (median, p99), frames lost, the
// device's CPU use and how often it sleeps (its loop polls without sleeping), and its
// resident memory.
//
//   bench_device [--benchmark_filter=...]       (needs test_router from the same build)

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_run.h"
#include "fake_kinect_publisher.h"
#include "support/ports.h"
#include "support/process.h"
#include "transport/factory.h"
#include "wamp/client.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Tick times written by the device child, read by the subscribers (steady clock is system-wide).
constexpr size_t kSlots = 1 << 20;
// Lives in a shared anonymous mapping, which starts out zeroed, and no constructor is run on it.
// Times are stored at the frame id modulo kSlots; at one frame per millisecond a slot is reused
// only after about 17 minutes, far longer than a run.
struct Shared {
    std::atomic<int64_t> lastId;
    std::atomic<int64_t> tickNs[kSlots];
};

// The parent gets the child's pid back; the child never returns from here. The mapping must exist
// before the fork for both to see it, and the caller forks before starting its pumping threads, as
// a fork carries over only the calling thread.
pid_t startDevice(Shared* shared, int routerPort, int localPort, int period) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    vyr::VyrDeviceServerTemplate server("kinect_frame_0", localPort);
    server.server = "vyr@ws://127.0.0.1:" + std::to_string(routerPort) + "/ws";
    server.localIp = "127.0.0.1";
    vyd::FakeKinectPublisher publisher(period);
    std::function<std::pair<bool, vyd::types::kinect_frame_t>()> tick = [&]() {
        auto result = publisher.tick();
        // Stamped after the frame has been made and before the server gets it to publish, so
        // latency leaves out the making of the frame and the time is in place before a subscriber
        // can ask for it. The id is stored second, so a frame counted through lastId already has
        // its time.
        shared->tickNs[static_cast<size_t>(result.second.id) % kSlots].store(nowNs());
        shared->lastId.store(result.second.id);
        return result;
    };
    server.run(tick, period);
    // Ends the child without running the exit handlers and static destructors it inherited from
    // the benchmark process.
    _exit(0);
}

// One subscriber with its own connection; records the latency of each frame it receives.
struct Subscriber {
    // Must outlive the client, which holds a plain pointer to it, hence the order of these two
    // members.
    std::unique_ptr<vyr::transport::NetworkPeer> transport;
    std::unique_ptr<vyr::wamp::Client> client;
    Shared* shared;
    bool subscribed = false;
    bool recording = false;
    std::vector<int64_t> latencyNs;
    std::set<int32_t> ids;

    Subscriber(Shared* s, const std::string& url, const std::string& realm) : shared(s) {
        auto factory = vyr::transport::get_ws_factory("transport_log", false, "");
        transport.reset(factory(vyr::transport::client_mode, url));
        while (transport->getState() == vyr::transport::connecting) transport->service();
        client = std::make_unique<vyr::wamp::Client>("bench", transport.get());
        // Subscribing needs an established session, so it is done from the join callback. That
        // runs during later pumping: the constructor returns before the subscription exists. The
        // callbacks capture this, so a Subscriber must not move.
        client->session.join(realm, "", {}, [this](vyr::wamp::Id) {
            client->subscriber.subscribe(
                "kinect_frame_0", [this](const vyr::wamp::Message& e) { onFrame(e); },
                [this](bool ok, std::string) { subscribed = ok; });
        }, [](std::string) {});
    }

    void onFrame(const vyr::wamp::Message& event) {
        // Taken first, so that decoding and bookkeeping do not count as latency.
        const int64_t at = nowNs();
        if (!recording || event.argsCount != 1) return;
        int32_t id = 0;
        // The first byte of the argument is its container header and the frame id follows
        // directly, so reading starts one byte in with one byte less available. This holds only
        // while the id is the first field and the header is a single byte.
        const uint8_t* p = event.argsStart + event.argOffsets[0];
        vyr::wamp::readInt32(p + 1, event.argSizes[0] - 1, id);
        // A set, so a frame delivered twice counts once when losses are worked out.
        ids.insert(id);
        latencyNs.push_back(at - shared->tickNs[static_cast<size_t>(id) % kSlots].load());
    }

    void pump() {
        client->service();
        client->dispatchReceived();
    }
};

// Pumps its subscribers until told to stop.
void pumpLoop(std::vector<Subscriber*> subs, std::atomic<bool>* stop) {
    // Polls without sleeping to keep wake-up delays out of the latencies. The stop flag is read
    // once per round over all subscribers.
    while (!stop->load())
        for (Subscriber* s : subs) s->pump();
}

struct ProcStat {
    double cpuSeconds = 0;
    long rssKb = 0;
    long voluntarySwitches = 0;  // times the process gave up the processor by itself (slept)
};

ProcStat procStat(pid_t pid) {
    ProcStat r;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name in parentheses may itself contain spaces or brackets, so splitting starts
    // behind the last bracket: "12 (my app) S 1" leaves "S 1", whose first word is field 3. The
    // process must still exist when this is called.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    // Both times are in clock ticks: at 100 ticks per second, a sum of 150 is 1.5 s.
    r.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Matching at position 0 keeps the nonvoluntary_ctxt_switches line from being taken for the
    // voluntary one. The offsets 6 and 24 are the lengths of the two labels, and stol stops at the
    // unit.
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            r.rssKb = std::stol(line.substr(6));
        else if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            r.voluntarySwitches = std::stol(line.substr(24));
    return r;
}

// Takes a copy because it sorts. For ten values, q = 0.5 picks index 5 and q = 0.99 index 9; the
// cap matters when q reaches 1. Input is in nanoseconds, the result in microseconds, and no
// samples give 0.
double percentile(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]) / 1000.0;
}

void BM_DeviceServer(benchmark::State& state) {
    const int period = static_cast<int>(state.range(0));
    const int localSubscribers = static_cast<int>(state.range(1));
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const int routerPort = vyr::test::freePort(), localPort = vyr::test::freePort();
    vyr::test::Process router(std::string(VYR_BINARY_DIR_AT_BUILD) + "/tests/router_app/test_router",
                              {"--port", std::to_string(routerPort), "--realm", "vyr"});
    if (!router.waitForPort(routerPort)) {
        state.SkipWithError("test_router did not start");
        return;
    }
    const pid_t device = startDevice(shared, routerPort, localPort, period);
    if (!vyr::test::waitForPort(localPort)) {
        state.SkipWithError("device did not start");
        // The child must be both stopped and waited for, or it would keep running or remain as a
        // zombie.
        kill(device, SIGKILL);
        waitpid(device, nullptr, 0);
        return;
    }

    std::vector<std::unique_ptr<Subscriber>> local;
    for (int i = 0; i < localSubscribers; ++i)
        local.push_back(std::make_unique<Subscriber>(shared, "ws://127.0.0.1:" + std::to_string(localPort) + "/ws",
                                                     "kinect_frame_0.realm"));
    Subscriber central(shared, "ws://127.0.0.1:" + std::to_string(routerPort) + "/ws", "vyr");

    // Four pumping threads for the local subscribers, one for the central one.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Subscribers are dealt out in turn: with 10 of them, thread 0 gets 0, 4 and 8, and thread 3
    // gets 3 and 7. Each belongs to one thread alone. A single subscriber gets a single thread.
    const int groups = std::min(4, localSubscribers);
    for (int g = 0; g < groups; ++g) {
        std::vector<Subscriber*> subs;
        for (int i = g; i < localSubscribers; i += groups) subs.push_back(local[i].get());
        threads.emplace_back(pumpLoop, subs, &stop);
    }
    threads.emplace_back(pumpLoop, std::vector<Subscriber*>{&central}, &stop);

    auto allSubscribed = [&] {
        if (!central.subscribed) return false;
        for (auto& s : local)
            if (!s->subscribed) return false;
        return true;
    };
    // Waits at most 30 s and then carries on regardless; a subscriber that has received nothing by
    // the end has all its frames counted as lost.
    for (auto deadline = Clock::now() + std::chrono::seconds(30); !allSubscribed() && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    for (auto& s : local) s->recording = true;
    central.recording = true;
    // Read after recording is switched on. Frames ticked earlier may still arrive and be recorded,
    // but their ids lie below this one and do not enter the loss count.
    const int64_t firstId = shared->lastId.load() + 1;
    const ProcStat before = procStat(device);
    const auto start = Clock::now();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const ProcStat after = procStat(device);
    // Read before the grace period below, so that the last counted frame still has half a second
    // to arrive.
    const int64_t lastId = shared->lastId.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // frames still on their way
    stop = true;
    for (auto& t : threads) t.join();

    // Only after the second procStat, which needs the process alive.
    kill(device, SIGINT);
    waitpid(device, nullptr, 0);

    std::vector<int64_t> localLatency;
    int64_t lost = 0;
    // Relies on ids rising by one per frame: 101 to 250 are 150 frames, which is 3 s at a 20 ms
    // period.
    const int64_t expected = lastId - firstId + 1;
    auto countLost = [&](const Subscriber& s) {
        int64_t got = 0;
        for (int32_t id : s.ids)
            if (id >= firstId && id <= lastId) ++got;
        return expected - got;
    };
    for (auto& s : local) {
        localLatency.insert(localLatency.end(), s->latencyNs.begin(), s->latencyNs.end());
        // Summed over subscribers, so one frame missed by ten of them counts as ten.
        lost += countLost(*s);
    }
    state.counters["frames"] = static_cast<double>(expected);
    state.counters["local_p50_us"] = percentile(localLatency, 0.5);
    state.counters["local_p99_us"] = percentile(localLatency, 0.99);
    state.counters["central_p50_us"] = percentile(central.latencyNs, 0.5);
    state.counters["central_p99_us"] = percentile(central.latencyNs, 0.99);
    state.counters["lost_local"] = static_cast<double>(lost);
    state.counters["lost_central"] = static_cast<double>(countLost(central));
    // Relative to one processor: 1.5 s of CPU time in 3 s is 50, and several busy threads can
    // exceed 100.
    state.counters["device_cpu_pct"] = 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds;
    state.counters["device_rss_mb"] = static_cast<double>(after.rssKb) / 1024.0;
    state.counters["device_sleeps_per_s"] =
        static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / seconds;
    munmap(shared, sizeof(Shared));
}

// Six combinations of period and subscriber count. The iteration count is fixed at one because the
// three-second sleep is the measuring window and must not be repeated by the library.
BENCHMARK(BM_DeviceServer)
    ->ArgNames({"period_ms", "local_subscribers"})
    ->ArgsProduct({{20, 1}, {1, 10, 50}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
