// Received bytes through the Peer's receive entry, with a handler for every message
// type and an error handler for every request type. The handlers read the message
// and send it back, so parsed messages are serialised too. Nothing may crash or leak;
// every failure must end in the Peer's own catch.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "wamp/message.h"
#include "wamp/peer.h"
#include "fuzz_common.h"

using namespace vyr::wamp;
using fuzz::check;

namespace {

const int types[] = {HELLO,      WELCOME,      ABORT,     CHALLENGE,    AUTHENTICATE, GOODBYE, ERROR,
                     PUBLISH,    PUBLISHED,    SUBSCRIBE, SUBSCRIBED,   UNSUBSCRIBE,  UNSUBSCRIBED,
                     EVENT,      CALL,         RESULT,    REGISTER,     REGISTERED,   UNREGISTER,
                     UNREGISTERED, INVOCATION, YIELD};

std::shared_ptr<spdlog::logger> logger() {
    static auto log = [] {
        auto l = std::make_shared<spdlog::logger>(logger_name(), std::make_shared<spdlog::sinks::null_sink_mt>());
        spdlog::register_logger(l);
        return l;
    }();
    return log;
}

struct Fixture {
    Fixture() : peer("fuzz") {
        peer.transportSend = [this](const uint8_t*, size_t n) { sent += n; };
        peer.transportSendTo = [this](void*, const uint8_t*, size_t n) { sent += n; };
        auto handler = [this](void* connection, const Message& m) {
            touched += m.rawSize + m.argsCount + m.realm.size() + m.topic.size() + m.procedure.size() + m.error.size();
            if (m.argsCount & 1)
                peer.sendTo(connection, m);
            else
                peer.send(m);
        };
        for (int type : types) {
            if (type != ERROR) peer.registerHandler(type, handler);
            peer.registerErrorHandler(type, handler);
        }
        peer.registerErrorDispatcher();
        // Leaves some request types without an error handler.
        peer.errorHandlers.erase(CALL);
        peer.errorHandlers.erase(UNREGISTER);
    }
    Peer peer;
    uint64_t sent = 0;
    uint64_t touched = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The same bytes at debug and at trace level (where the dumps walk every message in
    // and out) are handled alike: the level changes what is logged, nothing else.
    auto log = logger();
    uint64_t touched[2], sent[2];
    for (int i = 0; i < 2; ++i) {
        log->set_level(i ? spdlog::level::trace : spdlog::level::debug);
        Fixture* fixture = new Fixture();
        int connection = 0;
        fixture->peer.onRecv(&connection, data, size);
        touched[i] = fixture->touched;
        sent[i] = fixture->sent;
        delete fixture;
    }
    check(touched[0] == touched[1] && sent[0] == sent[1]);
    return 0;
}
