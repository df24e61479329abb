// What the client object adds on top of raw messages: events through typed publish and
// subscribe, and typed call round trips, each beside the same traffic sent as
// pre-serialised bytes on bare transports. One router on its own thread; the clients
// run on the benchmark thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/loopback_router.h"
#include "transport/ws_peer.h"
#include "wamp/client.h"
#include "wamp/message.h"
#include "wamp/router.h"

using namespace vyr::wamp;
using vyr::bench::RouterOnThread;
using vyr::transport::WsPeer;

namespace {

// Each iteration of the two networked event benchmarks moves this many events, so a reported time
// is for 100 of them: 1 ms per iteration means 10 us per event.
constexpr int kBatch = 100;

// Tests the condition before the deadline and before the first pump, so a condition that already
// holds costs no network work. The deadline is only looked at between two pumps. Setup code waits
// through this function; the timed loops pump for themselves, which keeps the clock reads out of
// the measurement.
template <typename F>
void pumpUntil(const std::function<void()>& pump, F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            throw std::runtime_error("no answer from the router");
        pump();
    }
}

// Connecting is asynchronous: the state leaves connecting only while service() is being called.
// Any outcome other than connected throws, so callers may send as soon as this returns.
void connect(WsPeer& transport, const std::string& url) {
    transport.connect(url);
    pumpUntil([&] { transport.service(); }, [&] { return transport.getState() != vyr::transport::connecting; });
    if (transport.getState() != vyr::transport::connected)
        throw std::runtime_error("no connection");
}

// A joined client object on its own transport.
struct BenchClient {
    // Declared before the client because the client keeps a pointer to it; the client has to be
    // destroyed first.
    WsPeer transport;
    std::unique_ptr<Client> client;

    explicit BenchClient(const std::string& url) {
        connect(transport, url);
        client = std::make_unique<Client>("bench client", &transport);
        bool joined = false;
        client->session.join("bench", "", {}, [&](Id) { joined = true; }, nullptr);
        pumpUntil([this] { pump(); }, [&] { return joined; });
        // The join callback refers to the local variable joined, which ends with this constructor,
        // so the session must not keep that handler.
        client->session.onJoined = nullptr;
    }
    ~BenchClient() { client.reset(); }
    // The callbacks change plain variables that the waiting loops read, so pump on the same thread
    // as those loops.
    void pump() {
        client->service();
        client->dispatchReceived();
    }
};

// A bare transport that counts (and parses) what it receives.
struct RawPeer {
    WsPeer transport;
    // Counts every message since construction, replies such as WELCOME and SUBSCRIBED included,
    // not just events.
    uint64_t received = 0;
    std::function<void(const Message&)> onMessage;

    explicit RawPeer(const std::string& url) {
        // Installed before connecting, so that no message can arrive without a handler. It
        // captures this, so a RawPeer must stay where it was built. The count goes up before
        // onMessage runs, and the parsed message lives only for the duration of that call.
        transport.onRecv = [this](void*, const uint8_t* data, size_t length) {
            Message m = Message::parse(data, length);
            ++received;
            if (onMessage)
                onMessage(m);
        };
        connect(transport, url);
        send(Message::makeHello("bench", "", {}));
        waitFor(1);
    }
    void pump() {
        transport.service();
        transport.dispatchReceived();
    }
    void send(const Message& m) { sendBytes(m.serialize()); }
    void sendBytes(const Buffer& b) { transport.send(b.data, b.size); }
    // The argument is a total, not a number of further messages: the constructor has used up
    // message 1, so the reply to a first request is waitFor(2).
    void waitFor(uint64_t count) {
        pumpUntil([this] { pump(); }, [&] { return received >= count; });
    }
};

void eventRate(benchmark::State& state, uint64_t events) {
    state.SetItemsProcessed(int64_t(events));
    state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}

