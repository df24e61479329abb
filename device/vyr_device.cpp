/*
 * Joins a local router, which serves subscribers directly, with a client session on a central
 * server, through which devices find each other. The caller binds first, then connects, and
 * afterwards keeps calling service and dispatchReceived, on which both sides depend for progress.
 * Once the server welcomes the session, the device listens for heartbeats and offers its own peer
 * record. A heartbeat from an unknown session leads to a call for that session's record, which
 * ends up in peers. After a GOODBYE the ended flag silences heartbeats in both directions.
 */
#include "vyr_device.h"

#include "transport/endpoint.h"

namespace vyr {

namespace {
const char* const kPingTopic = "vyr.ping";
const char* const kPeerInfoPrefix = "vyr.peerinfo.";
}  // namespace

VyrDevice::VyrDevice(const std::string& deviceName, const std::string& deviceLocation,
                     const transport::PeerFactory& peerFactory)
    : name(deviceName), location(deviceLocation), logger(spdlog::get("libvyr2_log")), factory(peerFactory) {}

// The router and the client were built on these transports, so they are deleted before them.
// Deleting the null pointers left by closeClient does nothing.
VyrDevice::~VyrDevice() {
    delete router;
    delete client;
    delete serverTransport;
    delete clientTransport;
}

void VyrDevice::closeClient() {
    delete client;
    // The null pointers matter: service, dispatchReceived, isClosed, joining and heartbeat test
    // them, and the destructor must not delete the objects twice.
    client = nullptr;
    delete clientTransport;
    clientTransport = nullptr;
}

void VyrDevice::bind(const std::string& endpoint) {
    transport::Endpoint local(endpoint);
    // Kept because getPeerInfo hands realm and URL to other devices, which is how they learn where
    // this router listens.
    localRealm = local.realm;
    localUrl = local.getUrl();
    serverTransport = factory(transport::server_mode, localUrl);
    router = new wamp::Router(localRealm, serverTransport, true);
    router->addRealm(localRealm);
}

void VyrDevice::connect(const std::string& server, const std::string& user, const std::string& password,
                        const std::function<void(std::string)>& onError) {
    transport::Endpoint remote(server);
    const std::string url = remote.getUrl();
    // Blocks the caller until an attempt ends in a state other than connection_error. The embedded
    // router is not serviced meanwhile.
    for (;;) {
        clientTransport = factory(transport::client_mode, url);
        while (clientTransport->getState() == transport::connecting) clientTransport->service();
        if (clientTransport->getState() != transport::connection_error) break;
        delete clientTransport;
        clientTransport = nullptr;
    }

    client = new wamp::Client(name, clientTransport);
    client->endOnGoodbye([this](const std::string& reason) {
        ended = true;
        endReason = reason;
    });
    std::vector<std::string> methods;
    // Without a password no authentication method is offered; with one, the secret is set before
    // the join so that it is there when a challenge comes.
    if (!password.empty()) {
        client->session.setSecret(password);
        methods.push_back("wampcra");
    }
    client->session.join(
        remote.realm, user, methods,
        [this](wamp::Id session) {
            // The time is taken at the welcome, not at the connect, so lasted measures the joined
            // session only.
            welcomed = true;
            welcomedAt = std::chrono::steady_clock::now();
            init_vyr(session);
        },
        [onError](std::string reason) { onError(reason); });
}

bool VyrDevice::service() {
    bool any = false;
    // The call stands left of "|| any" so that it is made whatever came before; the other way
    // round, a busy router would keep the client from being serviced.
    if (router) any = router->service() || any;
    if (client) any = client->service() || any;
    return any;
}

bool VyrDevice::dispatchReceived() {
    bool any = false;
    if (router) any = router->dispatchReceived() || any;
    if (client) any = client->dispatchReceived() || any;
    return any;
}

bool VyrDevice::isClosed() { return clientTransport && clientTransport->getState() == transport::closed_by_server; }

bool VyrDevice::lasted(std::chrono::steady_clock::duration span) const {
    // False for a session that was never welcomed, whatever the span.
    return welcomed && std::chrono::steady_clock::now() - welcomedAt >= span;
}

bool VyrDevice::joining() const { return client && client->session.state == wamp::ClientSession::hello_sent; }

void VyrDevice::heartbeat() {
    // A peer answers the ping by calling the peer-info procedure, so nothing is announced while
    // the registration id is still 0.
    if (!client || ended || peerInfoRegistration.value() == 0) return;
    client->publisher.publish(kPingTopic, static_cast<int64_t>(client->session.sessionId.value()));
}

void VyrDevice::init_vyr(const wamp::Id& session) {
    client->subscriber.subscribe(kPingTopic, std::function<void(int64_t)>([this](int64_t id) { onHeartbeat(id); }),
                                 {});
    // The session id makes the name unique to this device: session 42 offers "vyr.peerinfo.42",
    // the name that onHeartbeat builds from a received ping.
    client->callee.registerProcedure(
        kPeerInfoPrefix + std::to_string(session.value()), std::function<VyrPeerInfo()>([this]() { return getPeerInfo(); }),
        [this](wamp::Id id, std::string) { peerInfoRegistration = id; });
}

void VyrDevice::onHeartbeat(const int64_t& id) {
    if (ended) return;
    // Negative values and values above 2^53 are refused here ("WAMP id too big").
    wamp::Id peer(static_cast<uint64_t>(id));
    if (peer == client->session.sessionId) return;
    if (logger) logger->debug("client {} : heartbeat from {}", name, id);
    // Heartbeats repeat, so an id that is already being asked for or already known causes no
    // second call.
    if (pending.count(id) || peers.count(id)) return;
    pending.insert(id);
    wamp::RPC<VyrPeerInfo> rpc(kPeerInfoPrefix + std::to_string(peer.value()));
    // The id is captured by value, because the reference may be gone by the time the result
    // arrives.
    rpc.onResult = [this, id](const wamp::RpcResult<VyrPeerInfo>& result) { onPeerInfo(id, result); };
    client->caller.call(rpc);
}

void VyrDevice::onPeerInfo(const int64_t& id, const wamp::RpcResult<VyrPeerInfo>& result) {
    if (result.isError) {
        // A client of the server that announces ids by the thousand gets an error for each.
        lineLimiter.log(logger, client, spdlog::level::err, "error fetching peer info : '{}'",
                        transport::peerText(result.error));
        return;
    }
    if (logger) logger->info("{} : new peer '{}' id='{}'", name, transport::peerText(result.value.name), id);
    // Stored in peers before it leaves pending, so the id is in at least one of the two
    // throughout.
    peers[id] = result.value;
    pending.erase(id);
}

// The note field stays empty. The URL and realm are those set by bind, which therefore has to come
// before the first request.
VyrPeerInfo VyrDevice::getPeerInfo() {
    VyrPeerInfo info;
    info.tag = 2;
    info.name = name;
    info.location = location;
    info.url = localUrl;
    info.realm = localRealm;
    info.flag = false;
    return info;
}

}  // namespace vyr
