// A device server (fake_kinect_server) or vyr_gateway against a router that ends every
// session right after its WELCOME, with GOODBYE or by dropping the connection, as a router
// that shuts down in a loop or a proxy that drops each session does. Sampled every 10 s:
// connections made, the program's log (bytes, lines), its CPU use and its resident memory;
// for the device server also what a local subscriber of its own router got (frames, and how
// often it joined, since that router is made anew with each connection).
//
//   bench_reconnect [--program device|gateway] [--router goodbye|drop] [--seconds S]
//                   [--path PATH/program]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libwebsockets.h>

#include "support/raw_wamp_router.h"
#include "support/server_process.h"
#include "wamp_test_client.h"

using vyr::bench::ServerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Welcomes each connection and ends its session at once; counts the connections.
class EndingRouter {
public:
    explicit EndingRouter(bool goodbye) {
        thread_ = std::thread([this, goodbye] {
            while (!stop_) {
                if (!router.accept(200ms)) continue;
                ++connections;
                if (!router.readMessage(5000ms)) continue;  // HELLO
                router.sendMessage(vyr::test::welcomeBytes(connections));
                if (goodbye) {
                    router.sendMessage(vyr::test::goodbyeBytes("wamp.close.system_shutdown"));
                    router.readToEnd(10000ms);
                }
                router.closeConnection();
            }
        });
    }
    ~EndingRouter() {
        stop_ = true;
        thread_.join();
    }

    vyr::test::RawWampRouter router;
    std::atomic<uint64_t> connections{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Subscribes to the device's frames on its own router, and joins again whenever that router
// goes.
class LocalSubscriber {
public:
    explicit LocalSubscriber(int port) {
        thread_ = std::thread([this, port] {
            const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
            while (!stop_) {
                vyr::test::WampTestClient client(url, "kinect_frame_0.realm", 2000ms);
                if (!client.ok() || !client.subscribe("kinect_frame_0")) {
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                ++sessions;
                client.pumpUntil([&] {
                    frames = framesBefore + client.events["kinect_frame_0"].size();
                    return stop_ || client.wamp().transport->getState() != vyr::transport::connected;
                }, std::chrono::hours(1));
                framesBefore = frames.load();
            }
        });
    }
    ~LocalSubscriber() {
        stop_ = true;
        thread_.join();
    }

    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> sessions{0};

private:
    uint64_t framesBefore = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    lws_set_log_level(0, nullptr);

    const std::string build = vyr::bench::buildDir();
    if (build.empty()) return 1;
    std::string program = "device";
    std::string mode = "goodbye";
    std::string path;
    int seconds = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return vyr::bench::optionValue(argc, argv, i); };
        if (arg == "--program") {
            program = value();
        } else if (arg == "--router") {
            mode = value();
        } else if (arg == "--seconds") {
            seconds = std::stoi(value());
        } else if (arg == "--path") {
            path = value();
        } else {
            program.clear();
        }
    }
    if ((program != "device" && program != "gateway") || (mode != "goodbye" && mode != "drop") || seconds <= 0) {
        std::fprintf(stderr,
                     "usage: %s [--program device|gateway] [--router goodbye|drop] [--seconds S] "
                     "[--path PATH/program]\n",
                     argv[0]);
        return 2;
    }
    const bool device = program == "device";
    if (path.empty()) path = build + (device ? "/programs/fake_kinect_server" : "/programs/vyr_gateway");

    EndingRouter router(mode == "goodbye");
    const std::string server = "vyr@ws://127.0.0.1:" + std::to_string(router.router.port) + "/ws";
    ServerProcess process(
        [&](int port) {
            std::vector<std::string> argv{path, "-s", server, "-p", std::to_string(port)};
            if (device) argv.insert(argv.end(), {"--local_ip", "127.0.0.1"});
            return argv;
        },
        device ? "running..." : "starting vyr gateway");
    std::unique_ptr<LocalSubscriber> subscriber;
    if (device) subscriber.reset(new LocalSubscriber(process.port));

    std::printf("%s (%s) against a router that ends each session after WELCOME with %s, %d s\n", program.c_str(),
                path.c_str(), mode == "goodbye" ? "GOODBYE" : "a dropped connection", seconds);
    std::printf("%6s %12s %12s %10s %8s %10s", "s", "connections", "log bytes", "log lines", "cpu %", "VmRSS kB");
    if (device) std::printf(" %14s %14s", "local frames", "local joins");
    std::printf("\n");
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const uint64_t cpuStart = process.cpuTicks();
    const auto start = Clock::now();
    uint64_t firstRss = 0, maxRss = 0, lastRss = 0;
    for (int at = 10; at <= seconds; at += 10) {
        std::this_thread::sleep_until(start + std::chrono::seconds(at));
        lastRss = process.statusKb("VmRSS");
        if (!firstRss) firstRss = lastRss;
        maxRss = std::max(maxRss, lastRss);
        const double cpu = 100.0 * static_cast<double>(process.cpuTicks() - cpuStart) / ticksPerSecond / at;
        std::printf("%6d %12llu %12llu %10llu %8.1f %10llu", at,
                    static_cast<unsigned long long>(router.connections.load()),
                    static_cast<unsigned long long>(process.outputBytes.load()),
                    static_cast<unsigned long long>(process.outputLines.load()), cpu,
                    static_cast<unsigned long long>(lastRss));
        if (device)
            std::printf(" %14llu %14llu", static_cast<unsigned long long>(subscriber->frames.load()),
                        static_cast<unsigned long long>(subscriber->sessions.load()));
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("VmRSS: %llu kB at 10 s, %llu kB at the end, %llu kB at most\n",
                static_cast<unsigned long long>(firstRss), static_cast<unsigned long long>(lastRss),
                static_cast<unsigned long long>(maxRss));
    subscriber.reset();
    return 0;
}
