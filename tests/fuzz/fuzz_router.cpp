// Received bytes at a router from four connections, two of them joined with a
// subscription, a registration and a pending call in place. Input is split into steps
// at 0xfe 0xfe; the first byte of a step picks the connection (low two bits) and, when
// its bit 7 is set, drops that connection instead of delivering the rest.
// After every run each connection named in the broker's and the dealer's tables must
// still have a session in the realm of the record, and every topic record a subscriber.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/network_peer.h"
#include "wamp/message.h"
#include "wamp/router.h"
#include "fuzz_common.h"

using namespace vyr::wamp;

namespace {

class NullTransport : public vyr::transport::NetworkPeer {
public:
    std::string bind(const std::string&) override { return {}; }
    void connect(const std::string&) override {}
    size_t sendTo(void*, const uint8_t*, size_t n) override { return n; }
    size_t send(const uint8_t*, size_t n) override { return n; }
    bool service() override { return false; }
    bool dispatchReceived() override { return false; }
    int getState() override { return vyr::transport::idle; }
};

int connections[4];

void feed(NullTransport& t, int c, const Message& m) {
    Buffer b = m.serialize();
    t.onRecv(&connections[c], b.data, b.size);
}

void checkTables(Router& router) {
    auto known = [&](void* c) { return router.serverSession.clients.count(c) == 1; };
    // A connection acts only as its current session, in that session's realm.
    auto joinedIn = [&](void* c, const std::string& realm) {
        auto it = router.serverSession.clients.find(c);
        return it != router.serverSession.clients.end() && it->second.realm == realm;
    };
    for (auto& realm : router.broker.topics) {
        if (realm.second.empty()) std::abort();
        for (auto& topic : realm.second) {
            if (topic.second.subscribers.empty()) std::abort();  // no record outlives its subscribers
            for (void* c : topic.second.subscribers)
                if (!joinedIn(c, realm.first)) std::abort();
        }
    }
    for (auto& realm : router.dealer.registrations)
        for (auto& reg : realm.second)
            if (reg.second.session && !joinedIn(reg.second.session, realm.first)) std::abort();
    for (auto& pending : router.dealer.pendingInvocations)
        if (!known(pending.second.caller) || !known(pending.second.callee)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NullTransport transport;
    Router router("fuzz", &transport, true);
    router.addRealm("realm1");
    router.addRealm("realm2");
    feed(transport, 0, Message::makeHello("realm1", "", {}));
    feed(transport, 1, Message::makeHello("realm1", "", {}));
    feed(transport, 0, Message::makeSubscribe(1, "t"));
    feed(transport, 1, Message::makeSubscribe(2, "wamp.session.on_leave"));
    feed(transport, 1, Message::makeRegister(3, "p"));
    Message call = Message::makeCall(4, "p");
    call.addArgument(int32_t(5));
    feed(transport, 0, call);

    fuzz::forEachPart(data, size, [&](size_t start, size_t end) {
        if (end > start) {
            const uint8_t head = data[start];
            void* c = &connections[head & 3];
            if (head & 0x80)
                transport.onDisconnect(c);
            else
                transport.onRecv(c, data + start + 1, end - start - 1);
        }
    });
    checkTables(router);
    return 0;
}
