// WsPeer over loopback: exchange, states, reassembly, queues, pings, hostile input.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/bad_listener.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/ws_frames.h"
#include "transport/ws_peer.h"
#include "ws_test_util.h"

using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::trace;
using spdlog::level::warn;
using vyr::test::LogCapture;
using vyr::test::pattern;
using vyr::test::pumpFor;
using vyr::test::pumpUntil;
using vyr::test::RawWsClient;
using vyr::transport::WsPeer;
namespace tr = vyr::transport;

namespace {

struct Received {
    void* connection;
    std::vector<uint8_t> data;
};

std::string url(int port, const std::string& path = "/ws") {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
}

class WsPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        port = vyr::test::freePort();
        server = std::make_unique<WsPeer>();
        server->bind(url(port));
        reportToFixture();
    }

    // A test's own handlers refer to its variables, which are gone when the server closes
    // what is still open.
    void TearDown() override {
        if (server) reportToFixture();
    }

    void reportToFixture() {
        server->onRecv = [this](void* c, const uint8_t* d, size_t n) {
            atServer.push_back({c, std::vector<uint8_t>(d, d + n)});
        };
        server->onConnect = [this](void* c) { connections.push_back(c); };
        server->onDisconnect = [this](void* c) { disconnected.push_back(c); };
    }

    std::unique_ptr<WsPeer> connectClient() {
        auto client = std::make_unique<WsPeer>();
        client->onRecv = [this](void* c, const uint8_t* d, size_t n) {
            atClient.push_back({c, std::vector<uint8_t>(d, d + n)});
        };
        client->connect(url(port));
        EXPECT_EQ(client->getState(), tr::connecting);
        WsPeer* c = client.get();
        EXPECT_TRUE(pumpUntil({server.get(), c}, [&] { return c->getState() != tr::connecting; }));
        EXPECT_EQ(client->getState(), tr::connected) << log.dump();
        EXPECT_TRUE(pumpUntil({server.get(), c}, [&] { return !connections.empty(); }));
        return client;
    }

    // Raw client connected and upgraded.
    void connectRaw(RawWsClient& raw) {
        size_t before = connections.size();
        raw.connect(port);
        ASSERT_TRUE(pumpUntil({server.get()}, [&] { return raw.upgraded() && connections.size() > before; },
                              [&] { raw.poll(); }))
            << raw.response();
    }

    LogCapture log;
    int port = 0;
    std::vector<Received> atServer;
    std::vector<Received> atClient;
    std::vector<void*> connections;
    std::vector<void*> disconnected;
    std::unique_ptr<WsPeer> server;  // last: its destruction still reports to the lists above
};

TEST_F(WsPeerTest, ExchangesMessagesBothWaysInOrder) {
    auto client = connectClient();
    ASSERT_EQ(connections.size(), 1u);
    void* conn = connections[0];

    // Five messages queued before any service pass arrive in order, one message each.
    for (uint8_t i = 0; i < 5; ++i) {
        std::vector<uint8_t> m = pattern(100 + i, i);
        ASSERT_EQ(client->send(m.data(), m.size()), m.size());
    }
    ASSERT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return atServer.size() == 5; }));
    for (uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(atServer[i].data, pattern(100 + i, i)) << "message " << int(i);
        EXPECT_EQ(atServer[i].connection, conn);
    }
    EXPECT_TRUE(log.has(trace, "send buffer size=5")) << log.dump();

    for (uint8_t i = 0; i < 5; ++i) {
        std::vector<uint8_t> m = pattern(50, static_cast<uint8_t>(10 + i));
        ASSERT_EQ(server->sendTo(conn, m.data(), m.size()), m.size());
    }
    ASSERT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return atClient.size() == 5; }));
    for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(atClient[i].data, pattern(50, static_cast<uint8_t>(10 + i)));

    // An empty message is a message too.
    ASSERT_EQ(client->send(nullptr, 0), 0u);
    ASSERT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return atServer.size() == 6; }));
    EXPECT_TRUE(atServer[5].data.empty());
    pumpFor({server.get(), client.get()}, 100ms);
    EXPECT_EQ(atServer.size(), 6u);
    EXPECT_EQ(atClient.size(), 5u);
}

TEST_F(WsPeerTest, DispatchReportsWhetherItDelivered) {
    auto client = connectClient();
    EXPECT_FALSE(server->dispatchReceived());
    std::vector<uint8_t> m = pattern(10);
    client->send(m.data(), m.size());
    bool delivered = false;
    ASSERT_TRUE(pumpUntil({client.get()}, [&] {
        server->service();
        delivered = server->dispatchReceived();
        return delivered;
    }));
    EXPECT_EQ(atServer.size(), 1u);
    EXPECT_FALSE(server->service());

    // Without a receive callback nothing is delivered and the message waits.
    server->onRecv = nullptr;
    client->send(m.data(), m.size());
    pumpFor({client.get()}, 50ms, [&] { server->service(); });
    EXPECT_FALSE(server->dispatchReceived());
}

TEST_F(WsPeerTest, LargeMessagesArriveOnceAndWhole) {
    auto client = connectClient();
    void* conn = connections.at(0);
    for (size_t size : {size_t(8192), size_t(20000), size_t(65536 + 3), size_t(1024 * 1024)}) {
        atServer.clear();
        atClient.clear();
        std::vector<uint8_t> up = pattern(size, 1), down = pattern(size, 2);
        client->send(up.data(), up.size());
        server->sendTo(conn, down.data(), down.size());
        ASSERT_TRUE(pumpUntil({server.get(), client.get()},
                              [&] { return atServer.size() == 1 && atClient.size() == 1; }))
            << size;
        pumpFor({server.get(), client.get()}, 20ms);
        ASSERT_EQ(atServer.size(), 1u) << size;
        ASSERT_EQ(atClient.size(), 1u) << size;
        EXPECT_TRUE(atServer[0].data == up) << size;
        EXPECT_TRUE(atClient[0].data == down) << size;
        // A message in one frame comes in pieces into a buffer sized for the whole frame;
        // a longer one is written in fragments, whose buffer grows as they come.
        if (size <= WsPeer::maxFrameSize) {
            EXPECT_FALSE(log.has(trace, "defensive buffer resize")) << size;
        }
    }
    EXPECT_TRUE(log.has(debug, "full message size=20000")) << log.dump();
    EXPECT_TRUE(log.has(debug, "On recv, multi frame message finished with 20000 bytes"));
    EXPECT_TRUE(log.has(debug, "full message size=" + std::to_string(WsPeer::maxFrameSize)));
    EXPECT_TRUE(log.has(debug, "On recv, multi frame message finished with 1048576 bytes"));
}

