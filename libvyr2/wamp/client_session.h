/*
 * Holds the state of one client session on top of a Peer that it does not own. join moves the
 * state on and stores the callbacks, and the peer's messages then arrive in the on... handlers,
 * which finish or refuse the join.
 */
#pragma once

// Client side of the WAMP session: HELLO, CHALLENGE (ticket, WAMP-CRA), WELCOME, ABORT.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "id.h"
#include "message.h"
#include "peer.h"

namespace vyr {
namespace wamp {

class ClientSession {
public:
    enum State : int32_t {
        idle = 0,
        hello_sent = 1,
        joined = 2,
        aborted = 5,
    };

    explicit ClientSession(Peer* peer);
    ~ClientSession();

    // The peer's handlers hold the address of this object, so a copy would never receive a
    // message.
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Sends HELLO; the outcome arrives through `joined` (WELCOME) or `error` (ABORT).
    void join(const std::string& realm, const std::string& authid, const std::vector<std::string>& authmethods,
              std::function<void(Id)> joined, std::function<void(std::string)> error);

    void send(const Message& message);
    std::shared_ptr<spdlog::logger> getLogger() const;
    void setSecret(const std::string& value);

    void onWelcome(void* connection, const Message& message);
    void onGoodbye(void* connection, const Message& message);
    void onAbort(void* connection, const Message& message);
    void onChallenge(void* connection, const Message& message);

    Peer* peer;
    // Holds a State value as a plain integer, which is how log lines and exception texts print it:
    // 2 for joined.
    int32_t state = idle;
    // Either callback may be empty; the outcome then shows only in state.
    std::function<void(Id)> onJoined;
    std::function<void(std::string)> onError;
    Id sessionId;
    std::string secret;

private:
    void sendAuthenticate(const std::string& signature);
};

}  // namespace wamp
}  // namespace vyr
