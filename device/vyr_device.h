#pragma once

// The device of one connection cycle: embedded router, central-router client, discovery.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "transport/factory.h"
#include "transport/log_limiter.h"
#include "transport/network_peer.h"
#include "vyr_peer_info.h"
#include "wamp/client.h"
#include "wamp/id.h"
#include "wamp/router.h"
#include "wamp/rpc.h"

namespace vyr {

class VyrDevice {
public:
    VyrDevice(const std::string& name, const std::string& location, const transport::PeerFactory& factory);
    ~VyrDevice();
    VyrDevice(const VyrDevice&) = delete;
    VyrDevice& operator=(const VyrDevice&) = delete;

    // Each tick publishes the frame to the local subscribers, then to the server.
    template <typename Frame>
    void bind_tick(const std::function<std::pair<bool, Frame>()>& frameTick);

    // "<local realm>@<device url>": starts the embedded router.
    void bind(const std::string& endpoint);
    // "<realm>@<url>": connects (retrying at once after each failure) and sends HELLO.
    void connect(const std::string& server, const std::string& user, const std::string& password,
                 const std::function<void(std::string)>& onError);

    bool service();
    bool dispatchReceived();
    // The server closed the client connection.
    bool isClosed();
    // HELLO sent, and neither WELCOME nor ABORT came yet.
    bool joining() const;
    // The server ended the session with GOODBYE (or answered the join with it), which was
    // answered: nothing more is sent into it or taken from it, and the cycle ends.
    bool sessionEnded() const { return ended; }
    const std::string& sessionEndReason() const { return endReason; }
    // The session was joined at least `span` ago (a loss before that is a failed attempt).
    bool lasted(std::chrono::steady_clock::duration span) const;
    // Closes the connection to the server (the client goes with it); the router stays.
    void closeClient();
    // Announces the own session id on "vyr.ping" once the peer-info registration is answered.
    void heartbeat();

    std::string name;
    std::string location;
    wamp::Router* router = nullptr;
    wamp::Client* client = nullptr;
    std::shared_ptr<spdlog::logger> logger;
    transport::NetworkPeer* serverTransport = nullptr;
    transport::NetworkPeer* clientTransport = nullptr;
    std::map<int64_t, VyrPeerInfo> peers;
    std::set<int64_t> pending;
    std::string localRealm;
    std::string localUrl;
    transport::PeerFactory factory;
    bool stop = false;
    std::function<void()> tick;
    wamp::Id peerInfoRegistration;

private:
    transport::LogLimiter lineLimiter;  // lines that the server's answers cause
    bool ended = false;
    std::string endReason;
    bool welcomed = false;
    std::chrono::steady_clock::time_point welcomedAt;

    void init_vyr(const wamp::Id& session);
    void onHeartbeat(const int64_t& id);
    void onPeerInfo(const int64_t& id, const wamp::RpcResult<VyrPeerInfo>& result);
    VyrPeerInfo getPeerInfo();
};

template <typename Frame>
void VyrDevice::bind_tick(const std::function<std::pair<bool, Frame>()>& frameTick) {
    tick = [this, frameTick]() {
        std::pair<bool, Frame> result = frameTick();
        if (!result.first) return;
        if (router) router->broker.publish(localRealm, name, false, result.second);
        if (client && !ended) client->publisher.publish(name, result.second);
    };
}

}  // namespace vyr