// One message shared by several connections' queues goes to each of them whole, a long
// one as fragments of maxFrameSize, and is left as it was: the frame headers written in
// front of each fragment do not stay in it, and a client, which masks what it writes,
// sends a copy.
TEST_F(WsPeerTest, SharedMessageReachesEveryConnectionUnchanged) {
    const size_t length = 2 * WsPeer::maxFrameSize + 3;
    const std::vector<uint8_t> bytes = pattern(length, 5), small = pattern(100, 6);
    auto message = std::make_shared<tr::SendBuffer>(length);
    std::copy(bytes.begin(), bytes.end(), message->payload());
    auto shortMessage = std::make_shared<tr::SendBuffer>(small.size());
    std::copy(small.begin(), small.end(), shortMessage->payload());

    RawWsClient raw[3];
    for (auto& r : raw) connectRaw(r);
    auto client = connectClient();
    ASSERT_EQ(connections.size(), 4u);
    for (void* conn : connections) {
        ASSERT_EQ(server->sendShared(conn, message), length);
        ASSERT_EQ(server->sendShared(conn, shortMessage), small.size());
    }
    ASSERT_TRUE(pumpUntil({server.get(), client.get()},
                          [&] {
                              bool all = atClient.size() == 2;
                              for (auto& r : raw) all = all && r.messages().size() == 2;
                              return all;
                          },
                          [&] {
                              for (auto& r : raw) r.poll();
                          }));
    for (auto& r : raw) {
        const auto messages = r.messages();
        EXPECT_TRUE(messages[0] == bytes);
        EXPECT_EQ(messages[1], small);
        // The data frames; pings may come between them.
        std::vector<std::tuple<int, bool, size_t>> data;
        for (const auto& f : r.frames)
            if (f.opcode < 8) data.emplace_back(f.opcode, f.fin, f.payload.size());
        const std::vector<std::tuple<int, bool, size_t>> expected{
            {2, false, WsPeer::maxFrameSize}, {0, false, WsPeer::maxFrameSize}, {0, true, 3}, {2, true, 100}};
        EXPECT_EQ(data, expected);
    }
    EXPECT_TRUE(atClient[0].data == bytes);
    EXPECT_EQ(atClient[1].data, small);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), message->payload()));
    // Written everywhere: no queue holds it any more.
    EXPECT_EQ(message.use_count(), 1);

    // A client's writes are masked: the shared message is copied, not changed.
    void* clientSide = atClient[0].connection;
    ASSERT_EQ(client->sendShared(clientSide, message), length);
    ASSERT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return atServer.size() == 1; }));
    EXPECT_TRUE(atServer[0].data == bytes);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), message->payload()));
}

TEST_F(WsPeerTest, MessageInTwoFramesIsReassembled) {
    RawWsClient raw;
    connectRaw(raw);
    std::vector<uint8_t> whole = pattern(20000, 3);
    raw.sendFrame(2, false, std::vector<uint8_t>(whole.begin(), whole.begin() + 10000));
    raw.sendFrame(0, true, std::vector<uint8_t>(whole.begin() + 10000, whole.end()));
    // A second message on the same connection reuses the buffer.
    std::vector<uint8_t> second = pattern(30000, 4);
    raw.sendFrame(2, false, std::vector<uint8_t>(second.begin(), second.begin() + 12000));
    raw.sendFrame(0, false, std::vector<uint8_t>(second.begin() + 12000, second.begin() + 20000));
    raw.sendFrame(0, true, std::vector<uint8_t>(second.begin() + 20000, second.end()));
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return atServer.size() == 2; }, [&] { raw.poll(); }));
    pumpFor({server.get()}, 20ms, [&] { raw.poll(); });
    ASSERT_EQ(atServer.size(), 2u);
    EXPECT_TRUE(atServer[0].data == whole);
    EXPECT_TRUE(atServer[1].data == second);
    // The first frame sized the buffer; the second one made it grow.
    EXPECT_TRUE(log.has(debug, "full message size=10000")) << log.dump();
    EXPECT_TRUE(log.has(trace, "defensive buffer resize")) << log.dump();
}

// A peer that announces or streams more than the per-message limit is cut off
// before we allocate for it; the server keeps serving others.
TEST_F(WsPeerTest, OversizedMessagesCloseTheConnection) {
    struct Case {
        const char* name;
        std::function<void(RawWsClient&)> send;
    };
    const std::vector<uint8_t> mb = pattern(1024 * 1024, 5);
    const std::vector<Case> cases = {
        {"one frame announcing 1 GB",
         [](RawWsClient& raw) {
             raw.sendFrameHeader(2, true, 1ull << 30);
             raw.sendMaskedPayload(pattern(64 * 1024));
         }},
        {"one frame announcing 2^63 bytes",
         [](RawWsClient& raw) {
             raw.sendFrameHeader(2, true, 1ull << 62);
             raw.sendMaskedPayload(pattern(64 * 1024));
         }},
        {"17 frames of 1 MB without an end",
         [&mb](RawWsClient& raw) {
             raw.sendFrame(2, false, mb);
             for (int i = 0; i < 16; ++i) raw.sendFrame(0, false, mb);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawWsClient raw;
        connectRaw(raw);
        size_t gone = disconnected.size();
        c.send(raw);
        ASSERT_TRUE(pumpUntil({server.get()}, [&] { return raw.closed() && disconnected.size() == gone + 1; },
                              [&] { raw.poll(); }))
            << log.dump();
        EXPECT_TRUE(atServer.empty());
    }
    EXPECT_EQ(log.count(err, "exceeds 16777216 bytes, closing connection"), 3) << log.dump();

    // The server still works.
    auto client = connectClient();
    std::vector<uint8_t> m = pattern(100);
    client->send(m.data(), m.size());
    ASSERT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return atServer.size() == 1; }));
}

// Bytes that are no WebSocket at all, or break its rules, deliver nothing and do not
// disturb the server.
TEST_F(WsPeerTest, HostileBytesDeliverNothing) {
    struct Case {
        const char* name;
        std::string request;  // empty: a proper upgrade
        std::vector<uint8_t> after;
    };
    std::vector<uint8_t> badOpcode = {0x83, 0x80, 0, 0, 0, 0};
    std::vector<uint8_t> reserved = {0xf2, 0x80, 0, 0, 0, 0};
    std::vector<uint8_t> bigPing = {0x89, 0xfe, 0x01, 0x00, 0, 0, 0, 0};
    std::vector<uint8_t> garbage = pattern(5000, 9);
    const std::vector<Case> cases = {
        {"garbage instead of the upgrade", "\x16\x03\x01 garbage\r\n\r\n", garbage},
        {"upgrade without the subprotocol",
         "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         garbage},
        {"unknown opcode", "", badOpcode},
        {"reserved bits", "", reserved},
        {"control frame over 125 bytes", "", bigPing},
        {"garbage frames", "", garbage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawWsClient raw;
        raw.connect(port, "/ws", c.request);
        pumpUntil({server.get()}, [&] { return raw.upgraded() || raw.closed(); }, [&] { raw.poll(); }, 2000ms);
        raw.sendRaw(c.after);
        pumpUntil({server.get()}, [&] { return raw.closed(); }, [&] { raw.poll(); }, 2000ms);
        EXPECT_TRUE(atServer.empty());
    }
    auto client = connectClient();
    std::vector<uint8_t> m = pattern(10);
    client->send(m.data(), m.size());
    ASSERT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return atServer.size() == 1; }));
    EXPECT_EQ(atServer[0].data, m);
}

