// Router throughput over loopback WebSocket: events from one publisher to N subscribers,
// and call round trips through the dealer. The router runs on its own thread; the
// clients are raw transports on the benchmark thread that send pre-serialised messages.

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
#include "wamp/message.h"
#include "wamp/router.h"

using namespace vyr::wamp;
using vyr::bench::RouterOnThread;
using vyr::transport::WsPeer;

namespace {

// A client transport that keeps the messages it receives.
class RawClient {
public:
    explicit RawClient(int port) {
        transport.onRecv = [this](void*, const uint8_t* data, size_t length) {
            Message m = Message::parse(data, length);
            if (onMessage) onMessage(m);
            ++received;
            lastType = m.type;
            last = std::make_unique<Message>(std::move(m));
        };
        transport.connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
        pumpUntil([this] { return transport.getState() != vyr::transport::connecting; });
        if (transport.getState() != vyr::transport::connected) throw std::runtime_error("no connection");
        request(Message::makeHello("bench", "", {}), WELCOME);
    }

    void pump() {
        transport.service();
        transport.dispatchReceived();
    }
    template <typename F>
    void pumpUntil(F done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("no answer from the router");
            pump();
        }
    }
    void sendBytes(const Buffer& bytes) { transport.send(bytes.data, bytes.size); }
    // Sends one message and waits for the reply of the given type.
    const Message& request(const Message& m, int replyType) {
        const uint64_t before = received;
        sendBytes(m.serialize());
        pumpUntil([&] { return received > before && lastType == replyType; });
        return *last;
    }

    WsPeer transport;
    uint64_t received = 0;
    int lastType = 0;
    std::unique_ptr<Message> last;
    std::function<void(const Message&)> onMessage;
};

void BM_Events(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    const int batch = 100;
    RouterOnThread router;
    std::vector<std::unique_ptr<RawClient>> subs;
    for (int i = 0; i < subscribers; ++i) {
        subs.push_back(std::make_unique<RawClient>(router.port));
        subs.back()->request(Message::makeSubscribe(Id(1), "bench.topic"), SUBSCRIBED);
    }
    RawClient publisher(router.port);

    // One frame-sized argument: an array of 25 joints of seven floats.
    Message publish = Message::makePublish(Id(7), "bench.topic");
    PackBuffer frame;
    packArrayHeader(frame, 25);
    for (int j = 0; j < 25; ++j) {
        packArrayHeader(frame, 7);
        for (int k = 0; k < 7; ++k) packFloat32(frame, 0.5f * k);
    }
    publish.addEncodedArgument(frame.data(), frame.size());
    const Buffer bytes = publish.serialize();

    for (auto _ : state) {
        std::vector<uint64_t> target;
        for (auto& s : subs) target.push_back(s->received + batch);
        for (int i = 0; i < batch; ++i) publisher.sendBytes(bytes);
        for (;;) {
            publisher.pump();
            bool done = true;
            for (size_t i = 0; i < subs.size(); ++i) {
                subs[i]->pump();
                done = done && subs[i]->received >= target[i];
            }
            if (done) break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch * subscribers);
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch * subscribers),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Events)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CallRoundTrip(benchmark::State& state) {
    RouterOnThread router;
    RawClient callee(router.port);
    callee.request(Message::makeRegister(Id(1), "bench.echo"), REGISTERED);
    callee.onMessage = [&callee](const Message& m) {
        if (m.type != INVOCATION) return;
        Message yield = Message::makeYield(m.request);
        yield.copyArgs(m);
        callee.sendBytes(yield.serialize());
    };
    RawClient caller(router.port);
    Message call = Message::makeCall(Id(9), "bench.echo");
    call.addArgument(int32_t(42));
    const Buffer bytes = call.serialize();

    for (auto _ : state) {
        const uint64_t before = caller.received;
        caller.sendBytes(bytes);
        while (caller.received == before) {
            caller.pump();
            callee.pump();
        }
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
