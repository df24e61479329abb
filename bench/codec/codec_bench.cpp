// MessagePack codec on the per-message paths: measuring a body frame, packing it,
// indexing a dictionary and dumping an EVENT for the trace log.

#include <benchmark/benchmark.h>

#include <string>

#include "wamp/attributes.h"
#include "wamp/dump.h"
#include "wamp/msgpack.h"

namespace {

using namespace vyr::wamp;

// 6 bodies of 32 joints of 7 float32: about 6 KB.
void packBodyFrame(PackBuffer& pb) {
    // With the shortest MessagePack headers this comes to 6931 bytes: 1344 floats of 5 bytes, 192
    // joint headers of 1, 6 body headers of 3 (32 elements no longer fit a one-byte header) and 1
    // for the outer array.
    packArrayHeader(pb, 6);
    for (int body = 0; body < 6; ++body) {
        packArrayHeader(pb, 32);
        for (int joint = 0; joint < 32; ++joint) {
            packArrayHeader(pb, 7);
            for (int f = 0; f < 7; ++f) packFloat32(pb, float(body * 1000 + joint * 10 + f) * 0.001f);
        }
    }
}

PackBuffer bodyFrame() {
    PackBuffer pb;
    packBodyFrame(pb);
    return pb;
}

PackBuffer eventWithFrame() {
    PackBuffer pb;
    // The headers must match what follows: five elements, namely message code, two ids, an empty
    // dictionary and a list holding the frame as its single argument. The second id is 2^52, which
    // takes the full nine-byte integer form.
    packArrayHeader(pb, 5);
    packInt32(pb, 36);
    packUInt64(pb, 1);
    packUInt64(pb, 4503599627370496ULL);
    packMapHeader(pb, 0);
    packArrayHeader(pb, 1);
    packBodyFrame(pb);
    return pb;
}

// HELLO-like Details: roles with features, authid, authmethods.
PackBuffer details() {
    MessageAttributes a;
    PackBuffer roles;
    packStringMapMap(roles, {{"caller", {{"progressive_call_results", "x"}}},
                             {"callee", {}},
                             {"publisher", {{"publisher_exclusion", "x"}}},
                             {"subscriber", {}}});
    // The roles are a nested map, so they are packed first and handed over as encoded bytes, while
    // the plain values below are packed by the attributes themselves.
    a.setEncoded("roles", roles.data(), roles.size());
    a.set("authid", "device-server");
    a.set("authmethods", std::vector<std::string>{"wampcra", "ticket"});
    PackBuffer pb;
    packAttributes(pb, a);
    return pb;
}

// The pointer is borrowed from the buffer and is valid only while that buffer lives and is not
// changed.
const uint8_t* bytes(const PackBuffer& pb) { return reinterpret_cast<const uint8_t*>(pb.data()); }

void BM_GetBytesSize_BodyFrame(benchmark::State& state) {
    const PackBuffer frame = bodyFrame();
    // MessagePack arrays state their element count, not their byte length, so finding the size
    // means stepping through all 1543 nested values.
    for (auto _ : state) benchmark::DoNotOptimize(getBytesSize(bytes(frame), frame.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * frame.size()));
    state.counters["frame_bytes"] = double(frame.size());
}
BENCHMARK(BM_GetBytesSize_BodyFrame);

void BM_PackBodyFrame(benchmark::State& state) {
    PackBuffer pb;
    for (auto _ : state) {
        // Without this the frames would pile up in the buffer, and the size read after the loop
        // would no longer be that of one frame.
        pb.clear();
        packBodyFrame(pb);
        benchmark::DoNotOptimize(pb.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * pb.size()));
}
BENCHMARK(BM_PackBodyFrame);

void BM_ViewParse_Details(benchmark::State& state) {
    const PackBuffer d = details();
    MessageAttributesView view;
    for (auto _ : state) benchmark::DoNotOptimize(view.parse(bytes(d), d.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * d.size()));
}
BENCHMARK(BM_ViewParse_Details);

void BM_ReadString(benchmark::State& state) {
    PackBuffer pb;
    // At 31 characters this is the longest string that still has a one-byte header.
    packString(pb, "com.example.some.procedure.name");
    std::string out;
    for (auto _ : state) benchmark::DoNotOptimize(readString(bytes(pb), pb.size(), out));
}
BENCHMARK(BM_ReadString);

void BM_DumpEvent(benchmark::State& state) {
    const PackBuffer event = eventWithFrame();
    for (auto _ : state) benchmark::DoNotOptimize(dumpToString(bytes(event), event.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * event.size()));
}
BENCHMARK(BM_DumpEvent);

}  // namespace

BENCHMARK_MAIN();
