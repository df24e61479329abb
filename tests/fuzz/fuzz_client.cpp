// Received bytes at a joined client: every handler of the session and the roles, with
// pending calls, registrations and subscriptions in place. Input is split into messages
// at 0xfe 0xfe so that one run can walk through several replies.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "transport/network_peer.h"
#include "wamp/client.h"
#include "wamp/message.h"
#include "fuzz_common.h"

using namespace vyr::wamp;
using fuzz::Record;

namespace {

class NullTransport : public vyr::transport::NetworkPeer {
public:
    std::string bind(const std::string&) override { return {}; }
    void connect(const std::string&) override {}
    size_t sendTo(void*, const uint8_t*, size_t n) override { return n; }
    size_t send(const uint8_t*, size_t n) override { return n; }
    bool service() override { return true; }
    bool dispatchReceived() override { return true; }
    int getState() override { return vyr::transport::connected; }
    void receive(const uint8_t* p, size_t n) { onRecv(this, p, n); }
};

void feed(NullTransport& t, const Message& m) {
    Buffer b = m.serialize();
    t.receive(b.data, b.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NullTransport transport;
    Client client("fuzz", &transport);
    client.session.secret = "secret";
    client.endOnGoodbye([](const std::string&) {});  // as the device servers and the gateway do
    client.session.join("realm1", "user", {"wampcra", "ticket"}, [](Id) {}, [](std::string) {});
    feed(transport, Message::makeWelcome(1));

    // Small, fixed ids so that fuzzed replies can match them.
    client.subscriber.subscribe<int64_t>("vyr.ping", [](int64_t) {}, [](bool, std::string) {});
    client.subscriber.subscribe("vyr.ping", [](const Message&) { throw std::runtime_error("x"); }, nullptr);
    client.subscriber.subscribe<Record>("vyr.rec", [](Record) {}, nullptr);
    feed(transport, Message::makeSubscribed(1, 1));
    client.callee.registerProcedure<Record, int64_t>(
        "vyr.peerinfo.1", std::function<Record(int64_t)>([](int64_t) { return Record{}; }), [](Id, std::string) {});
    client.callee.registerGenericProcedure(
        "vyr.fwd", [](const Message& m) { return Message::makeYield(m.request); }, nullptr);
    uint64_t reg = 1;
    for (auto& entry : std::vector<Id>{client.callee.pendingRegistrations.begin()->first,
                                       client.callee.pendingRegistrations.rbegin()->first})
        feed(transport, Message::makeRegistered(entry, reg++));
    for (int i = 0; i < 3; ++i) {
        RPC<Record> rpc("vyr.peerinfo.2");
        rpc.onResult = [](const RpcResult<Record>& r) { (void)r.isError; };
        client.caller.call(rpc);
        RPC<int64_t> n("vyr.n");
        n.onResult = [](const RpcResult<int64_t>&) {};
        client.caller.call(n);
    }
    // Random request ids become 1..6 so that replies can find them.
    uint64_t next = 1;
    decltype(client.caller.pending) renumbered;
    for (auto& [id, handler] : client.caller.pending) renumbered[next++] = std::move(handler);
    client.caller.pending = std::move(renumbered);

    // Going away: a subscribed topic (UNSUBSCRIBE 5), a topic still waiting for its
    // SUBSCRIBED (request 6), and a registration (UNREGISTER renumbered to 7).
    const uint64_t gone = client.subscriber.subscribe("vyr.gone", [](const Message&) {}, nullptr);
    feed(transport, Message::makeSubscribed(gone, 2));
    client.subscriber.unsubscribe(gone);
    client.subscriber.unsubscribe(client.subscriber.subscribe("vyr.wait", [](const Message&) {}, nullptr));
    client.callee.unregisterProcedure(1, [](Id, std::string) {});
    auto unregistration = client.callee.pendingUnregistrations.begin()->second;
    client.callee.pendingUnregistrations = {{Id(7), unregistration}};

    fuzz::forEachPart(data, size, [&](size_t start, size_t cut) {
        // A copy of exactly the message's bytes, so that reading past it is caught.
        std::vector<uint8_t> one(data + start, data + cut);
        transport.receive(one.data(), one.size());
    });
    return 0;
}
