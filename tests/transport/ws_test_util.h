#pragma once

// Tools for the transport tests: a log capture, a polling loop, a raw WebSocket client
// over a plain TCP socket that can send any frame it likes, and an environment variable
// set for a while.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "transport/ws_peer.h"

namespace vyr {
namespace test {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
};

// Restores an environment variable on destruction.
class EnvVar {
public:
    // Sets the variable, or unsets it when `value` is null.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    EnvVar(const char* name, const std::string& value) : EnvVar(name, value.c_str()) {}
    ~EnvVar() {
        if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Registers a trace-level logger under `name` that keeps every line; drops it again
// on destruction.
class LogCapture {
public:
    explicit LogCapture(const std::string& name = transport::logger_name());
    ~LogCapture();

    std::vector<LogRecord> records() const;
    // Number of lines of that level whose text contains `text`.
    int count(spdlog::level::level_enum level, const std::string& text) const;
    bool has(spdlog::level::level_enum level, const std::string& text) const { return count(level, text) > 0; }
    // Like count, but a line that tells how many lines like it a LogLimiter left out
    // counts as that many.
    int told(spdlog::level::level_enum level, const std::string& text) const;
    std::string dump() const;
    std::shared_ptr<spdlog::logger> logger() const { return logger_; }

private:
    std::string name_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<std::vector<LogRecord>> records_;
    std::shared_ptr<std::mutex> mutex_;
};

// Services and dispatches the peers (and runs `extra`) until `done` holds or the
// timeout passes. Returns whether `done` held.
bool pumpUntil(const std::vector<transport::NetworkPeer*>& peers, const std::function<bool()>& done,
               const std::function<void()>& extra = {},
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Keeps servicing for a while, to show that something does not happen.
void pumpFor(const std::vector<transport::NetworkPeer*>& peers, std::chrono::milliseconds duration,
             const std::function<void()>& extra = {});

// Received WebSocket frame (server to client: never masked).
struct WsFrame {
    bool fin = false;
    int opcode = 0;
    std::vector<uint8_t> payload;
};

// A WebSocket client written by hand, non-blocking: poll() moves bytes both ways.
class RawWsClient {
public:
    RawWsClient() = default;
    ~RawWsClient();
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // Connects to 127.0.0.1:port and queues the upgrade request (or `request` as is).
    void connect(int port, const std::string& path = "/ws", const std::string& request = "");
    // Sends pending bytes and reads what has arrived.
    void poll();
    // Sends pending bytes only: what arrives stays unread.
    void flush();
    void sendRaw(const std::vector<uint8_t>& bytes);
    // Queues one masked frame.
    void sendFrame(int opcode, bool fin, const std::vector<uint8_t>& payload);
    // Queues only the header of a masked frame that announces `length` bytes; the
    // payload goes after it with sendMaskedPayload.
    void sendFrameHeader(int opcode, bool fin, uint64_t length);
    void sendMaskedPayload(const std::vector<uint8_t>& payload);
    // Ends our side of the connection (FIN) once what is queued has been sent; what
    // arrives is still read by poll().
    void finish() { finishing_ = true; }
    void close();

    bool upgraded() const { return upgraded_; }
    bool closed() const { return closed_; }  // the server closed the TCP connection
    size_t pending() const { return out_.size() - sent_; }
    const std::string& response() const { return response_; }
    std::vector<WsFrame> frames;  // every complete frame received
    bool answerPings = true;      // off: pings stay unanswered

    // Binary messages received so far, reassembled, and their number (control frames,
    // such as the server's pings, are not messages).
    std::vector<std::vector<uint8_t>> messages() const;
    size_t messageCount() const { return messageCount_; }
    int count(int opcode) const;

private:
    void parseFrames();

    int fd_ = -1;
    bool upgraded_ = false;
    bool closed_ = false;
    bool closeAnswered_ = false;
    bool shutDown_ = false;
    bool finishing_ = false;
    std::string response_;
    std::vector<uint8_t> out_;
    size_t sent_ = 0;  // of out_, from its start
    std::vector<uint8_t> in_;
    size_t messageCount_ = 0;
    const uint8_t mask_[4] = {0x37, 0xfa, 0x21, 0x3d};
};

// `n` bytes of a pattern that shows a shift or a lost piece.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0);

}  // namespace test
}  // namespace vyr
