#pragma once

// WebSocket by hand, for tests and benchmarks that write on a socket of their own: frames,
// the server's answer to an upgrade, and blocking writes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyr {
namespace test {

// The upgrade request of a "wamp.2.msgpack" client for the path /ws.
inline const char* wampUpgradeRequest() {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: wamp.2.msgpack\r\n\r\n";
}

// A blocking TCP connection to address:port (IPv4) whose writes time out every 100 ms (so
// that a blocked writer can see that it should stop); -1 when it cannot be made.
inline int connectTcp(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Set once connected: it would also limit the connect, which takes a round trip.
    timeval timeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
}

// The same to 127.0.0.1:port.
inline int connectLoopback(int port) { return connectTcp("127.0.0.1", port); }

// Appends a frame header: `first` holds FIN and the opcode, `length` is what it announces.
// A masked (client) header ends with the key 0, which leaves the payload as it is.
inline void appendFrameHeader(std::vector<uint8_t>& out, uint8_t first, uint64_t length, bool masked) {
    const uint8_t mask = masked ? 0x80 : 0;
    out.push_back(first);
    if (length < 126) {
        out.push_back(static_cast<uint8_t>(mask | length));
    } else if (length < 65536) {
        out.insert(out.end(), {static_cast<uint8_t>(mask | 126), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length)});
    } else {
        out.push_back(static_cast<uint8_t>(mask | 127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    if (masked) out.insert(out.end(), 4, 0);
}

// Appends `size` bytes as one binary client frame.
inline void appendClientFrame(std::vector<uint8_t>& out, const uint8_t* data, size_t size) {
    appendFrameHeader(out, 0x82, size, true);
    out.insert(out.end(), data, data + size);
}

// A server's answer to the upgrade `request` of a "wamp.2.msgpack" client; empty when the
// request has no key.
inline std::string upgradeAnswer(const std::string& request) {
    const std::string keyHeader = "Sec-WebSocket-Key: ";
    const size_t k = request.find(keyHeader);
    if (k == std::string::npos) return std::string();
    const size_t from = k + keyHeader.size();
    const std::string text = request.substr(from, request.find("\r\n", from) - from) +
                             "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept)) +
           "\r\nSec-WebSocket-Protocol: wamp.2.msgpack\r\n\r\n";
}

// Writes all of `bytes` on a socket whose writes time out now and then (SO_SNDTIMEO), so
// that `stop` is seen. False once stopped, or when the connection is gone (then `lost`).
inline bool writeAll(int fd, const std::vector<uint8_t>& bytes, const std::atomic<bool>& stop,
                     std::atomic<bool>& lost) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (stop) return false;
        } else {
            lost = true;
            return false;
        }
    }
    return true;
}

}  // namespace test
}  // namespace vyr
