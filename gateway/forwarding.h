#pragma once

// The gateway's forwarding between its local router and its one WAN client session.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "wamp/client.h"
#include "wamp/id.h"
#include "wamp/router.h"

namespace vyr {
namespace gateway {

// A CALL forwarded to the WAN router: who asked, under which of its own request ids.
struct PendingCall {
    void* connection = nullptr;
    wamp::Id request;
};

// What belongs to one WAN connection; dropped with it.
struct WanLink {
    wamp::Client* client = nullptr;
    bool joined = false;
    // Topics subscribed and procedures registered (or being registered) on this WAN session.
    std::set<std::string> subscribedTopics;
    std::set<std::string> registeredProcedures;
    // Our own request id of a forwarded CALL -> the local caller.
    std::map<wamp::Id, PendingCall> pendingCalls;
    // WAN INVOCATION request id -> the local callee that got it.
    std::map<wamp::Id, void*> pendingInvocations;
};

// State that lives for the whole run; the handlers refer to it.
struct Gateway {
    wamp::Router& router;
    std::string realm;
    std::shared_ptr<spdlog::logger> logger;
    int32_t users = 0;
    WanLink* wan = nullptr;  // the current WAN connection, none between two

    // Takes over the local router's forwarded messages and hooks, with or without a WAN
    // connection.
    Gateway(wamp::Router& router, const std::string& realm, std::shared_ptr<spdlog::logger> logger);
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // The WAN side of a new WAN connection: its handlers replace those of the previous one.
    void attach(WanLink& link);
    // The WAN connection is gone: its pending calls are answered to their local callers.
    void detach();

    void onWanJoined(wamp::Id session);
    void onWanJoinFailed(const std::string& reason);

private:
    void onLocalSubscribe(const std::string& topic);
    void onLocalPublish(void* connection, const wamp::Message& message);
    void onLocalRegister(const std::string& procedure);
    void onLocalYield(void* connection, const wamp::Message& message);
    void onLocalInvocationError(void* connection, const wamp::Message& message);
    void onLocalCall(void* connection, const wamp::Message& message);
    void onWanResult(const wamp::Message& message);
    void onWanCallError(const wamp::Message& message);
    void onLocalJoin(wamp::Id session);
    void onLocalLeave(wamp::Id session);
    void onLocalSessionEnd(void* connection);
    wamp::Message onWanInvocation(const std::string& procedure, const wamp::Message& invocation);

    void subscribeWan(const std::string& topic);
    void registerWan(const std::string& procedure);
    // The local callee of a procedure, or null.
    const wamp::Registration* localRegistration(const std::string& procedure) const;
    // Whether a local callee may answer this WAN INVOCATION (it is the one that got it).
    bool takeInvocation(void* connection, wamp::Id request);
    // The local caller of a forwarded CALL, forgotten once taken.
    bool takeCall(wamp::Id request, PendingCall& pending);
};

}  // namespace gateway
}  // namespace vyr
