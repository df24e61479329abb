#pragma once

// WebSocket transport on libwebsockets: a server with many connections or a
// client with one, carrying whole binary messages ("wamp.2.msgpack").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libwebsockets.h>
#include <spdlog/spdlog.h>

#include "transport/liveness.h"
#include "transport/log_limiter.h"
#include "transport/network_peer.h"
#include "transport/tcp_state.h"

namespace vyr {
namespace transport {

// Name of the logger of the transport.
const char* logger_name();

class WsPeer : public NetworkPeer {
public:
    // Largest message that a connection may send us; a bigger one closes it.
    static constexpr uint64_t maxMessageSize = 16u * 1024u * 1024u;
    // Reassembly capacity that a connection keeps for its next message; a larger
    // buffer is handed over with its message, so that an idle connection holds little.
    static constexpr uint64_t keptReceiveCapacity = 64u * 1024u;
    // Service calls that one service or dispatch pass makes at most, so that a
    // peer that never stops sending cannot keep the owner's loop inside us.
    static constexpr int maxServiceRounds = 256;
    // Received messages of one connection that may wait for delivery, and their bytes:
    // at either bound we stop reading from the connection until they are delivered. One
    // dispatch pass delivers at most maxBacklogMessages of a connection before the next
    // connection's turn, so that every connection gets its share of each pass.
    static constexpr size_t maxBacklogMessages = 64;
    static constexpr uint64_t maxBacklogBytes = 1024u * 1024u;
    // What connections sent before they closed waits for delivery, and then their departure
    // (onDisconnect). Beyond either bound on all such messages (departures included) and
    // their bytes, no connection is read until some are delivered: clients that send and
    // close cannot pile up here while their messages are not delivered.
    static constexpr size_t maxClosedMessages = 16 * maxBacklogMessages;
    static constexpr uint64_t maxClosedBytes = 16 * maxBacklogBytes;
    // Bytes that may wait to be written to one connection; past that the connection is
    // closed, so that a peer that stops reading cannot make us grow without bound.
    static constexpr uint64_t maxQueuedBytes = 32u * 1024u * 1024u;
    // Largest WebSocket frame that we write: a longer message goes out as fragments of
    // this size, one per writable callback. libwebsockets keeps its own copy of whatever
    // the socket does not take at once, so this bounds that copy for each connection.
    static constexpr uint64_t maxFrameSize = 256u * 1024u;
    // A connection whose peer has taken none of the bytes waiting for it (in our queue, in
    // libwebsockets' or in the socket's) for this long is lost, and closed: a peer that
    // reads nothing more, however much it still sends.
    static constexpr std::chrono::seconds stallLimit = Liveness::stallLimit;
    // Seconds that each step of a client connection (TCP connect, proxy, TLS, the
    // answer to the upgrade) may take before the attempt ends in connection_error.
    static constexpr unsigned connectStepTimeout = 5;

    struct RxBuffer {
        std::unique_ptr<uint8_t[]> data;
        uint64_t capacity = 0;
        uint64_t used = 0;
        bool active = false;  // a message is being reassembled
    };
    struct TxBuffer {
        std::shared_ptr<SendBuffer> message;  // in server mode possibly shared with other queues
        uint64_t written = 0;                 // payload bytes already written as fragments
    };
    struct ReceivedMessage {
        std::unique_ptr<uint8_t[]> data;
        uint64_t length = 0;
        void* connection = nullptr;
        bool departure = false;  // no message: the connection closed here
    };

    WsPeer();
    ~WsPeer() override;
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    std::string bind(const std::string& endpoint) override;
    void connect(const std::string& uri) override;
    size_t sendTo(void* connection, const uint8_t* data, size_t length) override;
    size_t send(const uint8_t* data, size_t length) override;
    // Server side: the message is queued by reference. A client masks what it writes in
    // place, so it queues a copy.
    size_t sendShared(void* connection, const std::shared_ptr<SendBuffer>& message) override;
    bool service() override;
    // Server side, a connection that closed has what it sent before delivered first, then
    // its departure (onDisconnect), which is reported at once when nothing of it waits.
    bool dispatchReceived() override;
    // Delivers as above, but stops once `maxBytes` have been delivered (after the message
    // that reaches it): a connection stopped in its turn has its next turn behind the
    // others that were waiting.
    bool dispatchReceived(uint64_t maxBytes);
    // Whether received messages (or departures) wait to be delivered.
    bool hasReceived() const { return !turns.empty(); }
    int getState() override { return state; }
    // Whether queued messages still wait to be written, in our queues or in what
    // libwebsockets kept of a write that the socket did not take whole, or (client side)
    // what was written waits for the server to acknowledge it.
    bool pendingWrites() const override;
    void endWrites() override;

