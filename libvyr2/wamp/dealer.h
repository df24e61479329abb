#pragma once

// Remote procedures of the router: registrations per realm, calls routed to callees or
// answered by procedures of the router itself.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "args.h"
#include "attributes.h"
#include "held_ids.h"
#include "id.h"
#include "message.h"
#include "server_session.h"

namespace vyr {
namespace wamp {

class Broker;

struct Registration {
    void* session = nullptr;  // the callee; null for a procedure of the router
    Id registrationId;
    std::string created;
    std::function<Message(Message)> serverSideHandler;
};

struct PendingInvocation {
    Id callRequestId;
    void* caller = nullptr;
    void* callee = nullptr;
};

// The single positional argument of a router-side procedure's RESULT.
void appendResult(Message& message, int value);
void appendResult(Message& message, const std::map<std::string, std::list<Id>>& value);
void appendResult(Message& message, const MessageAttributes& value);

class Dealer {
public:
    explicit Dealer(ServerSession* serverSession);
    Dealer(const Dealer&) = delete;
    Dealer& operator=(const Dealer&) = delete;

    ServerSession* serverSession;
    Broker* broker = nullptr;
    std::map<std::string, std::map<std::string, Registration>> registrations;
    Id nextRegistrationId = 1;
    std::map<Id, PendingInvocation> pendingInvocations;
    std::shared_ptr<spdlog::logger> logger;
    std::string name;
    std::string currentRealm;
    std::function<void(void* connection, const std::string& procedure, Id registration)> registerCallback;
    // Called when a client's registration goes (UNREGISTER or the end of its session).
    std::function<void(void* connection, const std::string& procedure, Id registration)> unregisterCallback;

    void onRegister(void* connection, const Message& message);
    void onUnregister(void* connection, const Message& message);
    void onCall(void* connection, const Message& message);
    void onYield(void* connection, const Message& message);
    void onInvocationError(void* connection, const Message& message);

    Id addRegistration(const std::string& realm, const std::string& procedure, void* connection);
    bool removeRegistration(const std::string& realm, Id registration);
    std::list<Id> listRegistrations(const std::string& realm) const;
    MessageAttributes getRegistration(const std::string& realm, Id registration) const;
    void removeSession(void* connection);
    void removeSessionRegistrations(void* connection);
    void onRegistrationCreated(const std::string& realm, Id registration, Id session);
    void onRegistrationDeleted(const std::string& realm, Id registration, Id session);

    // A procedure answered by the router itself; throws "procedure already registered".
    template <typename R, typename... A>
    Id registerServerSideProcedure(const std::string& realm, const std::string& procedure,
                                   std::function<R(A...)> function) {
        if (findRegistration(realm, procedure)) throw std::runtime_error("procedure already registered");
        if (logger)
            logger->debug("[{}] Register server side procedure '{}' in realm '{}'", name, procedure, realm);
        const Id id = addRegistration(realm, procedure, nullptr);
        registrations[realm][procedure].serverSideHandler = [function](Message call) -> Message {
            try {
                std::tuple<std::decay_t<A>...> args;
                if constexpr (sizeof...(A) > 0) {
                    try {
                        IncomingMessage::fillArgsNS(call, args);
                    } catch (const std::runtime_error& e) {
                        return Message::makeInvalidArgumentError(CALL, call.request, e.what());
                    }
                }
                Message result = Message::makeResult(call.request);
                appendResult(result, std::apply(function, args));
                return result;
            } catch (const std::exception& e) {
                return Message::makeFailureError(CALL, call.request, e.what());
            }
        };
        onRegistrationCreated(realm, id, Id());
        return id;
    }

private:
    // Where the registration of each id is, the registrations of each connection, and the
    // pending invocations of each connection as caller or callee: a request or a departure
    // looks up only what it concerns.
    // A key points at the realm and procedure that key the registration in
    // `registrations`, so that each procedure is held once; it goes with the registration.
    struct RegistrationKey {
        const std::string* realm;
        const std::string* procedure;
    };
    std::map<Id, RegistrationKey> registrationKeys;
    HeldIds registrationsOf;
    HeldIds invocationsOf;

    Registration* findRegistration(const std::string& realm, const std::string& procedure);
    // The realm's registration of that id with its procedure URI; null when there is none.
    const std::pair<const std::string, Registration>* findRegistration(const std::string& realm, Id registration) const;
    // Forgets a pending invocation and returns it.
    PendingInvocation takeInvocation(std::map<Id, PendingInvocation>::iterator it);
};

}  // namespace wamp
}  // namespace vyr
