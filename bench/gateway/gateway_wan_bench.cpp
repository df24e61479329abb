// vyr_gateway across an emulated WAN, against local clients that reach the WAN router
// directly: a paced stream, a flood and calls beside the flood, per round trip. Needs
// root (network namespaces and TUN devices) and the Node packages of tests/js.
//
//   build/bench/gateway/bench_gateway_wan [--rtt 50,150,300] [--seconds 20] [--flood-seconds 20]
//                                         [--rate 10000000] [--buffer 2000000] [--mode both|direct|gateway]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/emulated_wan.h"
#include "support/gateway_over_wan.h"
#include "support/node_peers.h"
#include "support/paced_calls.h"
#include "support/wamp_traffic.h"

using namespace vyr::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Compares two ways for a local client to reach a WAN router, directly and through the gateway, at
// each requested round trip. For each path main() has measure() build a new emulated scene and run
// stream(), then flood(), in it; printTable() sets the two results side by side. All steps share
// one Figures: a step that cannot go on writes its reason to failure, which skips what follows and
// turns that path's column into dashes. The peers differ only in where the local ones connect,
// scene.entry(), while the subscribers sit at the router on the WAN side.
constexpr size_t kPayload = 7000;
// 50 messages of 7000 bytes make 350 kB/s of payload, far below the default 10 MB/s named in the
// usage line. The row names in printTable() spell these numbers out, so a change here needs one
// there.
constexpr double kStreamRate = 50;
constexpr double kCallRate = 5;

struct Settings {
    std::vector<int> roundTrips{50, 150, 300};
    double streamSeconds = 20;
    double floodSeconds = 20;
    // Only the rate and buffer come from the command line; measure() sets roundTrip on a copy for
    // each case.
    EmulatedWan::Options link;
    bool direct = true, gateway = true;
};

// What one way of reaching the WAN router gave.
struct Figures {
    // True only when both the stream and the flood finished; a failed flood therefore also hides
    // stream figures already taken.
    bool ran = false;
    std::string failure;
    uint64_t offered = 0, delivered = 0, outOfTurn = 0;
    double receivedRate = 0;  // messages a second while the stream ran
    // Latencies are kept in seconds here and turned into milliseconds only when printed.
    double latencyP50 = 0, latencyP99 = 0;
    double floodBytesPerSecond = 0;
    int callsMade = 0, callsAnswered = 0, callsFailed = 0;
    double callP50 = 0, callP99 = 0, callMax = 0;
    int drops = 0;
    bool flooderConnected = false;
};

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void stream(const GatewayOverWan& scene, const Settings& settings, Figures& f) {
    const GatewayOverWan::Entry router = scene.router(), entry = scene.entry();
    auto subscriber = scene.makeAt<CountingSubscriber>(EmulatedWan::wan, router.host, router.port, router.realm,
                                                       std::string("stream.topic"), true);
    auto publisher = scene.makeAt<Flooder>(EmulatedWan::local, entry.host, entry.port, entry.realm,
                                           Flooder::Options{kPayload, kStreamRate, true, "stream.topic"});
    if (!subscriber->ready() || !publisher->joined()) {
        f.failure = "the stream's peers did not join";
        return;
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.streamSeconds));
    const double ran = since(start);
    // The nominal count, from the rate and the time that really passed (50 x 20.0 s = 1000), so a
    // publisher held back below its rate shows as a shortfall too.
    f.offered = static_cast<uint64_t>(kStreamRate * ran);
    // Taken before the stop and the wait below, so that late arrivals do not raise it: 900 events
    // in 20 s give 45 Hz.
    f.receivedRate = static_cast<double>(subscriber->events()) / ran;
    // Stopped first, to give the wait below a fixed number to reach.
    publisher->stop();
    // What was sent, given a few seconds to arrive.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (subscriber->events() < publisher->sent() && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    // Read after the wait, as are the latencies, so messages that were still queued on the link
    // count in both.
    f.delivered = subscriber->events();
    f.outOfTurn = subscriber->outOfTurn();
    const std::vector<double> latencies = subscriber->latencies();
    f.latencyP50 = percentile(latencies, 0.5);
    f.latencyP99 = percentile(latencies, 0.99);
}