// A continuation frame with no message started is dropped, and is not glued to the
// last message of the connection.
TEST_F(WsPeerTest, StrayContinuationIsDropped) {
    RawWsClient raw;
    connectRaw(raw);
    std::vector<uint8_t> a = pattern(20000, 1);
    raw.sendFrame(2, false, std::vector<uint8_t>(a.begin(), a.begin() + 10000));
    raw.sendFrame(0, true, std::vector<uint8_t>(a.begin() + 10000, a.end()));
    raw.sendFrame(0, true, pattern(100, 2));
    raw.sendFrame(2, true, pattern(30, 3));
    pumpUntil({server.get()}, [&] { return atServer.size() >= 2 || raw.closed(); }, [&] { raw.poll(); });
    pumpFor({server.get()}, 50ms, [&] { raw.poll(); });
    ASSERT_GE(atServer.size(), 1u);
    EXPECT_TRUE(atServer[0].data == a);
    for (size_t i = 1; i < atServer.size(); ++i) EXPECT_EQ(atServer[i].data, pattern(30, 3));
}

TEST_F(WsPeerTest, ServerSideCloseFreesQueueAndDisconnectsOnce) {
    RawWsClient raw;
    connectRaw(raw);
    void* conn = connections.back();
    std::vector<uint8_t> m = pattern(300000);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(server->sendTo(conn, m.data(), m.size()), m.size());
    server->onDisconnect = [this](void* c) {
        disconnected.push_back(c);
        throw std::runtime_error("leave handler failed");
    };
    raw.close();
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return !disconnected.empty(); }));
    pumpFor({server.get()}, 100ms);
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(disconnected[0], conn);
    EXPECT_TRUE(log.has(err, "ws client session closed"));
    EXPECT_TRUE(log.has(err, "leave handler failed"));

    // The connection is gone for sending, and the server goes on.
    EXPECT_EQ(server->sendTo(conn, m.data(), m.size()), 0u);
    EXPECT_TRUE(log.has(err, "priv send : peer not found"));
    server->onDisconnect = nullptr;
    auto client = connectClient();
    client->send(m.data(), 10);
    ASSERT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return atServer.size() == 1; }));
}

// `size` bytes whose first four are `index`: the order of the messages shows.
std::vector<uint8_t> numbered(uint32_t index, size_t size) {
    std::vector<uint8_t> m = pattern(size, static_cast<uint8_t>(index));
    for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(index >> (8 * i));
    return m;
}
uint32_t numberOf(const uint8_t* data) {
    return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

// Counts the numbered messages of one connection and whether they came in order.
struct Sequence {
    uint32_t next = 0;
    bool inOrder = true;
    void take(const uint8_t* data, size_t length, size_t size) {
        inOrder = inOrder && length == size && numberOf(data) == next;
        ++next;
    }
};

// What the server delivers, in order: a message's number (numbered()), or its connection's
// departure.
struct Delivered {
    void* connection;
    long number;  // -1: the departure
    bool operator==(const Delivered& o) const { return connection == o.connection && number == o.number; }
};
std::ostream& operator<<(std::ostream& out, const Delivered& d) {
    return out << d.connection << (d.number < 0 ? std::string(" departed") : " #" + std::to_string(d.number));
}
// The messages 0 to count - 1 of a connection, then its departure.
std::vector<Delivered> thenDeparture(void* connection, uint32_t count) {
    std::vector<Delivered> expected;
    for (uint32_t i = 0; i < count; ++i) expected.push_back({connection, long(i)});
    expected.push_back({connection, -1});
    return expected;
}

// A connection whose peer ends its side (FIN, no closing handshake) has every whole message
// that it sent before delivered, then its departure: one that the server reads to its end
// at once, one held by its backlog or by the pause (not hung up meanwhile: its end is read
// once it is released), and one whose peer reads nothing more.
TEST_F(WsPeerTest, WhatAConnectionSentBeforeItsEndComesBeforeItsDeparture) {
    enum Hold { none, backlog, paused };
    const struct Case {
        const char* name;
        uint32_t messages;
        Hold hold;
        bool reads;  // what the server sends, until its end
    } cases[] = {
        {"read to its end at once", 10, none, true},
        {"held by its backlog", 200, backlog, true},
        {"held by the pause", 10, paused, true},
        {"held, reads nothing", 200, backlog, false},
    };
    std::vector<Delivered> delivered;
    server->onRecv = [&](void* c, const uint8_t* d, size_t n) { delivered.push_back({c, n >= 4 ? long(numberOf(d)) : -2}); };
    server->onDisconnect = [&](void* c) { delivered.push_back({c, -1}); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        const int closedBefore = log.count(err, "ws client session closed");
        RawWsClient raw;
        connectRaw(raw);
        void* connection = connections.back();
        server->setReceivePaused(c.hold == paused);
        for (uint32_t i = 0; i < c.messages; ++i) raw.sendFrame(2, true, numbered(i, 100));
        raw.sendFrame(2, false, pattern(5000));  // the start of a message that never ends
        raw.finish();
        auto peer = [&] {
            if (c.reads)
                raw.poll();
            else
                raw.flush();
        };
        // Serviced without delivery past a check of the held connections: nothing is lost, and
        // the departure waits behind the messages.
        pumpFor({}, 1500ms, [&] {
            peer();
            server->service();
        });
        EXPECT_EQ(log.count(err, "ws client session closed") - closedBefore, c.hold == none ? 1 : 0) << log.dump();
        EXPECT_TRUE(delivered.empty());
        server->setReceivePaused(false);
        ASSERT_TRUE(pumpUntil({server.get()}, [&] { return !delivered.empty() && delivered.back().number == -1; }, peer,
                              30s));
        EXPECT_EQ(delivered, thenDeparture(connection, c.messages));
        if (c.reads) {
            EXPECT_TRUE(pumpUntil({server.get()}, [&] { return raw.closed(); }, peer));
        }
    }
}

// libwebsockets may give the handle of a connection that has closed to the next one at once.
// Until the old connection's departure is delivered, behind what it sent, the handle stays
// the old connection's: what is sent to it goes nowhere, and what the new one sends waits.
TEST_F(WsPeerTest, AReusedHandleIsTheNewConnectionsOnlyAfterTheOldOnesDeparture) {
    std::vector<Delivered> delivered;
    server->onRecv = [&](void* c, const uint8_t* d, size_t n) { delivered.push_back({c, n >= 4 ? long(numberOf(d)) : -2}); };
    server->onDisconnect = [&](void* c) { delivered.push_back({c, -1}); };
    auto serviceOnly = [&](RawWsClient& raw) {
        return [&] {
            raw.poll();
            server->service();
        };
    };
    int reused = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        delivered.clear();
        RawWsClient old, fresh;
        connectRaw(old);
        void* handle = connections.back();
        for (uint32_t i = 0; i < 5; ++i) old.sendFrame(2, true, numbered(i, 100));
        old.finish();
        ASSERT_TRUE(pumpUntil({}, [&] { return old.closed(); }, serviceOnly(old)));

        const size_t before = connections.size();
        fresh.connect(port);
        ASSERT_TRUE(pumpUntil({}, [&] { return fresh.upgraded() && connections.size() > before; }, serviceOnly(fresh)));
        void* freshHandle = connections.back();
        fresh.sendFrame(2, true, numbered(100, 100));
        const std::vector<uint8_t> stray = pattern(10, 9);
        EXPECT_EQ(server->sendTo(handle, stray.data(), stray.size()), 0u);
        pumpFor({}, 100ms, serviceOnly(fresh));
        EXPECT_TRUE(delivered.empty());

        std::vector<Delivered> expected = thenDeparture(handle, 5);
        expected.push_back({freshHandle, 100});
        ASSERT_TRUE(pumpUntil({server.get()}, [&] { return delivered.size() == expected.size(); }, [&] { fresh.poll(); }));
        EXPECT_EQ(delivered, expected);
        const std::vector<uint8_t> reply = pattern(10, 3);
        ASSERT_EQ(server->sendTo(freshHandle, reply.data(), reply.size()), reply.size());
        ASSERT_TRUE(pumpUntil({server.get()}, [&] { return fresh.messageCount() == 1; }, [&] { fresh.poll(); }));
        EXPECT_EQ(fresh.messages().at(0), reply);  // nothing meant for the old connection
        fresh.close();
        ASSERT_TRUE(pumpUntil({server.get()}, [&] { return delivered.back() == Delivered{freshHandle, -1}; }));
        if (freshHandle == handle) ++reused;
    }
    RecordProperty("handles_reused", reused);
}

