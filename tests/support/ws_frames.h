#pragma once

// A WebSocket client by hand, for tests and benchmarks that write on a socket of their own:
// client frames and blocking writes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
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

// Appends `size` bytes as one binary client frame, masked with the key 0, which leaves the
// payload as it is.
inline void appendClientFrame(std::vector<uint8_t>& out, const uint8_t* data, size_t size) {
    const uint64_t n = size;
    out.push_back(0x82);
    if (n < 126) {
        out.push_back(static_cast<uint8_t>(0x80 | n));
    } else if (n < 65536) {
        out.insert(out.end(), {0x80 | 126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out.push_back(0x80 | 127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), data, data + size);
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
