/*
 * Gives transport tests three tools: capturing what a named spdlog logger writes, driving peers
 * until a condition holds, and talking WebSocket over a raw loopback socket. The raw client queues
 * outgoing bytes in out_, and flush() writes them when the socket accepts them. poll() flushes,
 * drains the socket into in_, cuts off the HTTP response, then hands the rest to parseFrames().
 * Nothing here runs in the background, so a test must keep calling poll() for requests, pongs and
 * close replies to leave, for example through the extra callback of pumpUntil().
 */
#include "ws_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace vyr {
namespace test {

namespace {

// Appends each log message to a vector it shares with LogCapture. The shared mutex is needed
// besides the base sink's own lock, because LogCapture reads the vector without going through the
// sink.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    CaptureSink(std::shared_ptr<std::vector<LogRecord>> records, std::shared_ptr<std::mutex> mutex)
        : records_(std::move(records)), mutex_(std::move(mutex)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(*mutex_);
        // The payload is a view that is valid only during this call, so its text is copied.
        records_->push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::shared_ptr<std::vector<LogRecord>> records_;
    std::shared_ptr<std::mutex> mutex_;
};

}  // namespace

// Registers a logger under the given name, so code that looks the name up in the spdlog registry
// writes into records_. Records and mutex are shared pointers because another holder of the logger
// may outlive this object and still log.
LogCapture::LogCapture(const std::string& name)
    : name_(name), records_(std::make_shared<std::vector<LogRecord>>()), mutex_(std::make_shared<std::mutex>()) {
    // register_logger() throws if the name is already taken, so a logger left under it has to go
    // first.
    spdlog::drop(name_);
    logger_ = std::make_shared<spdlog::logger>(name_, std::make_shared<CaptureSink>(records_, mutex_));
    logger_->set_level(spdlog::level::trace);
    spdlog::register_logger(logger_);
}

LogCapture::~LogCapture() { spdlog::drop(name_); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    return *records_;
}

int LogCapture::count(spdlog::level::level_enum level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(*mutex_);
    int n = 0;
    for (const auto& r : *records_) {
        if (r.level == level && r.text.find(text) != std::string::npos) ++n;
    }
    return n;
}

// Counts lines including those a summary stands for: a record starting with '5 more lines like "'
// adds 5, another match adds 1. count() would add 1 for both.
int LogCapture::told(spdlog::level::level_enum level, const std::string& text) const {
    static const std::regex leftOut("^([0-9]+) more lines like \"");
    int n = 0;
    for (const auto& r : records()) {
        if (r.level != level || r.text.find(text) == std::string::npos) continue;
        std::smatch m;
        n += std::regex_search(r.text, m, leftOut) ? std::stoi(m[1]) : 1;
    }
    return n;
}

std::string LogCapture::dump() const {
    std::string all;
    for (const auto& r : records()) {
        all += std::string(spdlog::level::to_string_view(r.level).data()) + ": " + r.text + "\n";
    }
    return all;
}

// Services and dispatches each peer in turn, then runs extra, then tests done. At least one round
// runs even with a zero timeout, and done is tested before the deadline, so success in the last
// round still returns true.
bool pumpUntil(const std::vector<transport::NetworkPeer*>& peers, const std::function<bool()>& done,
               const std::function<void()>& extra, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        for (auto* p : peers) {
            p->service();
            p->dispatchReceived();
        }
        if (extra) extra();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void pumpFor(const std::vector<transport::NetworkPeer*>& peers, std::chrono::milliseconds duration,
             const std::function<void()>& extra) {
    // A condition that never holds makes the pump run for the full duration; the false it returns
    // is expected and dropped.
    pumpUntil(peers, [] { return false; }, extra, duration);
}

RawWsClient::~RawWsClient() { close(); }

void RawWsClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Connects in blocking mode and switches to non-blocking afterwards, so the connection is
// established on return. The upgrade request is merely queued and leaves with the next flush() or
// poll(). On a failed connect the descriptor stays in fd_ until close() or the destructor releases
// it.
void RawWsClient::connect(int port, const std::string& path, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::string req = request;
    // A request given by the caller is sent as it stands, and path is then ignored.
    if (req.empty()) {
        req = "GET " + path + " HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: wamp.2.msgpack\r\n\r\n";
    }
    sendRaw(std::vector<uint8_t>(req.begin(), req.end()));
}

void RawWsClient::sendRaw(const std::vector<uint8_t>& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

// Queues a header without its payload, so a test can send the payload later or in pieces. Length 5
// fits the second byte; 300 gives 0xFE, 0x01, 0x2C; from 65536 on, eight big-endian bytes follow.
// The 0x80 in the second byte marks the frame as masked, which the protocol requires of clients.
void RawWsClient::sendFrameHeader(int opcode, bool fin, uint64_t length) {
    std::vector<uint8_t> h;
    h.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0f)));
    if (length < 126) {
        h.push_back(static_cast<uint8_t>(0x80 | length));
    } else if (length < 65536) {
        h.push_back(0x80 | 126);
        h.push_back(static_cast<uint8_t>(length >> 8));
        h.push_back(static_cast<uint8_t>(length));
    } else {
        h.push_back(0x80 | 127);
        for (int i = 7; i >= 0; --i) h.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    h.insert(h.end(), mask_, mask_ + 4);
    sendRaw(h);
}

void RawWsClient::sendMaskedPayload(const std::vector<uint8_t>& payload) {
    // Each call starts the mask anew: callers send one frame's payload in one call,
    // or in pieces whose lengths are multiples of 4.
    std::vector<uint8_t> masked(payload);
    // After a 5-byte piece the receiver would expect mask_[1] next, while a new call starts at
    // mask_[0]; hence the multiple of 4.
    for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask_[i % 4];
    sendRaw(masked);
}

void RawWsClient::sendFrame(int opcode, bool fin, const std::vector<uint8_t>& payload) {
    sendFrameHeader(opcode, fin, payload.size());
    sendMaskedPayload(payload);
}

// Writes as much as the socket takes; sent_ remembers the position, so a partial send resumes
// there on the next call. MSG_NOSIGNAL turns a write to a closed connection into an error instead
// of a SIGPIPE that would end the test process.
void RawWsClient::flush() {
    if (fd_ < 0) return;
    while (sent_ < out_.size()) {
        ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += static_cast<size_t>(n);
    }
    if (sent_ == out_.size()) {
        out_.clear();
        sent_ = 0;
    }
    // Waiting for an empty queue lets the close reply go out first. Just the sending side is shut,
    // so poll() can still read what the server sends.
    if (out_.empty() && (closeAnswered_ || finishing_) && !shutDown_) {
        ::shutdown(fd_, SHUT_WR);  // done after the closing handshake, or when asked to
        shutDown_ = true;
    }
}

void RawWsClient::poll() {
    if (fd_ < 0) return;
    flush();
    uint8_t buf[65536];
    while (true) {
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n > 0) {
            in_.insert(in_.end(), buf, buf + n);
            continue;
        }
        // Zero means the server ended its side; an empty non-blocking socket is no error. Bytes
        // read before the end are still parsed below, and fd_ stays open until close().
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
        break;
    }
    if (!upgraded_) {
        std::string text(in_.begin(), in_.end());
        size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) return;
        response_ = text.substr(0, end + 4);
        // Frames may arrive in the same read as the response, so just the header block is removed
        // and the rest stays for parseFrames().
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(end + 4));
        upgraded_ = response_.find(" 101 ") != std::string::npos;
    }
    parseFrames();
}