// While the messages that closed connections left behind pass their bound, no connection is
// read: clients that send and end their connections cannot pile up their messages here.
// Once some are delivered, the others are read again, and nothing is lost.
TEST_F(WsPeerTest, WhatClosedConnectionsLeaveIsBounded) {
    const uint32_t perConnection = 15;  // of 64 KiB: within a connection's own backlog
    const size_t size = 64 * 1024;
    const size_t closing = WsPeer::maxClosedBytes / (perConnection * size) + 1;  // these pass the bound
    // All connected first, so that no handle is given to a later one.
    std::vector<std::unique_ptr<RawWsClient>> peers(closing + 2);
    for (auto& raw : peers) {
        raw = std::make_unique<RawWsClient>();
        connectRaw(*raw);
    }
    const std::vector<void*> handles(connections.end() - static_cast<long>(peers.size()), connections.end());
    auto pollAll = [&] {
        for (auto& p : peers) p->poll();
    };
    size_t closed = 0;
    for (auto& raw : peers) {
        for (uint32_t i = 0; i < perConnection; ++i) raw->sendFrame(2, true, numbered(i, size));
        raw->finish();
        if (pumpUntil({}, [&] { return raw->closed(); }, [&] { pollAll(); server->service(); }, 2s)) ++closed;
    }
    EXPECT_EQ(closed, closing);

    std::map<void*, std::vector<long>> delivered;
    size_t departed = 0;
    server->onRecv = [&](void* c, const uint8_t* d, size_t) { delivered[c].push_back(numberOf(d)); };
    server->onDisconnect = [&](void* c) {
        delivered[c].push_back(-1);
        ++departed;
    };
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return departed == peers.size(); }, pollAll, 30s));
    std::vector<long> each;
    for (uint32_t i = 0; i < perConnection; ++i) each.push_back(i);
    each.push_back(-1);
    for (void* handle : handles) EXPECT_EQ(delivered[handle], each);
}

// A quiet connection's message does not wait behind everything that a busy one sent
// before it: each dispatch pass gives every connection a turn of a bounded share.
TEST_F(WsPeerTest, EveryConnectionHasATurnInEachPass) {
    RawWsClient busy, quiet;
    connectRaw(busy);
    connectRaw(quiet);
    void* quietConnection = connections.at(1);
    const uint32_t count = 5000;
    for (uint32_t i = 0; i < count; ++i) busy.sendFrame(2, true, numbered(i, 6));
    busy.poll();
    quiet.sendFrame(2, true, pattern(10, 7));
    quiet.poll();
    ASSERT_EQ(busy.pending() + quiet.pending(), 0u);

    Sequence fromBusy;
    long busyBeforeQuiet = -1;
    server->onRecv = [&](void* c, const uint8_t* d, size_t n) {
        if (c == quietConnection) {
            busyBeforeQuiet = fromBusy.next;
        } else {
            fromBusy.take(d, n, 6);
        }
    };
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return fromBusy.next == count && busyBeforeQuiet >= 0; }));
    EXPECT_LE(busyBeforeQuiet, long(2 * WsPeer::maxBacklogMessages));
    EXPECT_TRUE(fromBusy.inOrder);
}

// A connection whose messages are not delivered is read no further than its backlog:
// what it sends waits in the network, not in our memory. Once they are delivered it is
// read again, and everything arrives in order.
TEST_F(WsPeerTest, UndeliveredMessagesHoldTheirConnection) {
    RawWsClient raw;
    connectRaw(raw);
    const uint32_t count = 2048;
    const size_t size = 16 * 1024;  // 32 MiB in all
    for (uint32_t i = 0; i < count; ++i) raw.sendFrame(2, true, numbered(i, size));
    pumpFor({}, 1000ms, [&] {
        raw.poll();
        server->service();
    });
    EXPECT_GT(raw.pending(), size_t(8) << 20) << "read on without delivering";

    Sequence seq;
    server->onRecv = [&](void*, const uint8_t* d, size_t n) { seq.take(d, n, size); };
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return seq.next == count; }, [&] { raw.poll(); }, 60s));
    EXPECT_TRUE(seq.inOrder);
    EXPECT_EQ(raw.pending(), 0u);
}