    // Server side: stops reading from every connection, those accepted meanwhile
    // included, until called with false; what was received before is still delivered.
    // A connection reads again once neither this nor its own backlog holds it back.
    // However long it is held, a connection is not hung up while its peer is there (see
    // checkSockets); one whose peer has ended its side is read to its end once it is no
    // longer held, and then closed; one whose peer reset it is closed.
    void setReceivePaused(bool paused);
    bool isReceivePaused() const { return receivePaused; }
    // Client side: payload bytes of the client connection not yet in the socket: those in
    // its send queue, and the fragment of which libwebsockets kept what the socket did not
    // take (counted whole).
    uint64_t sendQueueBytes() const;
    // Payload bytes handed to the sockets (all connections) so far.
    uint64_t bytesWritten() const { return allBytesWritten; }
    // Server side: payload bytes queued for the connections that took some of what we wrote
    // within `within` (a peer that takes nothing is not counted).
    uint64_t readersBacklog(std::chrono::steady_clock::duration within) const;
    // Client side: what the kernel knows of the client connection's socket.
    TcpState tcpState() const;
    // Client side: bytes that the server sent and that wait to be read (in the socket) or
    // delivered (whole messages received); 0 for none.
    uint64_t receiveWaiting() const;
    // Writes queued messages, one per writable callback of each connection as service()
    // does, without polling first (what a socket does not take waits in libwebsockets,
    // which then waits for the socket), for `maxRounds` rounds at most, until nothing waits
    // or no connection takes more.
    void writeQueued(int maxRounds);

    // Set before connect.
    std::string proxyAddress;
    bool strictSsl = false;
    std::shared_ptr<spdlog::logger> logger;

    static int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

private:
    // The client's TLS and libwebsockets contexts and its connection; the reason when a
    // step of the set-up cannot be made, else null.
    const char* startClient(const std::string& uri);
    int onCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
    void onClosed(lws* wsi);
    // Reports the departure of a connection (onDisconnect).
    void disconnect(void* connection);
    int onReceive(lws* wsi, const uint8_t* data, size_t length);
    // The send queue that takes `length` more bytes for the connection, or null when
    // nothing may be queued for it (closing it when its bound is passed).
    std::list<TxBuffer>* admit(void* connection, uint64_t length);
    void enqueue(void* connection, std::list<TxBuffer>& queue, std::shared_ptr<SendBuffer> message);
    void onWritable(lws* wsi);
    void onDestroyed(lws* wsi);
    void dropClient();
    void serviceOnce();
    // Once a second, after a service pass: what each connection's socket shows, for its
    // liveness (see Liveness). A connection that we do not read cannot have its pongs read,
    // nor its end: while its socket shows the peer there, its liveness is confirmed for it;
    // one whose peer ended its side is kept, to be read to its end, and one reset is closed.
    void checkSockets();

    // What one connection sent and we have not delivered yet. Server side, what connections
    // that closed under the same handle sent, each followed by its departure, comes first:
    // libwebsockets may give a closed connection's handle to the next one at once.
    struct Inbox {
        std::deque<ReceivedMessage> messages;
        uint64_t bytes = 0;
        size_t departures = 0;      // departures among the messages
        size_t closedMessages = 0;  // messages up to the last departure, and their bytes
        uint64_t closedBytes = 0;
        bool open = true;      // the connection exists: its receipt can be held
        bool full = false;     // its backlog holds its receipt
        bool reading = true;   // what libwebsockets was last told
        bool waiting = false;  // in `turns`
    };
    void queueReceived(lws* wsi, ReceivedMessage message);
    // Takes the oldest message of a connection, accounting for it.
    ReceivedMessage takeReceived(Inbox& inbox);
    // Holds or releases every connection's receipt once what closed connections sent
    // passes its bounds or is back within them.
    void checkClosedBounds();
    // Tells libwebsockets whether to read from the connection, when that changed.
    void updateFlow(void* connection, Inbox& inbox);

    lws_context_creation_info creationInfo{};
    lws_protocols protocols[2]{};
    lws_context* context = nullptr;
    lws* clientConnection = nullptr;
    SSL_CTX* clientTls = nullptr;  // client side: the TLS context of the connection
    bool serverMode = false;
    std::map<void*, RxBuffer> rxBuffers;
    std::map<void*, std::list<TxBuffer>> sendQueues;
    // Payload bytes in sendQueues not yet written; `closing` once over the bound.
    std::map<void*, uint64_t> queuedBytes;
    static constexpr uint64_t closing = UINT64_MAX;
    std::map<void*, Inbox> inboxes;
    // Connections with messages waiting, in the order of their turns; the turns of the
    // pass under way are moved to `thisPass`. Vectors reused, so that a pass allocates
    // nothing that could stay on top of the heap.
    std::vector<void*> turns;
    std::vector<void*> thisPass;
    bool queuedSinceService = false;  // a message was queued to be sent since the last service call
    bool receivePaused = false;
    // What closed connections sent and their departures, waiting in inboxes; whether that
    // holds every connection's receipt.
    size_t allClosedMessages = 0;
    uint64_t allClosedBytes = 0;
    bool heldForClosed = false;
    std::chrono::steady_clock::time_point nextSocketCheck;
    std::map<void*, Liveness> liveness;
    // Per connection: the last fragment handed to libwebsockets, and when (the socket had
    // taken what came before).
    struct LastWrite {
        uint64_t fragment = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::map<void*, LastWrite> lastWrites;
    LogLimiter lineLimiter;   // log lines that a peer's frames cause
    int state = idle;
    bool frameReceived = false;
    uint64_t allBytesWritten = 0;
    std::vector<void*> writers;  // writeQueued's connections of a round, reused
};

}  // namespace transport
}  // namespace vyr