void flood(const GatewayOverWan& scene, const Settings& settings, Figures& f) {
    const GatewayOverWan::Entry router = scene.router(), entry = scene.entry();
    auto subscriber = scene.makeAt<CountingSubscriber>(EmulatedWan::wan, router.host, router.port, router.realm,
                                                       std::string("flood.topic"), false);
    auto caller = scene.autobahnAt(EmulatedWan::local, entry);
    // The subscriber and the caller join before the flooder exists, so that their handshakes do
    // not compete with the flood.
    if (!subscriber->ready() || !waitForJson(*caller, {{"kind", "joined"}}, milliseconds(30000))) {
        f.failure = "the flood's subscriber or the caller did not join";
        return;
    }
    // Rate 0 means unpaced, unlike the stream's 50. The topic is left to the default of
    // Flooder::Options, which has to be the "flood.topic" subscribed to above.
    auto flooder = scene.makeAt<Flooder>(EmulatedWan::local, entry.host, entry.port, entry.realm,
                                         Flooder::Options{kPayload, 0, false});
    if (!flooder->joined()) {
        f.failure = "the flooder did not join";
        return;
    }
    const auto start = Clock::now();
    // At 5 calls a second, 20 s give about 100 calls, so the 99th percentile rests on the one or
    // two slowest.
    PacedCalls calls(*caller, "wan.echo", kCallRate);
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.floodSeconds));
    // Computed before the wait for open calls, which can last 15 s and would otherwise stretch the
    // time divided by.
    f.floodBytesPerSecond = static_cast<double>(subscriber->bytes()) / since(start);
    calls.stop();
    // The calls still open get a while to be answered, beside the flood.
    calls.waitAnswered(milliseconds(15000));
    // Asked before stop(), so that ending the flood on purpose cannot pass for a lost connection.
    f.flooderConnected = !flooder->lost();
    flooder->stop();
    const PacedCalls::Summary s = calls.summary();
    f.callsMade = s.made;
    f.callsAnswered = s.answered;
    f.callsFailed = s.failed;
    f.callP50 = percentile(s.waits, 0.5);
    f.callP99 = percentile(s.waits, 0.99);
    // max_element returns the end iterator for an empty list, which must not be dereferenced;
    // without waits the maximum is 0.
    f.callMax = s.waits.empty() ? 0 : *std::max_element(s.waits.begin(), s.waits.end());
}

Figures measure(const Settings& settings, int roundTrip, bool throughGateway) {
    Figures f;
    EmulatedWan::Options link = settings.link;
    link.roundTrip = milliseconds(roundTrip);
    std::fprintf(stderr, "-- %d ms, %s\n", roundTrip, throughGateway ? "through the gateway" : "direct");
    try {
        GatewayOverWan scene(link, throughGateway);
        // start() puts its reason into f.failure, and ran stays false.
        if (!scene.start(f.failure)) return f;
        stream(scene, settings, f);
        if (f.failure.empty()) flood(scene, settings, f);
        // One sum over both phases, read while the scene still exists; it goes at the end of the
        // try block.
        f.drops = scene.rejoins() + scene.wanClosed() + scene.routerClosed();
        f.ran = f.failure.empty();
    } catch (const std::exception& e) {
        // An exception ends only this case; main() goes on with the next path or round trip.
        f.failure = e.what();
    }
    return f;
}

