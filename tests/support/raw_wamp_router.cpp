/*
 * Plays a router's end of one WebSocket connection at a time, without a background thread: bytes
 * leave the socket just while a caller is inside a read. fill() appends what recv gives to input_,
 * takeFrame() cuts whole frames off its front, and readMessage() joins their payloads in
 * fragments_; the other readers go through that path. fill() records in end_ how the client ended
 * the connection, and closeConnection() resets it. accept() has to come first, since without a
 * connection sends do nothing.
 */
#include "support/raw_wamp_router.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/ports.h"
#include "support/ws_frames.h"
#include "wamp/message.h"

namespace vyr {
namespace test {

using Clock = std::chrono::steady_clock;

namespace {

// Never below 0, because poll() takes a negative timeout as waiting without limit: a deadline
// missed by 5 ms gives 0, a poll that just looks.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::vector<uint8_t> messageBytes(const wamp::Message& message) {
    const wamp::Buffer bytes = message.serialize();
    return std::vector<uint8_t>(bytes.data, bytes.data + bytes.size);
}

std::vector<uint8_t> welcomeBytes(uint64_t session) { return messageBytes(wamp::Message::makeWelcome(wamp::Id(session))); }

std::vector<uint8_t> goodbyeBytes(const std::string& reason) { return messageBytes(wamp::Message::makeGoodbye(reason)); }

RawWampRouter::RawWampRouter(int receiveBuffer) : port(freePort()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("raw router: socket failed");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listening, so that the window that the handshake offers is that small.
    if (receiveBuffer > 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr = loopbackAddress(port);
    // A constructor that throws does not run the destructor, so the listener is closed here first.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
        ::close(listener_);
        throw std::runtime_error("raw router cannot listen on " + std::to_string(port));
    }
}

RawWampRouter::~RawWampRouter() {
    closeConnection();
    ::close(listener_);
}

// Resets the per-connection state along with the socket, so that neither leftover bytes nor half a
// message of one client reach the next.
void RawWampRouter::closeConnection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    end_ = -1;
    input_.clear();
    fragments_.clear();
}

bool RawWampRouter::accept(std::chrono::milliseconds timeout) {
    closeConnection();
    const auto deadline = Clock::now() + timeout;
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (fill(deadline) <= 0) return false;
        request.assign(input_.begin(), input_.end());
    }
    // Takes off the request with its 4-byte terminator: one found at offset 200 removes 204 bytes.
    // What came behind it stays as the start of the first frame.
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(request.find("\r\n\r\n") + 4));
    const std::string answer = upgradeAnswer(request);
    if (answer.empty()) return false;
    return ::send(conn_, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
}

int RawWampRouter::fill(Clock::time_point deadline) {
    if (conn_ < 0) return -EBADF;
    // A recorded end is given again without touching the socket: an end_ of 104 comes back as
    // -104. A timeout is not recorded, so a later call can go on reading.
    if (end_ >= 0) return end_ == 0 ? 0 : -end_;
    pollfd p{conn_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready == 0) return -EAGAIN;
    if (ready < 0) return -errno;
    uint8_t buffer[65536];
    // poll() can report data that recv() then does not find; MSG_DONTWAIT keeps that from blocking
    // past the deadline, and the retry polls again with the same one. A readChunk above the
    // buffer's 65536 is cut to it.
    const ssize_t n = ::recv(conn_, buffer, std::min(sizeof buffer, readChunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return fill(deadline);
    if (n <= 0) {
        end_ = n == 0 ? 0 : errno;
        return -end_;
    }
    input_.insert(input_.end(), buffer, buffer + n);
    if (readPause.count() > 0) std::this_thread::sleep_for(readPause);
    return static_cast<int>(n);
}

// Leaves input_ untouched until the whole frame is there, so false just means to call again after
// more bytes.
bool RawWampRouter::takeFrame(int& opcode, bool& fin, std::vector<uint8_t>& payload) {
    const std::vector<uint8_t>& in = input_;
    if (in.size() < 2) return false;
    size_t at = 2;
    // Lengths up to 125 sit in these 7 bits; 126 announces 2 more bytes and 127 announces 8, high
    // byte first. A second byte of 0xfe followed by 01 00 gives 126, then 256.
    uint64_t length = in[1] & 0x7f;
    if (length == 126 || length == 127) {
        const size_t bytes = length == 126 ? 2 : 8;
        if (in.size() < at + bytes) return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = (length << 8) | in[at + i];
        at += bytes;
    }
    const bool masked = (in[1] & 0x80) != 0;
    uint8_t mask[4] = {0, 0, 0, 0};
    if (masked) {
        if (in.size() < at + 4) return false;
        std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + 4), mask);
        at += 4;
    }
    // The checks above keep `at` within in.size(), so the subtraction cannot wrap, while at +
    // length could with a huge 64-bit length.
    if (in.size() - at < length) return false;
    opcode = in[0] & 0x0f;
    fin = (in[0] & 0x80) != 0;
    payload.assign(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + length));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(at + length));
    return true;
}

// Takes the frames already in input_ before it reads the socket, so messages that arrived together
// come out of successive calls. A timeout in the middle of a message keeps its fragments for the
// next call.
std::optional<std::vector<uint8_t>> RawWampRouter::readMessage(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int opcode = 0;
        bool fin = false;
        std::vector<uint8_t> payload;
        while (takeFrame(opcode, fin, payload)) {
            // Control frames may stand between the fragments of a message, so they are handled
            // before fragments_ is touched.
            if (opcode == 0x9) {
                sendFrame(0xa, payload);
                continue;
            }
            if (opcode >= 0x8) continue;
            fragments_.insert(fragments_.end(), payload.begin(), payload.end());
            if (!fin) continue;
            std::vector<uint8_t> message;
            message.swap(fragments_);
            return message;
        }
        if (fill(deadline) <= 0) return std::nullopt;
    }
}