// Paused, the server reads from no connection, not even from one accepted meanwhile. A
// connection reads again once neither the pause nor its own backlog holds it back.
TEST_F(WsPeerTest, PausedReceipt) {
    RawWsClient before, during;
    connectRaw(before);
    EXPECT_FALSE(server->isReceivePaused());
    server->setReceivePaused(true);
    EXPECT_TRUE(server->isReceivePaused());
    connectRaw(during);
    before.sendFrame(2, true, pattern(10, 1));
    during.sendFrame(2, true, pattern(10, 2));
    auto poll = [&] {
        before.poll();
        during.poll();
    };
    pumpFor({server.get()}, 300ms, poll);
    EXPECT_TRUE(atServer.empty());
    server->setReceivePaused(false);
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return atServer.size() == 2; }, poll));

    // Its backlog holds the connection, then the pause too: delivering the backlog does
    // not let it read while paused.
    const uint32_t count = 2048;
    const size_t size = 16 * 1024;
    for (uint32_t i = 0; i < count; ++i) before.sendFrame(2, true, numbered(i, size));
    pumpFor({}, 500ms, [&] {
        before.poll();
        server->service();
    });
    server->setReceivePaused(true);
    Sequence seq;
    server->onRecv = [&](void*, const uint8_t* d, size_t n) { seq.take(d, n, size); };
    pumpFor({server.get()}, 500ms, poll);
    EXPECT_LE(seq.next, WsPeer::maxBacklogMessages);
    EXPECT_GT(before.pending(), size_t(8) << 20);
    server->setReceivePaused(false);
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return seq.next == count; }, poll, 60s));
    EXPECT_TRUE(seq.inOrder);
}

// A connection that we do not read (its backlog is full, or receipt is paused) cannot
// have its pongs read. It is kept past the liveness limit while its peer is there, and
// closed soon after its peer has gone (its socket closed, which resets the connection at
// our next ping); what it sent is delivered once it is read again, and what a peer that
// went had sent, before its departure. A connection that we read and whose peer answers no
// ping is still hung up.
TEST_F(WsPeerTest, HeldConnectionsLastWhileTheirPeerIsThere) {
    using Clock = std::chrono::steady_clock;
    // `server` delivers nothing: a connection is held once its backlog is full. `paused`
    // holds every connection; it logs elsewhere, so that `log` shows what `server` closes.
    std::vector<void*> pausedConnections, pausedGone;  // `paused` reports to them until its end
    LogCapture pausedLog("paused_log");
    WsPeer paused;
    paused.logger = pausedLog.logger();
    const int pausedPort = vyr::test::freePort();
    paused.bind(url(pausedPort));
    paused.setReceivePaused(true);
    paused.onConnect = [&](void* c) { pausedConnections.push_back(c); };
    paused.onDisconnect = [&](void* c) { pausedGone.push_back(c); };

    enum Behaviour { stays, leaves, silent };  // silent: reads nothing, so answers no ping
    struct Case {
        const char* name;
        bool held;  // by `paused`, else by its backlog at `server`
        uint32_t messages;
        Behaviour peer;
        RawWsClient raw{};
        void* connection = nullptr;
        Clock::time_point closed{}, noticed{};
    } cases[] = {
        {"backlog, stays", false, uint32_t(WsPeer::maxBacklogMessages), stays},
        {"backlog, leaves", false, uint32_t(WsPeer::maxBacklogMessages), leaves},
        {"paused, stays", true, 3, stays},
        {"paused, leaves", true, 3, leaves},
        {"read, silent", false, 0, silent},
    };
    auto serviceAll = [&] {
        server->service();
        paused.service();
    };
    for (Case& c : cases) {
        std::vector<void*>& accepted = c.held ? pausedConnections : connections;
        const size_t before = accepted.size();
        c.raw.connect(c.held ? pausedPort : port);
        ASSERT_TRUE(pumpUntil({}, [&] { return c.raw.upgraded() && accepted.size() > before; },
                              [&] {
                                  c.raw.poll();
                                  serviceAll();
                              }))
            << c.name;
        c.connection = accepted.back();
        for (uint32_t i = 0; i < c.messages; ++i) c.raw.sendFrame(2, true, numbered(i, 100));
    }

    // Past the ping and its answer, the leaving peers go; the others stay until the
    // liveness limit (22 s) is well over.
    const auto start = Clock::now();
    // A connection whose backlog is full has its departure delivered behind its messages:
    // `server` shows its close in its log.
    auto goneAt = [&](const Case& c) {
        if (!c.held && c.peer == leaves) return log.has(err, "ws client session closed");
        const std::vector<void*>& gone = c.held ? pausedGone : disconnected;
        return std::find(gone.begin(), gone.end(), c.connection) != gone.end();
    };
    pumpFor({}, 26s, [&] {
        for (Case& c : cases) {
            if (c.peer == leaves && c.closed == Clock::time_point() && Clock::now() - start > 4s) {
                c.raw.close();
                c.closed = Clock::now();
            }
            // A peer that has read all that came closes with a FIN: nothing shows it to a
            // socket that is not read.
            if (c.peer == silent)
                c.raw.flush();
            else
                c.raw.poll();
            if (c.noticed == Clock::time_point() && goneAt(c)) c.noticed = Clock::now();
        }
        serviceAll();
    });

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto since = [&](Clock::time_point from) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(c.noticed - from);
        };
        switch (c.peer) {
            case stays:
                EXPECT_EQ(c.noticed, Clock::time_point()) << "hung up after " << since(start).count() << " ms";
                EXPECT_FALSE(c.raw.closed());
                break;
            case leaves:
                ASSERT_NE(c.noticed, Clock::time_point()) << log.dump();
                // Well before the liveness limit would have closed it.
                EXPECT_LT(since(c.closed), 10s) << since(c.closed).count() << " ms";
                RecordProperty(std::string(c.held ? "paused" : "backlog") + "_departure_noticed_ms",
                               std::to_string(since(c.closed).count()));
                break;
            case silent:
                ASSERT_NE(c.noticed, Clock::time_point());
                EXPECT_GT(since(start), 15s);
                break;
        }
    }

    // Read again, the connections that stayed deliver what they sent, in order, and the one
    // that went its backlog, then its departure.
    Sequence backlog, held, went;
    server->onRecv = [&](void* c, const uint8_t* d, size_t n) {
        if (c == cases[0].connection) backlog.take(d, n, 100);
        if (c == cases[1].connection) went.take(d, n, 100);
    };
    paused.onRecv = [&](void* c, const uint8_t* d, size_t n) {
        if (c == cases[2].connection) held.take(d, n, 100);
    };
    uint32_t wentBeforeDeparture = 0;
    server->onDisconnect = [&](void* c) {
        if (c == cases[1].connection) wentBeforeDeparture = went.next;
        disconnected.push_back(c);
    };
    paused.setReceivePaused(false);
    ASSERT_TRUE(pumpUntil({server.get(), &paused},
                          [&] {
                              return backlog.next == cases[0].messages && held.next == cases[2].messages &&
                                     wentBeforeDeparture > 0;
                          },
                          [&] {
                              cases[0].raw.poll();
                              cases[2].raw.poll();
                          }));
    EXPECT_TRUE(backlog.inOrder);
    EXPECT_TRUE(held.inOrder);
    EXPECT_TRUE(went.inOrder);
    EXPECT_EQ(wentBeforeDeparture, cases[1].messages);
}

