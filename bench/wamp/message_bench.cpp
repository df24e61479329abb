// Serialising and parsing WAMP messages, side by side with libmsgpack-cxx packing and
// unpacking the same value and with allocating and copying the same number of bytes.
//
// At the end it prints the allocations per operation and two ratios:
//   parse(frame event) against msgpack unpack of the same bytes (aim: >= 3x as fast),
//   serialize(frame event) against allocate-and-copy of its size (aim: >= 0.7x as fast).
// Ratios use the best CPU time of each benchmark; on a busy machine add
// --benchmark_repetitions=5.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "wamp/message.h"
#include "wamp/msgpack.h"

// Every allocation of the program goes through these, so one counter sees them all.
// Kept out of line so that the compiler does not pair an inlined free() with new[].
static std::atomic<uint64_t> g_allocations{0};

__attribute__((noinline)) void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using vyr::wamp::Buffer;
using vyr::wamp::Id;
using vyr::wamp::Message;
using vyr::wamp::PackBuffer;

constexpr int kBodies = 6;
constexpr int kJoints = 32;
constexpr int kJointFields = 7;

using Frame = std::vector<std::vector<std::vector<float>>>;

Frame makeFrame() {
    Frame frame(kBodies, std::vector<std::vector<float>>(kJoints, std::vector<float>(kJointFields)));
    float v = 0.25f;
    for (auto& body : frame)
        for (auto& joint : body)
            for (float& f : joint) f = (v += 0.37f);
    return frame;
}

// The frame encoded with the library's own writers, as a device server does.
PackBuffer packFrame(const Frame& frame) {
    PackBuffer pb;
    vyr::wamp::packArrayHeader(pb, frame.size());
    for (const auto& body : frame) {
        vyr::wamp::packArrayHeader(pb, body.size());
        for (const auto& joint : body) {
            vyr::wamp::packArrayHeader(pb, joint.size());
            for (float f : joint) vyr::wamp::packFloat32(pb, f);
        }
    }
    return pb;
}

Message makeSmallPublish() {
    Message m = Message::makePublish(Id(4242424242ULL), "kinect_frame_0");
    m.addArgument(int32_t(7));
    return m;
}

Message makeFrameEvent() {
    static const PackBuffer frame = packFrame(makeFrame());
    Message m = Message::makeEvent(Id(17), Id(1234567890123ULL));
    m.addEncodedArgument(frame.data(), frame.size());
    return m;
}

void BM_Serialize_SmallPublish(benchmark::State& state) {
    Message m = makeSmallPublish();
    for (auto _ : state) {
        Buffer b = m.serialize();
        benchmark::DoNotOptimize(b.data);
    }
}

void BM_Parse_SmallPublish(benchmark::State& state) {
    Buffer bytes = makeSmallPublish().serialize();
    for (auto _ : state) {
        Message m = Message::parse(bytes);
        benchmark::DoNotOptimize(m.argsCount);
    }
}

void BM_Serialize_FrameEvent(benchmark::State& state) {
    Message m = makeFrameEvent();
    for (auto _ : state) {
        Buffer b = m.serialize();
        benchmark::DoNotOptimize(b.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.serialize().size));
}

void BM_Parse_FrameEvent(benchmark::State& state) {
    Buffer bytes = makeFrameEvent().serialize();
    for (auto _ : state) {
        Message m = Message::parse(bytes);
        benchmark::DoNotOptimize(m.argsCount);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size));
}

void BM_MsgpackCxx_PackFrame(benchmark::State& state) {
    Frame frame = makeFrame();
    size_t size = 0;
    for (auto _ : state) {
        msgpack::sbuffer out;
        msgpack::pack(out, frame);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_MsgpackCxx_UnpackFrameEvent(benchmark::State& state) {
    Buffer bytes = makeFrameEvent().serialize();
    for (auto _ : state) {
        msgpack::object_handle handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data), bytes.size);
        benchmark::DoNotOptimize(handle.get().via.array.size);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size));
}