void RawWampRouter::sendFrame(int opcode, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame;
    appendFrameHeader(frame, static_cast<uint8_t>(0x80 | opcode), payload.size(), false);
    frame.insert(frame.end(), payload.begin(), payload.end());
    sendAll(frame);
}

// Goes on after partial writes; a failed send drops the rest quietly. MSG_NOSIGNAL turns a
// vanished client into an error instead of a SIGPIPE, which would end the test.
void RawWampRouter::sendAll(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (conn_ >= 0 && done < bytes.size()) {
        const ssize_t sent = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += static_cast<size_t>(sent);
    }
}

bool RawWampRouter::sendMessage(const std::vector<uint8_t>& message) {
    if (conn_ < 0) return false;
    sendFrame(0x2, message);
    return true;
}

bool RawWampRouter::sendMessages(const std::vector<std::vector<uint8_t>>& messages) {
    if (conn_ < 0) return false;
    std::vector<uint8_t> frames;
    for (const auto& message : messages) {
        appendFrameHeader(frames, 0x82, message.size(), false);
        frames.insert(frames.end(), message.begin(), message.end());
    }
    sendAll(frames);
    return true;
}

// Answers before asking `done`, so the reply to the message that ends the wait has been sent by
// then. Request 7 gets id 7, hence two subscriptions to one topic get different ids. Bytes that do
// not parse are skipped.
bool RawWampRouter::serveUntil(const std::function<bool(const wamp::Message&)>& done,
                               std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto bytes = readMessage(std::chrono::milliseconds(remainingMs(deadline)));
        if (!bytes) return false;
        wamp::Message message(0);
        try {
            message = wamp::Message::parse(bytes->data(), bytes->size());
        } catch (const std::exception&) {
            continue;
        }
        if (message.type == wamp::SUBSCRIBE)
            sendMessage(messageBytes(wamp::Message::makeSubscribed(message.request, message.request)));
        if (message.type == wamp::REGISTER)
            sendMessage(messageBytes(wamp::Message::makeRegistered(message.request, message.request)));
        if (done(message)) return true;
    }
}

int RawWampRouter::readToEnd(std::chrono::milliseconds timeout, std::vector<std::vector<uint8_t>>* messages) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) return -1;
        auto message = readMessage(left);
        if (message) {
            if (messages) messages->push_back(std::move(*message));
            continue;
        }
        // readMessage() returns nothing both for an end and for a timeout; end_ tells them apart,
        // and a timeout goes round to the -1 above.
        if (end_ >= 0) return end_;
    }
}

GoodbyeAfterStall goodbyeAfterStall(RawWampRouter& router, std::chrono::milliseconds stall,
                                    std::chrono::milliseconds timeout) {
    GoodbyeAfterStall outcome;
    std::this_thread::sleep_for(stall);
    const auto sent = Clock::now();
    router.sendMessage(goodbyeBytes("wamp.close.system_shutdown"));
    const auto deadline = sent + timeout;
    router.readChunk = 16384;
    router.readPause = std::chrono::milliseconds(1);
    auto nextPing = sent;
    while (!outcome.answered && Clock::now() < deadline && router.open()) {
        if (Clock::now() >= nextPing) {
            router.ping();
            nextPing = Clock::now() + std::chrono::milliseconds(20);
        }
        // The short wait brings the loop back for the next ping even when the client is silent.
        auto message = router.readMessage(std::chrono::milliseconds(20));
        if (!message) continue;
        try {
            const wamp::Message m = wamp::Message::parse(message->data(), message->size());
            if (m.type == wamp::GOODBYE && m.reason == "wamp.close.goodbye_and_out") {
                outcome.answered = true;
                outcome.answerAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
                continue;
            }
        } catch (const std::exception&) {
        }
        // Counts payload bytes without frame headers; messages that do not parse count too, the
        // awaited answer does not.
        outcome.bytesBehind += message->size();
    }
    router.readChunk = 65536;
    router.readPause = std::chrono::milliseconds(0);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    outcome.end = router.readToEnd(std::max(left, std::chrono::milliseconds(1)));
    return outcome;
}

GoodbyeWithAnother goodbyeWith(RawWampRouter& router, const wamp::Message& another, std::chrono::milliseconds timeout) {
    GoodbyeWithAnother outcome;
    const auto sent = Clock::now();
    router.sendMessages({goodbyeBytes("wamp.close.system_shutdown"), messageBytes(another)});
    std::vector<std::vector<uint8_t>> messages;
    outcome.end = router.readToEnd(timeout, &messages);
    outcome.endAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    for (const auto& bytes : messages) {
        const wamp::Message m = wamp::Message::parse(bytes.data(), bytes.size());
        // Tested before the count goes up, so the first answer is not listed itself but a second
        // would be: EVENT, answer, PUBLISH gives answers 1 and the one type PUBLISH.
        if (outcome.answers > 0) outcome.typesAfterAnswer.push_back(m.type);
        if (m.type == wamp::GOODBYE && m.reason == "wamp.close.goodbye_and_out") ++outcome.answers;
    }
    return outcome;
}

}  // namespace test
}  // namespace vyr
