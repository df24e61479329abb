// Received bytes as a WAMP message: parse, dump, typed argument reads, copy, relay and
// serialise. Anything a peer may send must end in a thrown error at worst.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <tuple>

#include "wamp/args.h"
#include "wamp/dump.h"
#include "wamp/message.h"
#include "fuzz_common.h"

using namespace vyr::wamp;
using fuzz::check;
using fuzz::Record;

namespace {

// Runs one read; the errors that malformed input may raise are expected.
template <typename F>
void ignoringErrors(F&& read) {
    try {
        read();
    } catch (const std::runtime_error&) {
    }
}

template <typename T>
void readArgs(const Message& m) {
    std::tuple<T> one;
    ignoringErrors([&] { IncomingMessage::fillArgsNS(m, one); });
}

void readEachArgument(const Message& m) {
    check(m.argOffsets.size() == m.argsCount && m.argSizes.size() == m.argsCount);
    for (uint64_t i = 0; i < m.argsCount; ++i) {
        const uint8_t* at = m.argsStart + m.argOffsets[i];
        const uint64_t size = m.argSizes[i];
        check(at >= m.raw.get() && m.argOffsets[i] + m.argsOffset + size <= m.rawSize);
        ignoringErrors([&] {
            Id id;
            ValueReader(at, size).read(id);
        });
        ignoringErrors([&] {
            int64_t v;
            ValueReader(at, size).read(v);
        });
        ignoringErrors([&] {
            std::string s;
            ValueReader(at, size).read(s);
        });
        ignoringErrors([&] {
            std::tuple<Id> t;
            ValueReader(at, size).readTuple(t);
        });
        ignoringErrors([&] {
            Record r;
            ValueReader(at, size).readStruct(r);
        });
    }
}

// Serialising writes the fixed fields and the outgoing arguments; parsing the result must
// give back the same message.
void roundTrip(const Message& received) {
    Message relay = received;
    relay.copyArgs(received);
    Buffer bytes;
    try {
        bytes = relay.serialize();
    } catch (const std::runtime_error&) {
        return;  // a type without a wire layout
    }
    Message back = Message::parse(bytes);
    check(back.type == received.type && back.request == received.request && back.session == received.session &&
          back.topic == received.topic && back.procedure == received.procedure && back.error == received.error &&
          back.reason == received.reason && back.realm == received.realm &&
          back.authMethod == received.authMethod && back.signature == received.signature &&
          back.subscription == received.subscription && back.publication == received.publication &&
          back.registration == received.registration && back.requestType == received.requestType);
    if (received.argsCount == 0) return;
    check(back.argsCount == received.argsCount);
    for (uint64_t i = 0; i < received.argsCount; ++i)
        check(back.argSizes[i] == received.argSizes[i] &&
              std::memcmp(back.argsStart + back.argOffsets[i], received.argsStart + received.argOffsets[i],
                          received.argSizes[i]) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Message m(0);
    try {
        m = Message::parse(data, size);
    } catch (const std::runtime_error&) {
        return 0;
    }
    check(m.rawSize == size);

    // Whatever the parser accepted dumps without an error (the trace log must not drop it).
    check(!dumpToString(m.raw.get(), m.rawSize, dumpMaxElements).empty());
    dumpToString(m.raw.get(), m.rawSize, 0);

    readArgs<Id>(m);
    readArgs<int64_t>(m);

    // A copy keeps its own bytes: everything below reads it after the original is gone.
    Message copy = m;
    m = Message(0);
    readEachArgument(copy);
    roundTrip(copy);
    return 0;
}
