#pragma once

// A WAN link between two network namespaces of this process, "local" and "wan", for tests
// and benchmarks: each side has its loopback and a TUN device, and one thread forwards
// the packets between the two devices after a one-way delay, through a bottleneck of a
// given rate and buffer (drop-tail) in each direction. Both ends run the kernel's TCP.
//
//   vyr::test::EmulatedWan link({std::chrono::milliseconds(150)});
//   ProcessOptions atWan;
//   atWan.netns = link.netns(EmulatedWan::wan);
//   Process router(..., atWan);                  // listens in "wan"
//   std::thread client = link.thread(EmulatedWan::local, [&] { ... connect to link.address(EmulatedWan::wan) ... });
//
// Sockets belong to the namespace of the thread that creates them: in-process code runs on
// a thread that has entered a side (thread(), run()), and threads that it starts stay
// there; child processes join a side before exec (ProcessOptions::netns). Children must
// still be started from the test's own thread. The forwarder runs at real-time priority
// where it may, so that a busy machine delays packets by little more than a millisecond.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vyr {
namespace test {

struct EmulatedWanOptions {
    // Split into two equal one-way delays.
    std::chrono::milliseconds roundTrip{50};
    // Each direction's bottleneck: the rate at which packets leave it (IP bytes a second)
    // and what it holds before it drops what arrives (bytes).
    double bytesPerSecond = 10e6;
    uint64_t bufferBytes = 2000000;
};

class EmulatedWan {
public:
    enum Side { local = 0, wan = 1 };

    using Options = EmulatedWanOptions;

    // What went one way, from a side towards the other.
    struct Stats {
        uint64_t packets = 0;  // delivered
        uint64_t bytes = 0;
        uint64_t droppedPackets = 0;  // dropped by the bottleneck buffer
        uint64_t droppedBytes = 0;
        // The most that the bottleneck buffer held (bytes).
        uint64_t mostHeld = 0;
    };

    // Empty when an emulated WAN can be made here, otherwise why not (not root, no
    // /dev/net/tun, no network namespaces). Found out once.
    static std::string unavailableReason();
    static bool available() { return unavailableReason().empty(); }

    // Makes both sides and starts the forwarder. Throws std::runtime_error when a side
    // cannot be made.
    explicit EmulatedWan(const Options& options = Options());
    // Stops the forwarder and closes the devices and namespaces (those of the sides go
    // once no process is left in them).
    ~EmulatedWan();
    EmulatedWan(const EmulatedWan&) = delete;
    EmulatedWan& operator=(const EmulatedWan&) = delete;

    const Options& options() const { return options_; }
    // The side's namespace (an open descriptor of it) and its address on the link.
    int netns(Side side) const { return sides_[side].netns; }
    static const char* address(Side side) { return side == local ? "10.201.0.1" : "10.201.0.2"; }
    // "ws://<address of side>:port/ws".
    static std::string url(Side side, int port) {
        return "ws://" + std::string(address(side)) + ":" + std::to_string(port) + "/ws";
    }

    // Moves the calling thread into the side's namespace. Throws when it cannot.
    void enter(Side side) const;
    // A thread that enters the side, then runs `body`.
    std::thread thread(Side side, std::function<void()> body) const;
    // Runs `body` on a thread in the side and returns what it returns.
    template <typename F>
    auto run(Side side, F body) const -> decltype(body()) {
        std::optional<decltype(body())> result;
        std::exception_ptr failure;
        thread(side, [&] {
            try {
                result.emplace(body());
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

    // What went from `from` towards the other side so far.
    Stats stats(Side from) const;

private:
    struct SideState {
        int netns = -1;
        int tun = -1;
    };
    struct Direction;

    void makeSide(Side side);
    void forward();

    Options options_;
    SideState sides_[2];
    int wake_ = -1;  // an eventfd that stops the forwarder
    Direction* directions_[2] = {nullptr, nullptr};
    std::thread forwarder_;
};

}  // namespace test
}  // namespace vyr