// A peer that takes none of what waits for it is closed once stallLimit has passed, even
// while its liveness is confirmed by other means: here it is held (its backlog is full, so
// its pongs could not be read) and its kernel acknowledges every window probe.
TEST_F(WsPeerTest, PeerThatTakesNothingIsClosed) {
    RawWsClient raw;
    connectRaw(raw);
    void* connection = connections.back();
    for (size_t i = 0; i < WsPeer::maxBacklogMessages; ++i) raw.sendFrame(2, true, pattern(100));
    // More than the two sockets hold between them; it reads none of it.
    const std::vector<uint8_t> block = pattern(256 * 1024);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(server->sendTo(connection, block.data(), block.size()), block.size());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil({}, [&] { return log.has(err, "ws client session closed"); },
                          [&] {
                              raw.flush();
                              server->service();
                          },
                          60s))
        << log.dump();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, WsPeer::stallLimit);
    EXPECT_LT(elapsed, WsPeer::stallLimit + 15s);
    EXPECT_TRUE(log.has(err, "peer took none of the bytes waiting for it in 20 s, closing connection")) << log.dump();
    // Its departure comes behind what it sent.
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return !disconnected.empty(); }));
    EXPECT_EQ(atServer.size(), WsPeer::maxBacklogMessages);
    EXPECT_EQ(disconnected, std::vector<void*>{connection});
}

// What waits in the client connection's send queue, in payload bytes.
TEST_F(WsPeerTest, SendQueueBytes) {
    WsPeer unconnected;
    EXPECT_EQ(unconnected.sendQueueBytes(), 0u);
    auto client = connectClient();
    EXPECT_EQ(client->sendQueueBytes(), 0u);
    const std::vector<uint8_t> m = pattern(100000);
    for (int i = 0; i < 3; ++i) client->send(m.data(), m.size());
    EXPECT_EQ(client->sendQueueBytes(), 300000u);
    ASSERT_TRUE(pumpUntil({server.get(), client.get()}, [&] { return atServer.size() == 3; }));
    EXPECT_EQ(client->sendQueueBytes(), 0u);

    // The queue goes with the connection.
    client->send(m.data(), m.size());
    server.reset();
    ASSERT_TRUE(pumpUntil({client.get()}, [&] { return client->getState() == tr::closed_by_server; }));
    EXPECT_EQ(client->sendQueueBytes(), 0u);
}

TEST_F(WsPeerTest, DestroyingTheServerDisconnectsEveryConnection) {
    auto c1 = connectClient();
    auto c2 = connectClient();
    ASSERT_EQ(connections.size(), 2u);
    server.reset();
    EXPECT_EQ(disconnected.size(), 2u);
    ASSERT_TRUE(pumpUntil({c1.get(), c2.get()}, [&] {
        return c1->getState() == tr::closed_by_server && c2->getState() == tr::closed_by_server;
    }));
    EXPECT_TRUE(log.has(warn, "connection closed by server"));
    // Nothing can be sent any more.
    EXPECT_EQ(c1->send(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
}

// A WebSocket server written by hand on a blocking socket: it accepts one client,
// answers its upgrade and then writes whatever frames the test gives it.
class RawWsServer {
public:
    RawWsServer() : port(vyr::test::freePort()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 1) != 0)
            throw std::runtime_error("raw server cannot listen");
    }
    ~RawWsServer() {
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    // Non-blocking steps, to run inside a pump loop: accept, then answer the upgrade.
    bool step() {
        if (conn_ < 0) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd_, &set);
            timeval tv{0, 0};
            if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) > 0) conn_ = ::accept(fd_, nullptr, nullptr);
            return false;
        }
        if (upgraded) return true;
        char buf[4096];
        ssize_t n = ::recv(conn_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) request.append(buf, static_cast<size_t>(n));
        if (request.find("\r\n\r\n") == std::string::npos) return false;
        write(vyr::test::upgradeAnswer(request));
        upgraded = true;
        return true;
    }
    // One unmasked frame; `length` may claim more than `payload` holds.
    void frame(int opcode, bool fin, uint64_t length, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> bytes;
        vyr::test::appendFrameHeader(bytes, static_cast<uint8_t>((fin ? 0x80 : 0) | opcode), length, false);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        write(std::string(bytes.begin(), bytes.end()));
    }
    void write(const std::string& bytes) { (void)::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    const int port;
    bool upgraded = false;
    std::string request;

private:
    int fd_ = -1;
    int conn_ = -1;
};