// Baseline: PUBLISH bytes serialised once, the EVENTs parsed and counted.
void BM_EventsRaw(benchmark::State& state) {
    // Declared first so that it is destroyed last, after the peers connected to it.
    RouterOnThread router;
    RawPeer subscriber(router.url());
    subscriber.send(Message::makeSubscribe(1, "vyr.ping"));
    // Messages 1 and 2 are the replies to HELLO and SUBSCRIBE. Publishing before the second one
    // could lose events, and the loop below would then wait for a count that is never reached.
    subscriber.waitFor(2);
    RawPeer publisher(router.url());
    Message publish = Message::makePublish(7, "vyr.ping");
    publish.addArgument(int64_t(1234567));
    const Buffer bytes = publish.serialize();
    uint64_t events = 0;
    for (auto _ : state) {
        const uint64_t target = subscriber.received + kBatch;
        for (int i = 0; i < kBatch; ++i) publisher.sendBytes(bytes);
        // The publisher is pumped as well, since what it has queued leaves only while its
        // transport is serviced. With 2 messages received before the first iteration, the targets
        // are 102, 202 and so on.
        while (subscriber.received < target) {
            publisher.pump();
            subscriber.pump();
        }
        events += kBatch;
    }
    eventRate(state, events);
}
BENCHMARK(BM_EventsRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same traffic through publish<int64_t> and a subscribe<int64_t> handler.
void BM_EventsTyped(benchmark::State& state) {
    RouterOnThread router;
    BenchClient subscriber(router.url());
    uint64_t received = 0;
    int64_t sum = 0;
    bool subscribed = false;
    // A refused subscription leaves the flag false, so the wait that follows ends in an exception
    // instead of starting the measurement.
    subscriber.client->subscriber.subscribe<int64_t>(
        "vyr.ping", [&](int64_t v) { ++received, sum += v; }, [&](bool ok, std::string) { subscribed = ok; });
    pumpUntil([&] { subscriber.pump(); }, [&] { return subscribed; });
    BenchClient publisher(router.url());
    uint64_t events = 0;
    for (auto _ : state) {
        const uint64_t target = received + kBatch;
        // Packs the value and builds the message anew on each call, whereas the raw baseline
        // resends the same bytes; that work is part of the difference between the two.
        for (int i = 0; i < kBatch; ++i) publisher.client->publisher.publish<int64_t>("vyr.ping", 1234567);
        while (received < target) {
            publisher.pump();
            subscriber.pump();
        }
        events += kBatch;
    }
    benchmark::DoNotOptimize(sum);
    eventRate(state, events);
}
BENCHMARK(BM_EventsTyped)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a CALL serialised once, the callee's YIELD built from the INVOCATION.
void BM_CallRaw(benchmark::State& state) {
    RouterOnThread router;
    RawPeer callee(router.url());
    callee.send(Message::makeRegister(1, "bench.echo"));
    callee.waitFor(2);
    // Set only after REGISTERED has arrived. The answer is sent from inside the receive callback,
    // while the callee is being pumped.
    callee.onMessage = [&callee](const Message& m) {
        if (m.type != INVOCATION)
            return;
        // The YIELD must repeat the request id of its INVOCATION, as the router uses it to find
        // the waiting call. The arguments are copied without being decoded into a C++ value.
        Message yield = Message::makeYield(m.request);
        yield.copyArgs(m);
        callee.send(yield);
    };
    RawPeer caller(router.url());
    Message call = Message::makeCall(9, "bench.echo");
    call.addArgument(int64_t(42));
    const Buffer bytes = call.serialize();
    for (auto _ : state) {
        // One call is in flight at a time, so this measures round-trip latency, not throughput
        // under load: 50 us per iteration shows as 20,000 calls/s.
        const uint64_t before = caller.received;
        caller.sendBytes(bytes);
        while (caller.received == before) {
            caller.pump();
            callee.pump();
        }
    }
    state.counters["calls/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

// call<int64_t> with one argument to a registerProcedure<int64_t, int64_t> callee.
void BM_CallTyped(benchmark::State& state) {
    RouterOnThread router;
    BenchClient callee(router.url());
    bool registered = false;
    callee.client->callee.registerProcedure<int64_t, int64_t>(
        "bench.echo", std::function<int64_t(int64_t)>([](int64_t v) { return v + 1; }),
        [&](Id, std::string error) { registered = error.empty(); });
    pumpUntil([&] { callee.pump(); }, [&] { return registered; });
    BenchClient caller(router.url());

    RPC<int64_t> rpc("bench.echo");
    PackBuffer arg;
    packInt64(arg, 42);
    // Arguments are stored already packed, one buffer each, so the timed loop can reuse the same
    // RPC object and its result handler for every call.
    rpc.args.emplace_back(arg);
    uint64_t answers = 0;
    int64_t last = 0;
    rpc.onResult = [&](const RpcResult<int64_t>& r) {
        ++answers;
        last = r.getValue();
    };
    for (auto _ : state) {
        const uint64_t before = answers;
        caller.client->caller.call(rpc);
        while (answers == before) {
            caller.pump();
            callee.pump();
        }
    }
    // The procedure adds one, so 42 must come back as 43; an echoed or undecoded argument would be
    // noticed here.
    if (last != 43)
        state.SkipWithError("wrong result");
    state.counters["calls/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallTyped)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- The client's own work per message, with no network: a transport that drops what
// is sent and hands the client prepared replies.

class NullTransport : public vyr::transport::NetworkPeer {
public:
    std::string bind(const std::string&) override { return {}; }
    void connect(const std::string&) override {}
    size_t sendTo(void*, const uint8_t*, size_t n) override { return n; }
    size_t send(const uint8_t* data, size_t n) override {
        // Keeps only the latest message, and the next send overwrites it. Read a request id from
        // here before the client sends anything else.
        lastSent.assign(data, data + n);
        return n;
    }
    bool service() override { return true; }
    bool dispatchReceived() override { return true; }
    int getState() override { return vyr::transport::connected; }
    // Delivers synchronously: the client's handlers have run by the time this returns, so the
    // offline loops need no waiting. Nothing in this class sets onRecv; the client must have
    // installed it.
    void receive(const Buffer& b) { onRecv(this, b.data, b.size); }
    std::vector<uint8_t> lastSent;
};

struct OfflineClient {
    NullTransport transport;
    Client client{"bench client", &transport};
    OfflineClient() {
        // The order matters: join sends the HELLO, and the WELCOME fed in next answers it. After
        // that the session counts as joined without any network.
        client.session.join("bench", "", {}, nullptr, nullptr);
        transport.receive(Message::makeWelcome(1).serialize());
    }
};

void BM_OfflinePublishTyped(benchmark::State& state) {
    OfflineClient c;
    for (auto _ : state) c.client.publisher.publish<int64_t>("vyr.ping", 1234567);
}
BENCHMARK(BM_OfflinePublishTyped);

void BM_OfflineEventRaw(benchmark::State& state) {
    Message event = Message::makeEvent(5, 6);
    event.addArgument(int64_t(1234567));
    const Buffer bytes = event.serialize();
    // Parsing alone, as the baseline for the typed event below. Passing on the argument count
    // keeps the compiler from dropping the parse.
    for (auto _ : state) benchmark::DoNotOptimize(Message::parse(bytes).argsCount);
}
BENCHMARK(BM_OfflineEventRaw);

void BM_OfflineEventTyped(benchmark::State& state) {
    OfflineClient c;
    int64_t sum = 0;
    c.client.subscriber.subscribe<int64_t>("vyr.ping", [&](int64_t v) { sum += v; }, nullptr);
    // Answers request 1, the first of this session, with subscription id 5. The EVENT built next
    // must carry the same 5 to reach the handler.
    c.transport.receive(Message::makeSubscribed(1, 5).serialize());
    Message event = Message::makeEvent(5, 6);
    event.addArgument(int64_t(1234567));
    const Buffer bytes = event.serialize();
    for (auto _ : state) c.transport.receive(bytes);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_OfflineEventTyped);

// Caller side of one typed call (CALL out, RESULT in) plus callee side (INVOCATION in, YIELD out).
void BM_OfflineCallTyped(benchmark::State& state) {
    OfflineClient caller, callee;
    callee.client.callee.registerProcedure<int64_t, int64_t>(
        "bench.echo", std::function<int64_t(int64_t)>([](int64_t v) { return v + 1; }), nullptr);
    // The REGISTER was the last message sent, so its request id can be read back and answered.
    // Registration id 3 then ties the INVOCATION to the procedure.
    Id request = Message::parse(callee.transport.lastSent.data(), callee.transport.lastSent.size()).request;
    callee.transport.receive(Message::makeRegistered(request, 3).serialize());
    RPC<int64_t> rpc("bench.echo");
    PackBuffer arg;
    packInt64(arg, 42);
    rpc.args.emplace_back(arg);
    int64_t last = 0;
    rpc.onResult = [&](const RpcResult<int64_t>& r) { last = r.getValue(); };
    Message invocation = Message::makeInvocation(11, 3);
    invocation.addArgument(int64_t(42));
    const Buffer invocationBytes = invocation.serialize();
    for (auto _ : state) {
        caller.client.caller.call(rpc);
        const std::vector<uint8_t>& sent = caller.transport.lastSent;
        // Each call gets its own request id, so the RESULT has to be built inside the loop;
        // parsing the CALL and packing the RESULT are therefore part of the measured time.
        Id id = Message::parse(sent.data(), sent.size()).request;
        callee.transport.receive(invocationBytes);
        Message result = Message::makeResult(id);
        // Packed by hand, not taken from the callee's YIELD, so the final check covers the
        // caller's decoding only.
        result.addArgument(int64_t(43));
        caller.transport.receive(result.serialize());
    }
    if (last != 43)
        state.SkipWithError("wrong result");
}
BENCHMARK(BM_OfflineCallTyped);

}  // namespace

BENCHMARK_MAIN();
