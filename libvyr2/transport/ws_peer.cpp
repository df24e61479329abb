#include "transport/ws_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "transport/cert_store.h"

namespace vyr {
namespace transport {

static_assert(SendBuffer::headRoom >= LWS_PRE, "the frame header of libwebsockets must fit in front of the payload");

const char* logger_name() { return "transport_log"; }

namespace {

const char* const subprotocol = "wamp.2.msgpack";

// A connection is pinged 2 s after its liveness was last confirmed, and hung up 20 s after
// the ping without a confirmation.
const lws_retry_bo_t idlePolicy = {
    nullptr,                                                // retry_ms_table
    0,                                                      // retry_ms_table_count
    0,                                                      // conceal_count
    static_cast<uint16_t>(Liveness::pingAfter.count()),    // secs_since_valid_ping
    static_cast<uint16_t>(Liveness::hangupAfter.count()),  // secs_since_valid_hangup
    0,                                                      // jitter_percent
};

struct ParsedUri {
    std::vector<char> text;  // the parser cuts this copy up in place
    const char* scheme = "";
    const char* address = "";
    const char* path = "";
    int port = 0;
};

// Whether a listening socket could take the port on every interface, as the
// server's would. libwebsockets 4.1 leaks a little when it cannot listen.
bool portAvailable(int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    bool v6 = fd >= 0;
    if (!v6) fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return true;  // let the library find out
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc;
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    const bool inUse = rc != 0 && errno == EADDRINUSE;
    ::close(fd);
    return !inUse;
}

// libwebsockets' own lines (errors, warnings, notices) go to our logger at debug level
// instead of standard error.
void emitLibraryLine(int, const char* line) {
    auto log = spdlog::get(logger_name());
    if (!log || !log->should_log(spdlog::level::debug)) return;
    size_t length = std::strlen(line);
    while (length && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    log->debug("libwebsockets: {}", peerText(line, length));
}

void parseUri(const std::string& uri, ParsedUri& out) {
    out.text.assign(uri.begin(), uri.end());
    out.text.push_back('\0');
    out.port = 0;
    if (lws_parse_uri(out.text.data(), &out.scheme, &out.address, &out.port, &out.path) != 0) {
        out.scheme = "";
        out.address = "";
        out.path = "/";
        out.port = 0;
    }
}

}  // namespace

WsPeer::WsPeer() {
    protocols[0].name = subprotocol;
    protocols[0].callback = &WsPeer::callback;
    protocols[0].per_session_data_size = 0;
    protocols[0].rx_buffer_size = 8192;
    // A fragment goes to the socket in one send, as far as the socket takes it; without
    // this libwebsockets sends rx_buffer_size bytes at a time and keeps a copy of the rest.
    protocols[0].tx_packet_size = maxFrameSize;

    creationInfo.protocols = protocols;
    creationInfo.gid = -1;
    creationInfo.uid = -1;
    creationInfo.user = this;
    creationInfo.retry_and_idle_policy = &idlePolicy;
    creationInfo.ka_time = 0;

    logger = spdlog::get(logger_name());
    static std::once_flag libraryLog;
    std::call_once(libraryLog, [] { lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, emitLibraryLine); });
}

WsPeer::~WsPeer() {
    if (lws_context* ctx = context) {
        context = nullptr;  // what ends now is not reported as a failure
        lws_context_destroy(ctx);
    }
    if (clientTls) SSL_CTX_free(clientTls);
    clientConnection = nullptr;
}

std::string WsPeer::bind(const std::string& endpoint) {
    if (context) throw std::runtime_error("already bound or connected");
    auto log = logger;
    ParsedUri uri;
    parseUri(endpoint, uri);
    if (log) {
        log->trace("endpoint={}", endpoint);
        log->trace("uri protocol='{}', host='{}', port='{}', path='{}'", uri.scheme, uri.address,
                   uri.port, uri.path);
    }
    if (std::strcmp(uri.scheme, "ws") != 0) {
        if (log) log->error("only 'ws' protocol is supported");
        throw std::runtime_error("only 'ws' protocol is supported");
    }
    creationInfo.port = uri.port;
    serverMode = true;
    if (uri.port > 0 && !portAvailable(uri.port)) throw std::runtime_error("error during ws context creation");
    context = lws_create_context(&creationInfo);
    if (!context) throw std::runtime_error("error during ws context creation");
    connectionAttemptLines().log(log, spdlog::level::info, "ws context created");
    return endpoint;
}

void WsPeer::connect(const std::string& uri) {
    if (context || state != idle) throw std::runtime_error("already bound or connected");
    state = connecting;
    // A set-up that fails (descriptors or memory used up) ends the attempt like any other
    // failure, so that the owner's retry takes over. (No exception on that road: with no
    // descriptor left, the sanitizers cannot check one.)
    const char* failure = nullptr;
    try {
        failure = startClient(uri);
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    }
    if (!failure) return;
    connectionAttemptLines().log(logger, spdlog::level::err, "ws connection error : {}", failure);
    state = connection_error;
}

const char* WsPeer::startClient(const std::string& uri) {
    auto log = logger;
    ParsedUri parsed;
    parseUri(uri, parsed);
    const bool tls = std::strcmp(parsed.scheme, "wss") == 0;
    creationInfo.port = CONTEXT_PORT_NO_LISTEN;
    // TLS is set up only where the URL asks for it: each set-up of libwebsockets' TLS
    // takes two OpenSSL ex_data indexes, which are never given back (some 170 bytes for
    // each connection attempt).
    if (tls) {
        creationInfo.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
        // The client TLS context is ours, with the system's root certificates as its
        // only trust anchors. libwebsockets 4.1 loses track of the contexts that it
        // makes itself when two of them exist at once, and never frees them.
        clientTls = SSL_CTX_new(TLS_client_method());
        if (!clientTls) return "cannot create the TLS context";
        loadRootCertificates(clientTls, log);
        creationInfo.provided_client_ssl_ctx = clientTls;
    }
    creationInfo.timeout_secs = connectStepTimeout;
    creationInfo.connect_timeout_secs = connectStepTimeout;
    if (!proxyAddress.empty()) {
        creationInfo.http_proxy_address = proxyAddress.c_str();
        creationInfo.http_proxy_port = 0;
    }
    context = lws_create_context(&creationInfo);
    if (!context) return "error during ws context creation";
    SharedLogLimiter& lines = connectionAttemptLines();
    lines.log(log, spdlog::level::info, "ws context created");

    std::string path = std::string("/") + parsed.path;
    lines.log(log, spdlog::level::trace, "connect endpoint={}", uri);
    lines.log(log, spdlog::level::trace, "uri protocol='{}', host='{}', port='{}', path='{}'", parsed.scheme,
              parsed.address, parsed.port, path);
    lines.log(log, spdlog::level::info, "connecting to host '{}' port='{}' path='{}'", parsed.address, parsed.port,
              path);

    lws_client_connect_info info{};
    info.context = context;
    info.address = parsed.address;
    info.port = parsed.port;
    info.path = path.c_str();
    info.host = parsed.address;
    info.origin = parsed.address;
    info.protocol = subprotocol;
    info.userdata = this;
    info.retry_and_idle_policy = &idlePolicy;
    info.ssl_connection = 0;
    if (tls) {
        if (strictSsl) {
            lines.log(log, spdlog::level::info, "use strict ssl");
            info.ssl_connection = LCCSCF_USE_SSL;
        } else {
            lines.log(log, spdlog::level::info, "use relaxed ssl");
            info.ssl_connection =
                LCCSCF_USE_SSL | LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK;
        }
    }

    lws* wsi = lws_client_connect_via_info(&info);
    // libwebsockets may have reported a failure during the call already.
    if (state != connecting) return nullptr;
    clientConnection = wsi;
    if (!wsi) {
        lines.log(log, spdlog::level::err, "ws connection error");
        state = connection_error;
    }
    return nullptr;
}

std::list<WsPeer::TxBuffer>* WsPeer::admit(void* connection, uint64_t length) {
    if (!connection) return nullptr;
    if (allClosedMessages) {
        // Its connection closed and its owner has not been told yet: what is sent to that
        // handle meanwhile is not for a new connection that may have it now.
        auto inbox = inboxes.find(connection);
        if (inbox != inboxes.end() && inbox->second.departures) return nullptr;
    }
    auto it = sendQueues.find(connection);
    if (it == sendQueues.end()) {
        if (serverMode) {
            lineLimiter.log(logger, connection, spdlog::level::err, "priv send : peer not found");
            return nullptr;
        }
        it = sendQueues.emplace(connection, std::list<TxBuffer>()).first;
    }
    uint64_t& queued = queuedBytes[connection];
    if (queued == closing) return nullptr;
    if (queued + length > maxQueuedBytes) {
        // The peer does not read: drop what waits for it and close it.
        if (auto log = logger)
            log->error("send queue of {} bytes exceeds {} bytes, closing connection", queued + length, maxQueuedBytes);
        it->second.clear();
        queued = closing;
        lws_set_timeout(static_cast<lws*>(connection), PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
        return nullptr;
    }
    queued += length;
    return &it->second;
}

void WsPeer::enqueue(void* connection, std::list<TxBuffer>& queue, std::shared_ptr<SendBuffer> message) {
    queue.push_back(TxBuffer{std::move(message), 0});
    lws_callback_on_writable(static_cast<lws*>(connection));
    queuedSinceService = true;
}

size_t WsPeer::sendTo(void* connection, const uint8_t* data, size_t length) {
    std::list<TxBuffer>* queue = admit(connection, length);
    if (!queue) return 0;
    auto copy = std::make_shared<SendBuffer>(length);
    if (length) std::memcpy(copy->payload(), data, length);
    enqueue(connection, *queue, std::move(copy));
    return length;
}

size_t WsPeer::sendShared(void* connection, const std::shared_ptr<SendBuffer>& message) {
    if (!serverMode) return sendTo(connection, message->payload(), message->size());
    std::list<TxBuffer>* queue = admit(connection, message->size());
    if (!queue) return 0;
    enqueue(connection, *queue, message);
    return message->size();
}

size_t WsPeer::send(const uint8_t* data, size_t length) { return sendTo(clientConnection, data, length); }

bool WsPeer::pendingWrites() const {
    for (const auto& queue : sendQueues)
        if (!queue.second.empty() || lws_partial_buffered(static_cast<lws*>(queue.first))) return true;
    return tcpState().unacked > 0;
}

uint64_t WsPeer::sendQueueBytes() const {
    auto it = queuedBytes.find(clientConnection);
    if (it == queuedBytes.end() || it->second == closing) return 0;
    auto last = lastWrites.find(clientConnection);
    const bool partial = last != lastWrites.end() && lws_partial_buffered(clientConnection);
    return it->second + (partial ? last->second.fragment : 0);
}

uint64_t WsPeer::readersBacklog(std::chrono::steady_clock::duration within) const {
    const auto since = std::chrono::steady_clock::now() - within;
    uint64_t bytes = 0;
    for (const auto& queued : queuedBytes) {
        if (queued.second == closing || queued.second == 0) continue;
        auto last = lastWrites.find(queued.first);
        if (last != lastWrites.end() && last->second.at >= since) bytes += queued.second;
    }
    return bytes;
}

void WsPeer::endWrites() {
    const int fd = clientConnection ? lws_get_socket_fd(clientConnection) : -1;
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

TcpState WsPeer::tcpState() const {
    return readTcpState(clientConnection ? lws_get_socket_fd(clientConnection) : -1);
}

namespace {
// Received bytes that wait in the connection's socket.
uint64_t unreadInSocket(lws* wsi) {
    const int fd = lws_get_socket_fd(wsi);
    int unread = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 ? static_cast<uint64_t>(unread) : 0;
}
}  // namespace

uint64_t WsPeer::receiveWaiting() const {
    if (!clientConnection) return 0;
    auto it = inboxes.find(clientConnection);
    return (it != inboxes.end() ? it->second.bytes : 0) + unreadInSocket(clientConnection);
}

void WsPeer::writeQueued(int maxRounds) {
    for (int round = 0; round < maxRounds && context; ++round) {
        writers.clear();
        for (const auto& queue : sendQueues)
            if (!queue.second.empty() && !lws_partial_buffered(static_cast<lws*>(queue.first)))
                writers.push_back(queue.first);
        if (writers.empty()) return;
        const uint64_t before = allBytesWritten;
        for (void* connection : writers) {
            // A connection closed by an earlier one's callback is no longer there.
            if (!context || sendQueues.find(connection) == sendQueues.end()) continue;
            const int fd = lws_get_socket_fd(static_cast<lws*>(connection));
            if (fd < 0) continue;
            lws_pollfd ready{};
            ready.fd = fd;
            ready.events = POLLOUT;
            ready.revents = POLLOUT;
            lws_service_fd(context, &ready);
        }
        if (allBytesWritten == before) return;
    }
}

void WsPeer::setReceivePaused(bool paused) {
    if (paused == receivePaused) return;
    receivePaused = paused;
    for (auto& entry : inboxes) updateFlow(entry.first, entry.second);
}

void WsPeer::checkClosedBounds() {
    const bool over = allClosedMessages >= maxClosedMessages || allClosedBytes >= maxClosedBytes;
    if (over == heldForClosed) return;
    heldForClosed = over;
    for (auto& entry : inboxes) updateFlow(entry.first, entry.second);
}

void WsPeer::updateFlow(void* connection, Inbox& inbox) {
    const bool read = !inbox.full && !(serverMode && (receivePaused || heldForClosed));
    if (!inbox.open || read == inbox.reading) return;
    inbox.reading = read;
    // Within a receive callback of this connection libwebsockets keeps the rest of what
    // it read, and applies the change once the callback is over.
    lws_rx_flow_control(static_cast<lws*>(connection), read ? 1 : 0);
}

void WsPeer::queueReceived(lws* wsi, ReceivedMessage message) {
    Inbox& inbox = inboxes[wsi];
    inbox.bytes += message.length;
    inbox.messages.push_back(std::move(message));
    if (!inbox.waiting) {
        inbox.waiting = true;
        turns.push_back(wsi);
    }
    if (!inbox.full && (inbox.messages.size() >= maxBacklogMessages || inbox.bytes >= maxBacklogBytes)) {
        inbox.full = true;
        updateFlow(wsi, inbox);
    }
}

WsPeer::ReceivedMessage WsPeer::takeReceived(Inbox& inbox) {
    ReceivedMessage message = std::move(inbox.messages.front());
    inbox.messages.pop_front();
    inbox.bytes -= message.length;
    if (inbox.closedMessages) {
        --inbox.closedMessages;
        inbox.closedBytes -= message.length;
        --allClosedMessages;
        allClosedBytes -= message.length;
    }
    return message;
}

void WsPeer::serviceOnce() {
    queuedSinceService = false;
    lws_service(context, -1);
}

void WsPeer::checkSockets() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextSocketCheck) return;
    nextSocketCheck = now + std::chrono::seconds(1);
    auto check = [&](lws* wsi, bool queued) {
        Liveness::Socket socket;
        // Unread bytes first: those that arrive meanwhile are counted as received too.
        socket.unread = unreadInSocket(wsi);
        socket.tcp = readTcpState(lws_get_socket_fd(wsi));
        auto inbox = inboxes.find(wsi);
        socket.held = inbox != inboxes.end() && inbox->second.open && !inbox->second.reading;
        socket.queued = queued || lws_partial_buffered(wsi);
        switch (liveness[wsi].check(now, socket)) {
            case Liveness::confirm:
                lws_validity_confirmed(wsi);
                break;
            case Liveness::stalled:
                if (auto log = logger)
                    log->error("peer took none of the bytes waiting for it in {} s, closing connection",
                               stallLimit.count());
                lws_set_timeout(wsi, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
                break;
            case Liveness::gone:
                if (auto log = logger) log->debug("held connection closed by its peer");
                lws_set_timeout(wsi, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
                break;
            case Liveness::none:
                break;
        }
    };
    if (!serverMode) {
        if (clientConnection && state == connected) {
            auto queue = sendQueues.find(clientConnection);
            check(clientConnection, queue != sendQueues.end() && !queue->second.empty());
        }
        return;
    }
    for (const auto& queue : sendQueues) {
        auto bytes = queuedBytes.find(queue.first);
        if (bytes != queuedBytes.end() && bytes->second == closing) continue;  // closed already
        check(static_cast<lws*>(queue.first), !queue.second.empty());
    }
}

bool WsPeer::service() {
    // Counts of lines left out are told once their second is over, not only at the next
    // line of their kind: those of every limiter, this transport's owner's too.
    flushDueLogLines();
    if (!context) return false;
    auto log = logger;
    if (log && sendQueues.size() > 3) log->trace("tx buffer size={}", sendQueues.size());
    if (!sendQueues.empty() && clientConnection) lws_callback_on_writable(clientConnection);
    for (const auto& q : sendQueues) {
        if (log && q.second.size() > 3) log->trace("send buffer size={}", q.second.size());
        if (!q.second.empty()) lws_callback_on_writable(static_cast<lws*>(q.first));
    }
    int calls = 0;
    do {
        frameReceived = false;
        serviceOnce();
        ++calls;
    } while (frameReceived && context && calls < maxServiceRounds);
    if (log && calls > 2) log->trace("frame receveid = {}", calls);
    // After what could be read was read: what stays unread shows that we are behind.
    if (context) checkSockets();
    return false;
}

bool WsPeer::dispatchReceived() { return dispatchReceived(UINT64_MAX); }

bool WsPeer::dispatchReceived(uint64_t maxBytes) {
    if (!onRecv || turns.empty() || maxBytes == 0) return false;
    bool delivered = false;
    uint64_t deliveredBytes = 0;
    int calls = 0;
    // One turn for each connection that has messages waiting, in turn order; what it
    // has beyond its turn waits for the next pass, behind the others. A connection that
    // closes while we service, and a new one given its handle, queue behind what it has.
    thisPass.clear();
    thisPass.swap(turns);
    size_t next = 0;
    while (next < thisPass.size() && onRecv && deliveredBytes < maxBytes) {
        void* connection = thisPass[next++];
        auto it = inboxes.find(connection);
        if (it == inboxes.end()) continue;
        it->second.waiting = false;
        for (size_t n = 0; n < maxBacklogMessages && onRecv && !it->second.messages.empty() && deliveredBytes < maxBytes;
             ++n) {
            ReceivedMessage msg = takeReceived(it->second);
            deliveredBytes += msg.length;
            if (msg.departure) {
                disconnect(connection);
                // Sends to the handle are its new connection's from now on.
                it = inboxes.find(connection);
                if (it != inboxes.end()) --it->second.departures;
            } else {
                onRecv(connection, msg.data.get(), msg.length);
            }
            delivered = true;
            // What it made us send goes out at once; a peer that never stops sending
            // cannot keep us here.
            if (queuedSinceService && context && calls < maxServiceRounds) {
                serviceOnce();
                ++calls;
            }
            it = inboxes.find(connection);
            if (it == inboxes.end()) break;
        }
        if (it == inboxes.end()) continue;
        Inbox& inbox = it->second;
        if (inbox.full && inbox.messages.size() < maxBacklogMessages && inbox.bytes < maxBacklogBytes) {
            inbox.full = false;
            updateFlow(connection, inbox);
        }
        if (!inbox.messages.empty()) {
            if (!inbox.waiting) turns.push_back(connection);
            inbox.waiting = true;
        } else if (!inbox.open) {
            inboxes.erase(it);  // a connection that is gone
        }
    }
    // Turns left when the receiver went come first in the next pass.
    turns.insert(turns.begin(), thisPass.begin() + next, thisPass.end());
    checkClosedBounds();
    return delivered;
}

void WsPeer::dropClient() {
    if (clientConnection) {
        sendQueues.erase(clientConnection);
        queuedBytes.erase(clientConnection);
        lastWrites.erase(clientConnection);
        rxBuffers.erase(clientConnection);
        liveness.erase(clientConnection);
        lineLimiter.forget(logger, clientConnection);
        // What the server sent before it went is still delivered.
        auto inbox = inboxes.find(clientConnection);
        if (inbox != inboxes.end()) {
            if (inbox->second.messages.empty()) {
                inboxes.erase(inbox);
            } else {
                inbox->second.open = false;
            }
        }
    }
    clientConnection = nullptr;
}

// libwebsockets 4.1 ends some client attempts without a connection error (the server
// closes the connection, or does not answer the upgrade in time): only the connection's
// destruction shows it. Every end of the client connection that no other reason
// reported ends here.
void WsPeer::onDestroyed(lws* wsi) {
    if (serverMode || !context || wsi != clientConnection) return;
    auto log = logger;
    if (state == connecting) {
        connectionAttemptLines().log(log, spdlog::level::err,
                                     "ws connection error : connection closed before it was established");
        state = connection_error;
    } else if (state == connected) {
        connectionAttemptLines().log(log, spdlog::level::warn, "connection closed by server");
        state = closed_by_server;
    }
    dropClient();
}

void WsPeer::onClosed(lws* wsi) {
    queuedBytes.erase(wsi);
    lastWrites.erase(wsi);
    rxBuffers.erase(wsi);
    liveness.erase(wsi);
    lineLimiter.forget(logger, wsi);
    const bool ours = sendQueues.erase(wsi) > 0;
    if (ours) {
        if (auto log = logger) log->error("ws client session closed");
    }
    auto it = inboxes.find(wsi);
    if (it != inboxes.end() && it->second.open) {
        Inbox& inbox = it->second;
        inbox.open = false;
        if (inbox.messages.empty() || !context) {
            // Nothing of it waits (or the transport is being destroyed: nothing more is delivered).
            if (inbox.waiting) turns.erase(std::remove(turns.begin(), turns.end(), wsi), turns.end());
            inboxes.erase(it);
        } else if (ours) {
            // What it sent before it closed is delivered first, then its departure.
            ReceivedMessage departure;
            departure.connection = wsi;
            departure.departure = true;
            queueReceived(wsi, std::move(departure));
            ++inbox.departures;
            allClosedMessages += inbox.messages.size() - inbox.closedMessages;
            allClosedBytes += inbox.bytes - inbox.closedBytes;
            inbox.closedMessages = inbox.messages.size();
            inbox.closedBytes = inbox.bytes;
            checkClosedBounds();
            return;
        }
    }
    if (ours) disconnect(wsi);
}

void WsPeer::disconnect(void* connection) {
    if (!onDisconnect) return;
    try {
        onDisconnect(connection);
    } catch (const std::exception& e) {
        if (auto log = logger) log->error(e.what());
    }
}

int WsPeer::onReceive(lws* wsi, const uint8_t* data, size_t length) {
    auto log = logger;
    frameReceived = true;
    if (liveness[wsi].received(std::chrono::steady_clock::now()) == Liveness::confirm) lws_validity_confirmed(wsi);
    if (serverMode && sendQueues.find(wsi) == sendQueues.end()) sendQueues[wsi];
    const bool first = lws_is_first_fragment(wsi) != 0;
    const bool final = lws_is_final_fragment(wsi) != 0;
    if (log) log->trace("onFrameRecv first={} last={}", first, final);

    if (first && final) {
        if (log) log->trace("On recv : {} bytes", length);
        ReceivedMessage msg;
        msg.data.reset(new uint8_t[length ? length : 1]);
        if (length) std::memcpy(msg.data.get(), data, length);
        msg.length = length;
        msg.connection = wsi;
        queueReceived(wsi, std::move(msg));
        return 0;
    }

    if (first) {
        const uint64_t total = static_cast<uint64_t>(length) + lws_remaining_packet_payload(wsi);
        if (log) log->debug("starting multi frame message with {} bytes, full message size={}", length, total);
        RxBuffer& rx = rxBuffers[wsi];
        rx.active = false;
        if (total > maxMessageSize) {
            if (log) log->error("incoming message of {} bytes exceeds {} bytes, closing connection", total, maxMessageSize);
            // Closed without a close reason: with one, libwebsockets 4.1 writes out
            // of bounds when it drops a client connection in the middle of a frame.
            return -1;
        }
        if (!rx.data || rx.capacity < total) {
            rx.data.reset(new uint8_t[total ? total : 1]);
            rx.capacity = total;
        }
        rx.used = 0;
        if (length) std::memcpy(rx.data.get(), data, length);
        rx.used = length;
        rx.active = true;
        return 0;
    }

    auto it = rxBuffers.find(wsi);
    if (it == rxBuffers.end() || !it->second.active) {
        lineLimiter.log(log, wsi, spdlog::level::err, "memory error in WsPeer incoming buffers");
        return 0;
    }
    RxBuffer& rx = it->second;
    const uint64_t needed = rx.used + length;
    if (needed > maxMessageSize) {
        if (log) log->error("incoming message of {} bytes exceeds {} bytes, closing connection", needed, maxMessageSize);
        rx.active = false;
        return -1;
    }
    if (needed > rx.capacity) {
        if (log) log->trace("defensive buffer resize {}", needed);
        uint64_t grown = 2 * needed;
        if (grown > maxMessageSize) grown = maxMessageSize;
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
        if (rx.used) std::memcpy(bigger.get(), rx.data.get(), rx.used);
        rx.data = std::move(bigger);
        rx.capacity = grown;
    }
    if (log) log->trace("appending {} bytes to multi frame message", length);
    if (length) std::memcpy(rx.data.get() + rx.used, data, length);
    rx.used = needed;
    if (final) {
        if (log) log->debug("On recv, multi frame message finished with {} bytes", rx.used);
        ReceivedMessage msg;
        msg.length = rx.used;
        msg.connection = wsi;
        if (rx.capacity > keptReceiveCapacity) {
            // A large buffer goes with its message and is freed once it is delivered.
            msg.data = std::move(rx.data);
            rxBuffers.erase(it);
        } else {
            msg.data.reset(new uint8_t[rx.used ? rx.used : 1]);
            if (rx.used) std::memcpy(msg.data.get(), rx.data.get(), rx.used);
            rx.active = false;
        }
        queueReceived(wsi, std::move(msg));
    }
    return 0;
}

void WsPeer::onWritable(lws* wsi) {
    auto it = sendQueues.find(wsi);
    if (it == sendQueues.end() || it->second.empty()) return;
    auto log = logger;
    auto& queue = it->second;
    TxBuffer& tx = queue.front();
    SendBuffer& message = *tx.message;
    const uint64_t payload = message.size();
    const bool first = tx.written == 0;
    if (log && first) {
        log->trace("stack size={}", queue.size());
        log->trace("Data to be sent {} bytes", payload);
    }
    const uint64_t piece = std::min(payload - tx.written, maxFrameSize);
    const bool last = tx.written + piece == payload;
    // libwebsockets writes the frame header into the LWS_PRE bytes in front of what it
    // sends: the head room for the first fragment, the bytes of the one before for the
    // others. Other connections may still need those, so they are put back.
    uint8_t* at = message.payload() + tx.written;
    const auto flags = static_cast<lws_write_protocol>(lws_write_ws_flags(LWS_WRITE_BINARY, first, last));
    int n;
    if (first) {
        n = lws_write(wsi, at, piece, flags);
    } else {
        uint8_t saved[LWS_PRE];
        std::memcpy(saved, at - LWS_PRE, LWS_PRE);
        n = lws_write(wsi, at, piece, flags);
        std::memcpy(at - LWS_PRE, saved, LWS_PRE);
    }
    uint64_t& queued = queuedBytes[wsi];
    if (n == -1) {
        // The rest of the message is dropped with it.
        lineLimiter.log(log, wsi, spdlog::level::err, "lws write error");
        if (queued != closing) queued -= payload - tx.written;
    } else {
        if (log) log->trace("{} bytes sent", n);
        const auto now = std::chrono::steady_clock::now();
        liveness[wsi].wrote(now, piece);
        tx.written += piece;
        allBytesWritten += piece;
        if (queued != closing) queued -= piece;
        lastWrites[wsi] = LastWrite{piece, now};
        if (!last) {
            lws_callback_on_writable(wsi);
            return;
        }
    }
    queue.pop_front();
    if (!queue.empty()) lws_callback_on_writable(wsi);
}

int WsPeer::callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    WsPeer* self = nullptr;
    if (wsi) {
        if (lws_context* ctx = lws_get_context(wsi)) self = static_cast<WsPeer*>(lws_context_user(ctx));
    }
    if (!self) return 0;
    try {
        return self->onCallback(wsi, reason, user, in, len);
    } catch (const std::exception& e) {
        // Nothing may leave a callback that runs inside libwebsockets.
        if (auto log = self->logger) log->error("ws callback failed: {}", e.what());
        return 0;
    }
}

int WsPeer::onCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    auto log = logger;  // kept while the callback runs
    switch (reason) {
        case LWS_CALLBACK_ESTABLISHED:
            if (log) {
                log->debug("ws client session established");
                log->debug("on new client");
            }
            if (serverMode) {
                sendQueues[wsi];
                Inbox& inbox = inboxes[wsi];
                if (!inbox.open) {
                    // The handle of a closed connection whose messages or departure still
                    // wait: this one starts afresh behind them.
                    Inbox fresh;
                    fresh.messages = std::move(inbox.messages);
                    fresh.bytes = inbox.bytes;
                    fresh.departures = inbox.departures;
                    fresh.closedMessages = inbox.closedMessages;
                    fresh.closedBytes = inbox.closedBytes;
                    fresh.waiting = inbox.waiting;
                    fresh.full = fresh.messages.size() >= maxBacklogMessages || fresh.bytes >= maxBacklogBytes;
                    inbox = std::move(fresh);
                }
                updateFlow(wsi, inbox);  // held: it starts held
            }
            if (onConnect) onConnect(wsi);
            return 0;

        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            if (in) {
                const char* text = static_cast<const char*>(in);
                std::string error = len ? std::string(text, strnlen(text, len)) : std::string(text, strnlen(text, 1024));
                connectionAttemptLines().log(log, spdlog::level::err, "ws connection error : {}", peerText(error));
            } else {
                connectionAttemptLines().log(log, spdlog::level::err, "ws connection error");
            }
            state = connection_error;
            dropClient();
            return 0;

        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            connectionAttemptLines().log(log, spdlog::level::info, "ws client connection established");
            state = connected;
            return 0;

        case LWS_CALLBACK_CLOSED:
            onClosed(wsi);
            return 0;

        case LWS_CALLBACK_RECEIVE:
        case LWS_CALLBACK_CLIENT_RECEIVE:
            return onReceive(wsi, static_cast<const uint8_t*>(in), len);

        case LWS_CALLBACK_RECEIVE_PONG:
        case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
            if (log) log->trace("received ws pong");
            liveness[wsi].pong(std::chrono::steady_clock::now());
            return 0;

        case LWS_CALLBACK_CLIENT_WRITEABLE:
        case LWS_CALLBACK_SERVER_WRITEABLE:
            onWritable(wsi);
            return 0;

        case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
            if (log) log->debug("new client instanciated");
            return 0;

        case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
            if (user) loadRootCertificates(static_cast<SSL_CTX*>(user), log);
            return 0;

        case LWS_CALLBACK_CLIENT_CLOSED:
            connectionAttemptLines().log(log, spdlog::level::warn, "connection closed by server");
            state = closed_by_server;
            dropClient();
            return 0;

        case LWS_CALLBACK_WSI_DESTROY:
            onDestroyed(wsi);
            return 0;

        case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH:
        case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
        case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        case LWS_CALLBACK_PROTOCOL_INIT:
        case LWS_CALLBACK_PROTOCOL_DESTROY:
        case LWS_CALLBACK_WSI_CREATE:
        case LWS_CALLBACK_GET_THREAD_ID:
        case LWS_CALLBACK_ADD_POLL_FD:
        case LWS_CALLBACK_DEL_POLL_FD:
        case LWS_CALLBACK_CHANGE_MODE_POLL_FD:
        case LWS_CALLBACK_LOCK_POLL:
        case LWS_CALLBACK_UNLOCK_POLL:
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        case LWS_CALLBACK_HTTP_BIND_PROTOCOL:
        case LWS_CALLBACK_ADD_HEADERS:
        case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        case LWS_CALLBACK_CLIENT_HTTP_BIND_PROTOCOL:
        case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
        // Routine steps of a client upgrade that this libwebsockets reports.
        case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        case LWS_CALLBACK_CLIENT_HTTP_DROP_PROTOCOL:
        case LWS_CALLBACK_WS_CLIENT_BIND_PROTOCOL:
        case LWS_CALLBACK_WS_CLIENT_DROP_PROTOCOL:
            return 0;

        default:
            std::printf("ws unhandeld callback reason {%i} bytes {%zi}\n", static_cast<int>(reason),
                        static_cast<ssize_t>(len));
            if (!user) std::printf("no user data\n");
            return 0;
    }
}

}  // namespace transport
}  // namespace vyr