// A client gets the same reassembly and the same limit from a hostile server.
TEST_F(WsPeerTest, ClientSideReassemblyAndLimit) {
    struct Case {
        const char* name;
        std::function<void(RawWsServer&)> send;
        bool delivered;
    };
    const std::vector<uint8_t> whole = pattern(20000, 6);
    const std::vector<Case> cases = {
        {"two frames",
         [&whole](RawWsServer& s) {
             s.frame(2, false, 10000, std::vector<uint8_t>(whole.begin(), whole.begin() + 10000));
             s.frame(0, true, 10000, std::vector<uint8_t>(whole.begin() + 10000, whole.end()));
         },
         true},
        {"a frame announcing 1 GB", [](RawWsServer& s) { s.frame(2, true, 1ull << 30, pattern(60000)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawWsServer raw;
        WsPeer client;
        std::vector<std::vector<uint8_t>> got;
        client.onRecv = [&](void*, const uint8_t* d, size_t n) { got.emplace_back(d, d + n); };
        client.connect(url(raw.port));
        ASSERT_TRUE(pumpUntil({&client}, [&] { return raw.step() && client.getState() == tr::connected; }))
            << raw.request << log.dump();
        c.send(raw);
        if (c.delivered) {
            ASSERT_TRUE(pumpUntil({&client}, [&] { return !got.empty(); }));
            EXPECT_TRUE(got[0] == whole);
        } else {
            ASSERT_TRUE(pumpUntil({&client}, [&] { return client.getState() != tr::connected; }));
            EXPECT_EQ(client.getState(), tr::closed_by_server);
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(log.has(err, "exceeds 16777216 bytes, closing connection"));
        }
    }
}

// What the client has not handed to its socket is counted as waiting, also what
// libwebsockets kept of a fragment that the socket did not take whole, and counted once:
// with a peer that reads nothing, the queue's count and what the socket holds or its peer
// acknowledged (the upgrade request and frame headers too) cover every byte sent, and
// exceed them by one fragment at most.
TEST_F(WsPeerTest, SendQueueBytesCountWhatTheSocketDidNotTake) {
    for (const size_t size : {size_t(200000), size_t(1000000)}) {
        SCOPED_TRACE(testing::Message() << "messages of " << size << " bytes");
        RawWsServer raw;
        WsPeer client;
        client.connect(url(raw.port));
        ASSERT_TRUE(pumpUntil({&client}, [&] { return raw.step() && client.getState() == tr::connected; }))
            << log.dump();
        const std::vector<uint8_t> m = pattern(size);
        uint64_t sent = 0;
        for (int i = 0; sent < 16u * 1024u * 1024u; ++i) sent += client.send(m.data(), m.size());
        uint64_t least = UINT64_MAX, most = 0;
        pumpFor({&client}, 1000ms, [&] {
            // As the gateway writes to its WAN router: without waiting for the socket to
            // take more, so that libwebsockets keeps what it does not take.
            client.writeQueued(WsPeer::maxServiceRounds);
            const tr::TcpState tcp = client.tcpState();
            const uint64_t counted = client.sendQueueBytes() + tcp.unacked + tcp.acked;
            least = std::min(least, counted);
            most = std::max(most, counted);
        });
        EXPECT_GE(least, sent);
        EXPECT_LE(most, sent + WsPeer::maxFrameSize + 64u * 1024u);
        EXPECT_LT(client.sendQueueBytes(), sent);  // the socket took some
    }
}

TEST_F(WsPeerTest, SendingWithoutAConnection) {
    WsPeer fresh;
    EXPECT_EQ(fresh.send(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
    EXPECT_FALSE(fresh.service());
    EXPECT_FALSE(fresh.dispatchReceived());
    int unknown = 0;
    EXPECT_EQ(server->sendTo(&unknown, reinterpret_cast<const uint8_t*>("x"), 1), 0u);
    EXPECT_EQ(log.count(err, "priv send : peer not found"), 1);
    EXPECT_EQ(server->sendTo(nullptr, reinterpret_cast<const uint8_t*>("x"), 1), 0u);
    EXPECT_EQ(log.count(err, "priv send : peer not found"), 1);
}

TEST_F(WsPeerTest, ConnectionStates) {
    // Nothing listens on the port.
    WsPeer refused;
    refused.connect(url(vyr::test::freePort()));
    ASSERT_TRUE(pumpUntil({&refused}, [&] { return refused.getState() != tr::connecting; }));
    EXPECT_EQ(refused.getState(), tr::connection_error);
    EXPECT_TRUE(log.has(err, "ws connection error"));
    EXPECT_EQ(refused.send(reinterpret_cast<const uint8_t*>("x"), 1), 0u);

    // No scheme, no address.
    WsPeer empty;
    empty.connect("");
    pumpUntil({&empty}, [&] { return empty.getState() != tr::connecting; });
    EXPECT_EQ(empty.getState(), tr::connection_error);

    // Connected, then the server goes away.
    auto client = connectClient();
    EXPECT_EQ(client->getState(), tr::connected);
    EXPECT_TRUE(log.has(spdlog::level::info, "ws client connection established"));
    EXPECT_EQ(server->getState(), tr::idle);
    server.reset();
    ASSERT_TRUE(pumpUntil({client.get()}, [&] { return client->getState() != tr::connected; }));
    EXPECT_EQ(client->getState(), tr::closed_by_server);
    pumpFor({client.get()}, 50ms);
    EXPECT_EQ(client->getState(), tr::closed_by_server);
}

// Whatever a server does with an attempt, the attempt ends in connection_error within a
// few seconds, and nothing can be sent on it.
TEST_F(WsPeerTest, ClientAttemptsAlwaysEnd) {
    using vyr::test::BadListener;
    struct Case {
        const char* name;
        BadListener::Mode mode;
        int attempts;       // a close at once ends in one of several ways: try it often
        const char* error;  // the error line that the end gives
    } cases[] = {
        {"never answers the upgrade", BadListener::keep_silent, 1,
         "ws connection error : connection closed before it was established"},
        {"never completes the TCP connection", BadListener::never_accept, 1, "ws connection error"},
        {"accepts and closes", BadListener::close_at_once, 10, "ws connection error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BadListener listener(c.mode);
        const int errorsBefore = log.told(err, c.error);
        for (int i = 0; i < c.attempts; ++i) {
            WsPeer client;
            client.connect(url(listener.port));
            ASSERT_TRUE(pumpUntil({&client}, [&] { return client.getState() != tr::connecting; },
                                  [&] { listener.step(); }, 30s))
                << "attempt " << i << " never ended\n" << log.dump();
            EXPECT_EQ(client.getState(), tr::connection_error);
            EXPECT_EQ(client.send(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
        }
        // Attempt lines past a few a second are counted, and told once their second is over.
        pumpFor({server.get()}, 1300ms);
        EXPECT_EQ(log.told(err, c.error), errorsBefore + c.attempts) << log.dump();
        if (c.mode != BadListener::never_accept) {
            EXPECT_EQ(listener.accepted(), c.attempts);
        }
    }
}

// Every descriptor of this process taken while it lives (a lowered soft limit, filled).
struct DescriptorsUsedUp {
    rlimit saved{};
    std::vector<int> taken;
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(vyr::test::descriptorCount(::getpid()) + 16);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    }
    ~DescriptorsUsedUp() {
        for (int fd : taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
};

// A connect whose set-up cannot be made ends in connection_error, as any failed attempt
// does, so that its owner tries again with a new transport.
TEST_F(WsPeerTest, FailedSetUpEndsInConnectionError) {
    WsPeer failed;
    // The sanitizer checks the formatting of a counted line the first time, and needs a
    // descriptor for that.
    tr::connectionAttemptLines().log(log.logger(), trace, "{} before the descriptors are used up", "formatted");
    {
        // (No assertion in here: the sanitizers' checks need descriptors too.)
        DescriptorsUsedUp full;
        failed.connect(url(port));
        failed.service();
    }
    EXPECT_EQ(failed.getState(), tr::connection_error);
    EXPECT_TRUE(log.has(err, "ws connection error : error during ws context creation")) << log.dump();
    EXPECT_EQ(failed.send(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
    // One attempt per transport: the owner tries again with a new one.
    try {
        failed.connect(url(port));
        ADD_FAILURE() << "connected twice";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "already bound or connected");
    }
    auto client = connectClient();
    EXPECT_EQ(client->getState(), tr::connected);
}

// libwebsockets' own lines (here those of the server's set-up) reach the transport's
// logger at debug level.
TEST_F(WsPeerTest, LibraryLinesGoToTheLogger) {
    EXPECT_TRUE(log.has(debug, "libwebsockets: ")) << log.dump();
}

TEST_F(WsPeerTest, SecondBindOrConnectThrows) {
    struct Case {
        const char* name;
        std::function<void(WsPeer&)> first;
        std::function<void(WsPeer&)> second;
    };
    int p = port;
    auto bindIt = [](WsPeer& w) { w.bind(url(vyr::test::freePort())); };
    auto connectIt = [p](WsPeer& w) { w.connect(url(p)); };
    const std::vector<Case> cases = {
        {"bind, bind", bindIt, bindIt},
        {"bind, connect", bindIt, connectIt},
        {"connect, bind", connectIt, bindIt},
        {"connect, connect", connectIt, connectIt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsPeer w;
        c.first(w);
        int state = w.getState();
        try {
            c.second(w);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "already bound or connected");
        }
        EXPECT_EQ(w.getState(), state);
    }
}

TEST_F(WsPeerTest, BindRefusesOtherSchemesAndTakenPorts) {
    for (const std::string& u : {std::string("wss://127.0.0.1:") + std::to_string(vyr::test::freePort()) + "/ws",
                                 std::string("http://127.0.0.1:1234/ws"), std::string("ws2://x:1")}) {
        WsPeer w;
        try {
            w.bind(u);
            ADD_FAILURE() << u;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "only 'ws' protocol is supported") << u;
        }
    }
    EXPECT_EQ(log.count(err, "only 'ws' protocol is supported"), 3);

    WsPeer second;
    try {
        second.bind(url(port));
        ADD_FAILURE() << "bound a taken port";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "error during ws context creation");
    }
}

// The request path is "/" followed by the URL's path: a URL without a path asks for "//".
TEST_F(WsPeerTest, RequestPath) {
    struct Case {
        std::string path;
        std::string requestLine;
    };
    const std::vector<Case> cases = {{"/ws", "GET /ws HTTP/1.1"}, {"", "GET // HTTP/1.1"}, {"/a/b?x=1", "GET /a/b?x=1 HTTP/1.1"}};
    for (const auto& c : cases) {
        RawWsServer raw;
        WsPeer client;
        client.connect(url(raw.port, c.path));
        ASSERT_TRUE(pumpUntil({&client}, [&] { return raw.step() && client.getState() == tr::connected; }));
        EXPECT_EQ(raw.request.substr(0, raw.request.find("\r\n")), c.requestLine);
        EXPECT_NE(raw.request.find("Sec-WebSocket-Protocol: wamp.2.msgpack"), std::string::npos) << raw.request;
    }
}

// Service passes never wait, whether or not a connection is open.
TEST_F(WsPeerTest, ServiceReturnsAtOnce) {
    auto client = connectClient();
    WsPeer unconnected;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        server->service();
        client->service();
        unconnected.service();
        server->dispatchReceived();
    }
    // A pass that waited for the next timer would take seconds each.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A peer that keeps sending is alive even when its pongs do not come (they may wait behind
// messages not read yet): neither a server nor a client hangs it up, which they do after
// 22 s without a sign of life. Once it is quiet, it is pinged again.
TEST_F(WsPeerTest, PeerThatSendsIsNotHungUpForWantOfPongs) {
    RawWsClient raw;
    raw.answerPings = false;
    connectRaw(raw);
    RawWsServer rawServer;
    WsPeer client;
    client.onRecv = [this](void* c, const uint8_t* d, size_t n) {
        atClient.push_back({c, std::vector<uint8_t>(d, d + n)});
    };
    client.connect(url(rawServer.port));
    ASSERT_TRUE(pumpUntil({&client}, [&] { return rawServer.step() && client.getState() == tr::connected; }));

    const std::vector<uint8_t> m = pattern(10);
    auto next = std::chrono::steady_clock::now();
    size_t sent = 0;
    pumpFor({server.get(), &client}, 25s, [&] {
        raw.poll();
        if (std::chrono::steady_clock::now() < next) return;
        next += 100ms;
        raw.sendFrame(2, true, m);
        rawServer.frame(2, true, m.size(), m);
        ++sent;
    });
    EXPECT_TRUE(pumpUntil({server.get(), &client}, [&] { return atServer.size() == sent && atClient.size() == sent; },
                          [&] { raw.poll(); }))
        << atServer.size() << " and " << atClient.size() << " of " << sent;
    EXPECT_FALSE(raw.closed());
    EXPECT_TRUE(disconnected.empty());
    EXPECT_EQ(client.getState(), tr::connected);

    EXPECT_TRUE(pumpUntil({server.get(), &client}, [&] { return raw.count(9) > 0; }, [&] { raw.poll(); }, 15s));
}

// Idle connections are pinged every 2 seconds, by the server and by the client.
TEST_F(WsPeerTest, IdleConnectionsArePinged) {
    LogCapture clientLog("client_log");
    RawWsClient raw;
    connectRaw(raw);
    auto client = std::make_unique<WsPeer>();
    client->logger = clientLog.logger();
    client->connect(url(port));
    // This libwebsockets reports only pongs with a payload to a server.
    raw.sendFrame(10, true, {1, 2, 3});
    std::vector<std::chrono::steady_clock::time_point> pings;
    ASSERT_TRUE(pumpUntil({server.get(), client.get()},
                          [&] { return pings.size() >= 2 && clientLog.has(trace, "received ws pong"); },
                          [&] {
                              raw.poll();
                              if (static_cast<size_t>(raw.count(9)) > pings.size())
                                  pings.push_back(std::chrono::steady_clock::now());
                          },
                          15000ms))
        << "pings seen by the raw client: " << raw.count(9);
    EXPECT_GE(pings[1] - pings[0], 1500ms);  // about 2 s apart
    EXPECT_EQ(client->getState(), tr::connected);
    EXPECT_TRUE(log.has(trace, "received ws pong"));
    EXPECT_FALSE(raw.closed());
}

}  // namespace
