#pragma once

// The gateway's forwarding between its local router and its one WAN client session.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "lost_announcements.h"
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
    enum Retry { none, topic, procedure };

    wamp::Client* client = nullptr;
    bool joined = false;
    // When the WAN session was joined: lost announcements wait for the link to stay up.
    LostAnnouncements::Clock::time_point joinedAt;
    // Local registration id -> the WAN registration that stands for it.
    std::map<wamp::Id, wamp::Id> registrations;
    // Our own request id of a forwarded CALL -> the local caller.
    std::map<wamp::Id, PendingCall> pendingCalls;
    // WAN INVOCATION request id -> the local callee that got it.
    std::map<wamp::Id, void*> pendingInvocations;
    // WAN SUBSCRIBEs and REGISTERs waiting for their answer.
    int64_t unanswered = 0;
    // The lost announcement made again, alone: while it waits, no other is.
    Retry retrying = none;
    std::string retryUri;
};

// State that lives for the whole run; the handlers refer to it.
struct Gateway {
    wamp::Router& router;
    std::string realm;
    std::shared_ptr<spdlog::logger> logger;
    int32_t users = 0;
    WanLink* wan = nullptr;  // the current WAN connection, none between two
    // Local sessions that left while no WAN session was joined, to announce on "vyr.leave".
    std::vector<wamp::Id> departures;
    LostAnnouncements lostTopics;
    LostAnnouncements lostProcedures;
    // Roughly what local topics and registrations that went had taken up, since the heap was
    // last trimmed.
    uint64_t released = 0;
    bool trimWhenSettled = false;

    // Takes over the local router's forwarded messages and hooks, with or without a WAN
    // connection.
    Gateway(wamp::Router& router, const std::string& realm, std::shared_ptr<spdlog::logger> logger);
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // The WAN side of a new WAN connection: its handlers replace those of the previous one.
    void attach(WanLink& link);
    // The WAN connection is gone: its pending calls are answered to their local callers, and
    // its unanswered announcements are noted.
    void detach();

    void onWanJoined(wamp::Id session);
    void onWanJoinFailed(const std::string& reason);
    // Once per pass of the loop: makes again a lost announcement whose pause is over.
    void poll();

private:
    // Refuses a local SUBSCRIBE or REGISTER whose WAN form could be too big, before the local
    // Broker or Dealer answers it.
    bool refuseAnnouncement(void* connection, const wamp::Message& message, const std::string& uri);
    void onLocalSubscribed(const std::string& topic);
    void onLocalTopicGone(const std::string& topic);
    void onLocalRegistered(const std::string& procedure);
    void onLocalRegistrationGone(const std::string& procedure, wamp::Id registration);
    void onLocalPublish(void* connection, const wamp::Message& message);
    void onLocalYield(void* connection, const wamp::Message& message);
    void onLocalInvocationError(void* connection, const wamp::Message& message);
    void onLocalCall(void* connection, const wamp::Message& message);
    void onWanEvent(const wamp::Message& event);
    void onWanRegistered(bool retry, wamp::Id registration, const std::string& error);
    void onWanResult(const wamp::Message& message);
    void onWanCallError(const wamp::Message& message);
    void onLocalJoin(wamp::Id session);
    void onLocalLeave(wamp::Id session);
    void onLocalSessionEnd(void* connection);
    wamp::Message onWanInvocation(const wamp::Message& invocation);

    // Whether the forwarded form of a local message stays within what one WAN message may
    // hold; a warning when it does not.
    bool fits(uint64_t size, int32_t type);
    bool fits(const wamp::Message& forwarded, int32_t type) { return fits(forwarded.serializedSize(), type); }
    // Sends to the WAN router what a local callee answered, or an ERROR when it is too big.
    void sendAnswer(const wamp::Message& answer, int32_t type);

    // WAN SUBSCRIBE / REGISTER for what local clients hold; `retry` for a lost one made again.
    void subscribeWan(const std::string& topic, bool retry);
    void registerWan(const std::string& procedure, bool retry);
    // An announcement has its answer (or none is awaited any more).
    void answered(bool retry, LostAnnouncements& lost);
    // Makes the next lost announcement that is due again once no other waits for its answer.
    void retryNext();
    // Makes the first due announcement of `lost` that local clients still hold again; false
    // when there is none.
    bool retryFirst(LostAnnouncements& lost, WanLink::Retry kind);
    // Notes a lost link's unanswered announcement. `index`: how many were noted before it at
    // this loss (only the first few are logged one by one).
    void noteLost(LostAnnouncements& lost, const char* what, const std::string& uri, uint64_t index);

    // Gives the freed heap back to the system after a large release, and again once the WAN
    // router has answered what it sent for it.
    void releaseMemory();

    bool subscribedOnWan(const std::string& topic) const;
    bool hasLocalSubscribers(const std::string& topic) const;
    // The local callee of a procedure, or null.
    const wamp::Registration* localRegistration(const std::string& procedure) const;
    // Whether a local callee may answer this WAN INVOCATION (it is the one that got it).
    bool takeInvocation(void* connection, wamp::Id request);
    // The local caller of a forwarded CALL, forgotten once taken.
    bool takeCall(wamp::Id request, PendingCall& pending);
};

}  // namespace gateway
}  // namespace vyr
