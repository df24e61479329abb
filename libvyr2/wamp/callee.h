#pragma once

// Callee role: registers procedures and answers INVOCATIONs with YIELD or ERROR.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "args.h"
#include "client_session.h"
#include "id.h"
#include "message.h"
#include "rpc.h"

namespace vyr {
namespace wamp {

class Callee {
public:
    struct Procedure {
        std::function<Message(Id, Message)> handler;
        std::string procedure;
    };

    struct PendingRegistration {
        std::function<void(Id, std::string)> resultCallback;
        std::function<Message(Id, Message)> handler;
        std::string procedure;
    };

    struct PendingUnregistration {
        Id registration;
        std::function<void(Id, std::string)> resultCallback;
    };

    explicit Callee(ClientSession* session);

    Callee(const Callee&) = delete;
    Callee& operator=(const Callee&) = delete;

    // Registers `fn`; each INVOCATION is answered with a YIELD carrying its packed result,
    // or with an ERROR. `done` gets (registration id, "") or (request id, error URI).
    template <typename R, typename... Args>
    void registerProcedure(const std::string& procedure, const std::function<R(Args...)>& fn,
                           const std::function<void(Id, std::string)>& done);

    // Registers a handler of whole INVOCATION messages; a reply other than YIELD or ERROR
    // means that the answer is sent later by other means.
    void registerGenericProcedure(const std::string& procedure, const std::function<Message(const Message&)>& handler,
                                  const std::function<void(Id, std::string)>& done);

    // Sends UNREGISTER. The procedure keeps answering INVOCATIONs until UNREGISTERED (or an
    // ERROR) comes; `done` then gets (request id, "") or (request id, error URI).
    void unregisterProcedure(Id registration, const std::function<void(Id, std::string)>& done);

    void onRegistered(void* connection, const Message& message);
    void onUnregistered(void* connection, const Message& message);
    void onInvocation(void* connection, const Message& message);
    void onRegisterError(void* connection, const Message& message);
    void onUnregisterError(void* connection, const Message& message);

    ClientSession* session;
    std::map<Id, Procedure> registrations;
    std::map<Id, PendingRegistration> pendingRegistrations;
    std::map<Id, PendingUnregistration> pendingUnregistrations;
    std::shared_ptr<spdlog::logger> logger;
    std::string name;

private:
    void sendRegister(Id request, const std::string& procedure, PendingRegistration entry);
    // The callback of a pending UNREGISTER, whose procedure goes with it; empty when none.
    std::function<void(Id, std::string)> takeUnregistration(Id request);
    static void report(const std::function<void(Id, std::string)>& callback, Id id, const std::string& error);
};

template <typename R, typename... Args>
void Callee::registerProcedure(const std::string& procedure, const std::function<R(Args...)>& fn,
                               const std::function<void(Id, std::string)>& done) {
    Id request = Id::Random();
    auto wrapper = [fn](Id invocation, Message message) -> Message {
        std::tuple<std::decay_t<Args>...> args;
        if constexpr (sizeof...(Args) > 0) {
            try {
                IncomingMessage::fillArgsNS(message, args);
            } catch (const std::runtime_error& e) {
                return Message::makeInvalidArgumentError(INVOCATION, invocation, e.what());
            }
        }
        try {
            Buffer result = detail::packToBuffer<R>(std::apply(fn, std::move(args)));
            Message yield = Message::makeYield(invocation);
            yield.args.push_back(std::move(result));
            return yield;
        } catch (const std::exception& e) {
            return Message::makeFailureError(INVOCATION, invocation, e.what());
        }
    };
    sendRegister(request, procedure, PendingRegistration{done, wrapper, procedure});
}

}  // namespace wamp
}  // namespace vyr