// The arguments reach snprintf as doubles, so counts need "%.0f" rather than "%d". A format that
// uses fewer than three is fine, since printf ignores surplus arguments.
std::string cell(const Figures& f, const char* format, double a, double b = 0, double c = 0) {
    if (!f.ran) return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

void printTable(const Settings& settings, int roundTrip, const Figures& direct, const Figures& gateway) {
    std::printf("\nround trip %d ms (%.1f MB/s each way, %.1f MB bottleneck buffer)\n", roundTrip,
                settings.link.bytesPerSecond / 1e6, static_cast<double>(settings.link.bufferBytes) / 1e6);
    std::printf("%-38s %-22s %-22s\n", "", "direct", "gateway");
    auto row = [](const char* name, const std::string& a, const std::string& b) {
        std::printf("%-38s %-22s %-22s\n", name, a.c_str(), b.c_str());
    };
    auto both = [&](const char* name, auto make) { row(name, make(direct), make(gateway)); };
    both("stream 50 Hz x 7 KB delivered/offered", [](const Figures& f) {
        // With nothing offered the share is given as 0 instead of dividing by zero.
        return cell(f, "%.0f/%.0f (%.0f%%)", static_cast<double>(f.delivered), static_cast<double>(f.offered),
                    f.offered ? 100.0 * static_cast<double>(f.delivered) / static_cast<double>(f.offered) : 0);
    });
    both("stream received rate (Hz)", [](const Figures& f) { return cell(f, "%.1f", f.receivedRate); });
    both("stream out of turn", [](const Figures& f) { return cell(f, "%.0f", static_cast<double>(f.outOfTurn)); });
    both("stream latency p50/p99 (ms)",
         [](const Figures& f) { return cell(f, "%.0f/%.0f", f.latencyP50 * 1e3, f.latencyP99 * 1e3); });
    both("flood 7 KB at the subscriber (MB/s)",
         [](const Figures& f) { return cell(f, "%.2f", f.floodBytesPerSecond / 1e6); });
    both("calls at 5 Hz answered/made (failed)",
         [](const Figures& f) { return cell(f, "%.0f/%.0f (%.0f)", f.callsAnswered, f.callsMade, f.callsFailed); });
    both("call wait p50/p99/max (s)",
         [](const Figures& f) { return cell(f, "%.2f/%.2f/%.2f", f.callP50, f.callP99, f.callMax); });
    both("WAN drops", [](const Figures& f) { return cell(f, "%.0f", f.drops); });
    both("flooder connected", [](const Figures& f) { return f.ran ? (f.flooderConnected ? "yes" : "no") : "-"; });
    // Needs both paths and a nonzero divisor; 8 MB/s against 10 MB/s prints 80%, just meeting the
    // target that main() announces.
    if (direct.ran && gateway.ran && direct.floodBytesPerSecond > 0)
        std::printf("%-38s %.0f%%\n", "flood gateway/direct",
                    100 * gateway.floodBytesPerSecond / direct.floodBytesPerSecond);
    // A path left out by --mode has dashes but no failure text, so it gets no line here.
    for (const Figures* f : {&direct, &gateway})
        if (!f->failure.empty()) std::printf("%s: %s\n", f == &direct ? "direct" : "gateway", f->failure.c_str());
    std::fflush(stdout);
}

// Moves i onto the value, so that the caller's ++i lands on the next option; exits with 2 when the
// value is missing.
std::string value(int argc, char** argv, int& i) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", argv[i]);
        std::exit(2);
    }
    return argv[++i];
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rtt") {
            // The given list replaces the defaults instead of adding to them: "50,150" leaves
            // exactly two round trips.
            settings.roundTrips.clear();
            std::stringstream list(value(argc, argv, i));
            for (std::string item; std::getline(list, item, ',');) settings.roundTrips.push_back(std::stoi(item));
        } else if (arg == "--seconds") {
            settings.streamSeconds = std::stod(value(argc, argv, i));
        } else if (arg == "--flood-seconds") {
            settings.floodSeconds = std::stod(value(argc, argv, i));
        } else if (arg == "--rate") {
            settings.link.bytesPerSecond = std::stod(value(argc, argv, i));
        } else if (arg == "--buffer") {
            settings.link.bufferBytes = std::stoull(value(argc, argv, i));
        } else if (arg == "--mode") {
            const std::string mode = value(argc, argv, i);
            // Each path is switched off only by the other one's name, so "both" keeps the two.
            settings.direct = mode != "gateway";
            settings.gateway = mode != "direct";
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rtt 50,150,300] [--seconds 20] [--flood-seconds 20] [--rate bytes/s] "
                         "[--buffer bytes] [--mode both|direct|gateway]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!EmulatedWan::available()) {
        std::fprintf(stderr, "no emulated WAN here: %s\n", EmulatedWan::unavailableReason().c_str());
        return 1;
    }
    if (!haveNodeModules()) {
        std::fprintf(stderr, "tests/js has no node_modules: run npm ci there\n");
        return 1;
    }
    // The targets are printed for the reader and not checked: the exit code is 0 even if a case
    // fails. For a 300 ms round trip the call target is 0.3 + 1.5 = 1.8 s.
    std::printf(
        "targets: stream whole at the offered rate; gateway flood >= 80%% of direct; call p99 <= round trip "
        "+ 1.5 s; 0 drops; flooder connected\n");
    std::fflush(stdout);
    // The paths run one after the other and each table appears once both are done. With the
    // defaults, 3 round trips x 2 paths x 40 s take at least 4 minutes if nothing fails.
    for (int roundTrip : settings.roundTrips) {
        const Figures direct = settings.direct ? measure(settings, roundTrip, false) : Figures{};
        const Figures gateway = settings.gateway ? measure(settings, roundTrip, true) : Figures{};
        printTable(settings, roundTrip, direct, gateway);
    }
    return 0;
}
