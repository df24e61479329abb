#pragma once

// A WAMP router written by hand on blocking sockets, for tests and benchmarks that decide
// when a router reads, what it sends and how it closes, and that see how the client's end
// of the connection closes (FIN or reset):
//
//   vyr::test::RawWampRouter router(4096);          // a small receive buffer
//   ... start a client against router.port ...
//   ASSERT_TRUE(router.accept(10s));                 // upgrade answered
//   auto hello = router.readMessage(10s);            // [1, realm, {...}]
//   router.sendMessage(vyr::test::welcomeBytes(1));
//   ... stop reading for a while, send GOODBYE, read again ...
//   EXPECT_EQ(router.readToEnd(10s, &messages), 0);  // 0: FIN; else the errno

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wamp/message.h"

namespace vyr {
namespace test {

// A message serialised.
std::vector<uint8_t> messageBytes(const wamp::Message& message);
// WELCOME for `session`, as our router sends it.
std::vector<uint8_t> welcomeBytes(uint64_t session);
// [6, {}, reason]
std::vector<uint8_t> goodbyeBytes(const std::string& reason);

class RawWampRouter;

// What came of a GOODBYE that a router sent after it had not read for a while.
struct GoodbyeAfterStall {
    uint64_t bytesBehind = 0;   // of the messages that waited for the router to read again
    bool answered = false;      // GOODBYE "wamp.close.goodbye_and_out" came
    std::chrono::milliseconds answerAfter{0};  // from the router's GOODBYE
    int end = -1;               // how the client ended the connection (RawWampRouter::readToEnd)
};

// With a joined client: stops reading for `stall`, sends GOODBYE
// "wamp.close.system_shutdown", then reads until the client ends the connection or
// `timeout` has passed. Until the answer has come it reads slowly (a few KB a millisecond)
// and pings every 20 ms, as a router behind a slower link that keeps its connections alive.
GoodbyeAfterStall goodbyeAfterStall(RawWampRouter& router, std::chrono::milliseconds stall,
                                    std::chrono::milliseconds timeout);

// What a client did after a GOODBYE that came with another message in one read.
struct GoodbyeWithAnother {
    int end = -1;                           // how it ended the connection (RawWampRouter::readToEnd)
    std::chrono::milliseconds endAfter{0};  // from the router's GOODBYE
    int answers = 0;                        // GOODBYEs "wamp.close.goodbye_and_out"
    std::vector<int> typesAfterAnswer;      // of the messages that came after its first answer
};

// Sends GOODBYE "wamp.close.system_shutdown" and `another` in one write, then reads until
// the client ends the connection or `timeout` has passed.
GoodbyeWithAnother goodbyeWith(RawWampRouter& router, const wamp::Message& another, std::chrono::milliseconds timeout);

class RawWampRouter {
public:
    // Listens on 127.0.0.1 on a free port. `receiveBuffer` (bytes, when not 0) is the receive
    // buffer of the connections it accepts, so that a client's writes back up soon once the
    // router stops reading.
    explicit RawWampRouter(int receiveBuffer = 0);
    ~RawWampRouter();
    RawWampRouter(const RawWampRouter&) = delete;
    RawWampRouter& operator=(const RawWampRouter&) = delete;

    // Accepts the next connection and answers its upgrade ("wamp.2.msgpack"); the one
    // before is closed. False when none came in time.
    bool accept(std::chrono::milliseconds timeout);
    // The next whole message of the client (pings are answered, other control frames
    // skipped); none when the connection ended or the time ran out.
    std::optional<std::vector<uint8_t>> readMessage(std::chrono::milliseconds timeout);
    // One unmasked binary frame.
    bool sendMessage(const std::vector<uint8_t>& message);
    // One frame each, all in one write, so that the client reads them together.
    bool sendMessages(const std::vector<std::vector<uint8_t>>& messages);
    // Reads the client's messages until `done` is true of one, answering each SUBSCRIBE with
    // SUBSCRIBED and each REGISTER with REGISTERED, whose subscription or registration id is
    // the request's id; false when the connection ended or the time ran out first.
    bool serveUntil(const std::function<bool(const wamp::Message&)>& done, std::chrono::milliseconds timeout);
    // A WebSocket ping.
    void ping() { sendFrame(0x9, {}); }
    // Whether the connection is there and the client has not ended it.
    bool open() const { return conn_ >= 0 && end_ < 0; }
    // Reads until the client ends the connection, keeping its messages in `messages` when
    // given: 0 when it closed it (recv returned 0), the errno of the failed read otherwise
    // (ECONNRESET for a reset), -1 when it was still open after `timeout`.
    int readToEnd(std::chrono::milliseconds timeout, std::vector<std::vector<uint8_t>>* messages = nullptr);
    // Closes the connection now (FIN).
    void closeConnection();

    const int port;
    // What one read takes at most, and the pause after each read.
    size_t readChunk = 65536;
    std::chrono::milliseconds readPause{0};

private:
    // Reads more bytes into `input_` until `deadline`; 0 at the end of the connection,
    // -errno on a failure, -EAGAIN when the time ran out.
    int fill(std::chrono::steady_clock::time_point deadline);
    // A whole frame at the front of `input_`, taken from it.
    bool takeFrame(int& opcode, bool& fin, std::vector<uint8_t>& payload);
    void sendFrame(int opcode, const std::vector<uint8_t>& payload);
    void sendAll(const std::vector<uint8_t>& bytes);

    int listener_ = -1;
    int conn_ = -1;
    int end_ = -1;  // how the connection ended: 0 closed by the client, else the errno; -1 open
    std::vector<uint8_t> input_;
    std::vector<uint8_t> fragments_;  // of the message being reassembled
};

}  // namespace test
}  // namespace vyr
