// One-way throughput of the WebSocket transport over loopback, next to plain
// blocking TCP over loopback as the physical limit. In both the receiver runs on a
// thread of its own and the sender on the benchmark thread; the WsPeers are polled
// as the programs poll them (service, then dispatchReceived, in a loop).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/ports.h"
#include "transport/ws_peer.h"

using vyr::transport::WsPeer;

namespace {

// Messages that may be on their way at once (4 MB at most): keeps the send queue bounded.
uint64_t windowFor(size_t size) { return size <= 8192 ? 512 : (4u << 20) / size; }

// Messages per iteration: 20000 of 64 bytes make 1.28 MB, 400 of 65536 bytes about 26 MB. The wait
// for the last message is thus spread over many.
uint64_t batchFor(size_t size) { return size <= 1024 ? 20000 : 400; }

// Counts what reaches a WsPeer that is built, polled and destroyed on its own thread; other
// threads see only the port and the two counters.
class WsReceiver {
public:
    WsReceiver() : port(vyr::test::freePort()) {
        std::atomic<bool> ready{false};
        thread = std::thread([this, &ready] {
            WsPeer server;
            server.bind("ws://127.0.0.1:" + std::to_string(port) + "/ws");
            // The payload is not read. `count` is released after `bytes` is added, so a reader
            // that acquires `count` also sees the bytes of those messages.
            server.onRecv = [this](void*, const uint8_t*, size_t n) {
                bytes.fetch_add(n, std::memory_order_relaxed);
                count.fetch_add(1, std::memory_order_release);
            };
            // Set after bind() and after the handler is in place, since the constructor returns on
            // it. `ready` is a local of the constructor, so the thread must not use it after this
            // store.
            ready = true;
            while (!stop.load(std::memory_order_relaxed)) {
                server.service();
                server.dispatchReceived();
            }
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~WsReceiver() {
        stop = true;
        thread.join();
    }

    const int port;
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> bytes{0};

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

// An iteration ends when the receiver has counted the whole batch, so its time covers delivery and
// not just queueing. The receiver is new in each call and counts from zero, like `sent`, so the
// two can be compared directly.
void BM_WsPeerOneWay(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    WsReceiver receiver;
    WsPeer client;
    client.connect("ws://127.0.0.1:" + std::to_string(receiver.port) + "/ws");
    while (client.getState() == vyr::transport::connecting) client.service();
    if (client.getState() != vyr::transport::connected) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<uint8_t> message(size, 0x5a);
    const uint64_t batch = batchFor(size);
    const uint64_t window = windowFor(size);
    uint64_t sent = 0;
    for (auto _ : state) {
        const uint64_t target = sent + batch;
        while (sent < target) {
            // The difference is what is still on its way: at most 512 messages of 64 bytes, or 64
            // of 65536 bytes (4194304 / 65536). With the window full, the loop keeps polling so
            // that queued messages can leave.
            if (sent - receiver.count.load(std::memory_order_acquire) < window) {
                client.send(message.data(), message.size());
                ++sent;
            }
            client.service();
            client.dispatchReceived();
        }
        // The client must be polled here too, as its last messages may still be queued when the
        // send loop ends.
        while (receiver.count.load(std::memory_order_acquire) < target) {
            client.service();
            client.dispatchReceived();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * size));
}

// Listens on a port that the kernel picks and stores its number in `port`. The caller owns the
// returned descriptor.
int listenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
        throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// send() may take only part of the data, so this repeats until all n bytes are handed over.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// TCP keeps no message boundaries, so this reads until exactly n bytes are there. The end of the
// stream also gives false, which is how the receiver thread below finishes.
bool recvAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The same traffic over blocking TCP: a 4-byte length, then the message. With
// pollEach, every message waits for a poll() that reports the socket writable, as
// the transport writes one message per writable callback.
void tcpOneWay(benchmark::State& state, bool pollEach) {
    const size_t size = static_cast<size_t>(state.range(0));
    int port = 0;
    int lfd = listenLoopback(port);
    std::atomic<uint64_t> count{0};
    std::thread receiver([&] {
        int fd = ::accept(lfd, nullptr, nullptr);
        std::vector<uint8_t> buf(size);
        uint8_t head[4];
        while (recvAll(fd, head, 4)) {
            // Big-endian length: 65536 arrives as 0, 1, 0, 0. A length larger than the buffer ends
            // the loop before anything is written past it.
            uint32_t n = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
            if (n > buf.size() || !recvAll(fd, buf.data(), n)) break;
            count.fetch_add(1, std::memory_order_release);
        }
        ::close(fd);
    });
    // No ready flag is needed here: the socket already listens, so a connection can be queued
    // before the thread reaches accept().
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Without Nagle's algorithm a small message does not wait for the acknowledgement of an
    // earlier one.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Length and payload share one buffer, so a single send() can carry both, 68 bytes for a
    // 64-byte message.
    std::vector<uint8_t> message(size + 4, 0x5a);
    message[0] = static_cast<uint8_t>(size >> 24);
    message[1] = static_cast<uint8_t>(size >> 16);
    message[2] = static_cast<uint8_t>(size >> 8);
    message[3] = static_cast<uint8_t>(size);
    const uint64_t batch = batchFor(size);
    uint64_t sent = 0;
    for (auto _ : state) {
        // There is no window here: a blocking send() holds the sender back once the socket buffers
        // are full.
        const uint64_t target = sent + batch;
        for (; sent < target; ++sent) {
            if (pollEach) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
            }
            sendAll(fd, message.data(), message.size());
        }
        while (count.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    ::close(fd);
    // Closing the sending socket first ends the stream and so the receiver's loop; joining before
    // that would wait forever.
    receiver.join();
    ::close(lfd);
    // Bytes are payload only, without the 4-byte length, as in the WebSocket benchmark.
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * size));
}

void BM_TcpOneWay(benchmark::State& state) { tcpOneWay(state, false); }
void BM_TcpPollEachOneWay(benchmark::State& state) { tcpOneWay(state, true); }

// Wall time is used because the receiver's work is on another thread. MinTime and UseRealTime also
// become part of the run's name, which main() looks up, so a change here needs the same change
// there.
BENCHMARK(BM_WsPeerOneWay)->Arg(64)->Arg(65536)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TcpOneWay)->Arg(64)->Arg(65536)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TcpPollEachOneWay)->Arg(64)->Arg(65536)->UseRealTime()->MinTime(2.0);

// Keeps the rates of every run, to print the transport against the baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Runs without both rates, such as one skipped with an error, are passed over. Repetitions
    // under the same name overwrite each other, so the last one stays.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto items = run.counters.find("items_per_second");
            auto bytes = run.counters.find("bytes_per_second");
            if (items == run.counters.end() || bytes == run.counters.end()) continue;
            rates[run.benchmark_name()] = {items->second.value, bytes->second.value};
        }
    }
    // Full run name to messages per second and bytes per second, in that order.
    std::map<std::string, std::pair<double, double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
    ::unsetenv("http_proxy");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Builds the full run name, for example BM_TcpOneWay/64/min_time:2.000/real_time, and gives
    // zeros when no such run was recorded.
    auto rate = [&](const char* name, const char* size) -> std::pair<double, double> {
        auto it = reporter.rates.find(std::string(name) + "/" + size + "/min_time:2.000/real_time");
        return it == reporter.rates.end() ? std::make_pair(0.0, 0.0) : it->second;
    };
    std::printf("\n%-6s %13s %11s %13s %11s %7s %17s %7s\n", "size", "WsPeer msg/s", "WsPeer MB/s", "TCP msg/s",
                "TCP MB/s", "ratio", "TCP+poll msg/s", "ratio");
    for (const char* size : {"64", "65536"}) {
        auto ws = rate("BM_WsPeerOneWay", size);
        auto tcp = rate("BM_TcpOneWay", size);
        auto polled = rate("BM_TcpPollEachOneWay", size);
        // A benchmark that was filtered out or failed has zero rates; its row is dropped, which
        // also keeps zero out of the divisions below.
        if (ws.first == 0 || tcp.first == 0 || polled.first == 0) continue;
        // The first ratio divides bytes and the second messages, which is the same measure because
        // both sides carry equal payloads. MB means 1e6 bytes.
        std::printf("%-6s %13.0f %11.1f %13.0f %11.1f %6.1f%% %17.0f %6.1f%%\n", size, ws.first, ws.second / 1e6,
                    tcp.first, tcp.second / 1e6, 100.0 * ws.second / tcp.second, polled.first,
                    100.0 * ws.first / polled.first);
    }
    return 0;
}
