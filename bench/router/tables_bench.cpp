// The cost of one request at a router that already holds many registrations,
// subscriptions and pending calls: REGISTER, UNREGISTER, UNSUBSCRIBE, and the departure of
// a client that holds one of each, with 10 to 100,000 of them held by other clients.
// Each request goes the whole receive path (parse, dispatch, reply) on a transport that
// only counts what the router sends; only the request itself is timed. Times that stay
// flat across the sizes mean that no request walks the tables.
//
// The procedure and topic of the timed requests sort after all that are held, so a
// lookup that walks a table in URI order walks all of it.
//
//   bench_router_tables [--benchmark_filter=Register] [--benchmark_repetitions=N]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "transport/network_peer.h"
#include "wamp/message.h"
#include "wamp/msgpack.h"
#include "wamp/router.h"

using namespace vyr::wamp;

namespace {

const char* const kRealm = "bench";
const char* const kMine = "bench.mine";

class CountingTransport : public vyr::transport::NetworkPeer {
public:
    uint64_t sent = 0;
    std::string bind(const std::string& endpoint) override { return endpoint; }
    void connect(const std::string&) override {}
    size_t sendTo(void*, const uint8_t*, size_t length) override {
        ++sent;
        return length;
    }
    size_t send(const uint8_t*, size_t) override { return 0; }
    bool service() override { return false; }
    bool dispatchReceived() override { return false; }
    int getState() override { return vyr::transport::idle; }
};

// [type, request, {}, uri] and [type, request, id]: the requests as a client sends them.
PackBuffer withUri(int type, uint64_t request, const std::string& uri) {
    PackBuffer pb;
    packArrayHeader(pb, 4);
    packInt32(pb, type);
    packUInt64(pb, request);
    packMapHeader(pb, 0);
    packString(pb, uri);
    return pb;
}
PackBuffer withId(int type, uint64_t request, Id id) {
    PackBuffer pb;
    packArrayHeader(pb, 3);
    packInt32(pb, type);
    packUInt64(pb, request);
    packUInt64(pb, id.value());
    return pb;
}

// "bench.held.0000042": names of equal length, so that their order is their number's.
std::string heldName(size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "bench.held.%07zu", i);
    return text;
}

// A router whose `holder` registered and subscribed `held` URIs and whose `caller` waits
// for one call to each of them; `client` is joined and holds nothing.
struct Tables {
    CountingTransport transport;
    Router router{"bench router", &transport, true};
    int connections[3] = {};
    void* const holder = &connections[0];
    void* const caller = &connections[1];
    void* const client = &connections[2];
    uint64_t request = 1;

    explicit Tables(size_t held) {
        router.addRealm(kRealm);
        join(holder);
        join(caller);
        join(client);
        // From the last name to the first: a registration sorts first when it is made, so
        // that even a router that walks its table once per REGISTER is set up quickly.
        for (size_t i = held; i-- > 0;) {
            const std::string uri = heldName(i);
            feed(holder, withUri(REGISTER, ++request, uri));
            feed(holder, withUri(SUBSCRIBE, ++request, uri));
            feed(caller, withUri(CALL, ++request, uri));
        }
    }
    void feed(void* connection, const PackBuffer& bytes) {
        transport.onRecv(connection, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    void join(void* connection) { feed(connection, Message::makeHello(kRealm, "", {}).serialize()); }
    void feed(void* connection, const Buffer& bytes) { transport.onRecv(connection, bytes.data, bytes.size); }

    // The time that feeding `bytes` takes, in seconds.
    double timed(void* connection, const PackBuffer& bytes) {
        const auto start = std::chrono::steady_clock::now();
        feed(connection, bytes);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// One router per size, built once and shared by the benchmarks, which leave it as they found it.
Tables& tables(size_t held) {
    static std::map<size_t, std::unique_ptr<Tables>> all;
    auto& t = all[held];
    if (!t) t = std::make_unique<Tables>(held);
    return *t;
}

void Register(benchmark::State& state) {
    Tables& t = tables(state.range(0));
    for (auto _ : state) {
        const Id id = t.router.dealer.nextRegistrationId;
        state.SetIterationTime(t.timed(t.client, withUri(REGISTER, ++t.request, kMine)));
        t.feed(t.client, withId(UNREGISTER, ++t.request, id));
    }
}

void Unregister(benchmark::State& state) {
    Tables& t = tables(state.range(0));
    for (auto _ : state) {
        const Id id = t.router.dealer.nextRegistrationId;
        t.feed(t.client, withUri(REGISTER, ++t.request, kMine));
        state.SetIterationTime(t.timed(t.client, withId(UNREGISTER, ++t.request, id)));
    }
}

void Unsubscribe(benchmark::State& state) {
    Tables& t = tables(state.range(0));
    for (auto _ : state) {
        t.feed(t.client, withUri(SUBSCRIBE, ++t.request, kMine));
        const Id id = t.router.broker.find(kRealm, kMine)->subscriptionId;
        state.SetIterationTime(t.timed(t.client, withId(UNSUBSCRIBE, ++t.request, id)));
    }
}

// A client that registered one procedure, subscribed one topic and called one procedure
// loses its connection.
void Departure(benchmark::State& state) {
    Tables& t = tables(state.range(0));
    for (auto _ : state) {
        t.feed(t.client, withUri(REGISTER, ++t.request, kMine));
        t.feed(t.client, withUri(SUBSCRIBE, ++t.request, kMine));
        t.feed(t.client, withUri(CALL, ++t.request, heldName(0)));
        const auto start = std::chrono::steady_clock::now();
        t.transport.onDisconnect(t.client);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        t.join(t.client);  // the connection handle comes back as a new client
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {10, 100, 1000, 10000, 100000}) b->Arg(n);
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(Register)->Apply(sizes);
BENCHMARK(Unregister)->Apply(sizes);
BENCHMARK(Unsubscribe)->Apply(sizes);
BENCHMARK(Departure)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