// Takes complete frames off the front of in_ and leaves an incomplete one untouched for the next
// poll(). Length bytes 0x01, 0x2C after a 126 mean 300, so 304 bytes must be present. Server
// frames are expected unmasked: no mask key is skipped.
void RawWsClient::parseFrames() {
    while (in_.size() >= 2) {
        size_t pos = 2;
        uint64_t len = in_[1] & 0x7f;
        if (len == 126) {
            if (in_.size() < 4) return;
            len = (uint64_t(in_[2]) << 8) | in_[3];
            pos = 4;
        } else if (len == 127) {
            if (in_.size() < 10) return;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | in_[2 + i];
            pos = 10;
        }
        if (in_.size() < pos + len) return;
        WsFrame f;
        f.fin = (in_[0] & 0x80) != 0;
        f.opcode = in_[0] & 0x0f;
        f.payload.assign(in_.begin() + static_cast<long>(pos), in_.begin() + static_cast<long>(pos + len));
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos + len));
        // Opcodes from 8 up are control frames. A message in three fragments counts once, at its
        // final one.
        if (f.opcode < 8 && f.fin) ++messageCount_;
        if (f.opcode == 9 && answerPings) sendFrame(10, true, f.payload);  // answer pings
        if (f.opcode == 8 && !closeAnswered_) {             // and the closing handshake
            closeAnswered_ = true;
            // Echoes at most the first two payload bytes, the status code, and an empty payload
            // gets an empty reply. closeAnswered_ keeps this to one reply and lets flush() shut
            // the sending side.
            sendFrame(8, true, std::vector<uint8_t>(f.payload.begin(), f.payload.begin() + std::min<size_t>(2, f.payload.size())));
        }
        frames.push_back(std::move(f));
    }
}

// Joins fragments up to the one with fin set, skipping control frames in between: "ab" without
// fin, a ping, then "c" with fin yield "abc". An unfinished message at the end is left out.
std::vector<std::vector<uint8_t>> RawWsClient::messages() const {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> cur;
    for (const auto& f : frames) {
        if (f.opcode != 2 && f.opcode != 1 && f.opcode != 0) continue;
        cur.insert(cur.end(), f.payload.begin(), f.payload.end());
        if (f.fin) {
            out.push_back(cur);
            cur.clear();
        }
    }
    return out;
}

// Counts frames, not messages: continuation fragments are found under opcode 0.
int RawWsClient::count(int opcode) const {
    int n = 0;
    for (const auto& f : frames) n += f.opcode == opcode;
    return n;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The i >> 8 term shifts each 256-byte block by one, so swapped or repeated neighbouring
    // blocks show up. With seed 0, v[0] is 0, v[1] is 7 and v[256] is 1.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + (i >> 8) + seed) & 0xff);
    return v;
}

}  // namespace test
}  // namespace vyr