void BM_AllocateAndCopy_FrameEvent(benchmark::State& state) {
    Buffer bytes = makeFrameEvent().serialize();
    for (auto _ : state) {
        uint8_t* copy = new uint8_t[bytes.size];
        std::memcpy(copy, bytes.data, bytes.size);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
        delete[] copy;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size));
}

// Each pair that a ratio compares runs back to back, under the same machine load.
BENCHMARK(BM_Serialize_SmallPublish);
BENCHMARK(BM_Parse_SmallPublish);
BENCHMARK(BM_Serialize_FrameEvent);
BENCHMARK(BM_AllocateAndCopy_FrameEvent);
BENCHMARK(BM_MsgpackCxx_PackFrame);
BENCHMARK(BM_Parse_FrameEvent);
BENCHMARK(BM_MsgpackCxx_UnpackFrameEvent);

// Keeps the best CPU time per iteration of every benchmark (over --benchmark_repetitions),
// which a busy machine disturbs least, while printing as usual. When only aggregates are
// reported, the median stands in.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nsPerIteration;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && (run.run_type != Run::RT_Iteration || run.iterations == 0)) continue;
            double ns = run.GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto [it, fresh] = nsPerIteration.emplace(run.run_name.function_name, ns);
            if (!fresh && !median && ns < it->second) it->second = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

template <typename F>
uint64_t allocationsOf(F&& operation) {
    uint64_t before = g_allocations.load();
    operation();
    return g_allocations.load() - before;
}

void printAllocations() {
    Message publish = makeSmallPublish();
    Message event = makeFrameEvent();
    Buffer publishBytes = publish.serialize();
    Buffer eventBytes = event.serialize();
    std::printf("\nallocations per operation\n");
    std::printf("  serialize small publish : %llu\n",
                (unsigned long long)allocationsOf([&] { Buffer b = publish.serialize(); }));
    std::printf("  parse small publish     : %llu\n",
                (unsigned long long)allocationsOf([&] { Message m = Message::parse(publishBytes); }));
    std::printf("  serialize frame event   : %llu\n",
                (unsigned long long)allocationsOf([&] { Buffer b = event.serialize(); }));
    std::printf("  parse frame event       : %llu\n",
                (unsigned long long)allocationsOf([&] { Message m = Message::parse(eventBytes); }));
    std::printf("  msgpack-cxx unpack event: %llu\n", (unsigned long long)allocationsOf([&] {
                    msgpack::object_handle h =
                        msgpack::unpack(reinterpret_cast<const char*>(eventBytes.data), eventBytes.size);
                }));
    std::printf("  frame event size        : %llu bytes\n", (unsigned long long)eventBytes.size);
}

void printRatio(const RecordingReporter& reporter, const char* label, const std::string& ours,
                const std::string& reference, double target) {
    auto a = reporter.nsPerIteration.find(ours);
    auto b = reporter.nsPerIteration.find(reference);
    if (a == reporter.nsPerIteration.end() || b == reporter.nsPerIteration.end()) {
        std::printf("  %s: not measured (left out by the filter)\n", label);
        return;
    }
    double ratio = b->second / a->second;
    std::printf("  %s: %.2fx as fast (%.0f ns vs %.0f ns; aim >= %.1fx) %s\n", label, ratio, a->second, b->second,
                target, ratio >= target ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printAllocations();
    std::printf("\nratios (CPU time per operation)\n");
    printRatio(reporter, "parse(frame event) vs msgpack-cxx unpack", "BM_Parse_FrameEvent",
               "BM_MsgpackCxx_UnpackFrameEvent", 3.0);
    printRatio(reporter, "serialize(frame event) vs allocate+copy", "BM_Serialize_FrameEvent",
               "BM_AllocateAndCopy_FrameEvent", 0.7);
    return 0;
}
