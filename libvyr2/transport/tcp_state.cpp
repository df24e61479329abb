/*
 * Fills a TcpState snapshot from one TCP_INFO query and two queue-size ioctls, leaving the
 * defaults in place for what the kernel does not give.
 */
#include "transport/tcp_state.h"

// The kernel's own tcp_info: the C library's copy lacks the byte counts.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace vyr {
namespace transport {

namespace {
constexpr uint8_t kEstablished = 1;  // TCP_ESTABLISHED
constexpr uint8_t kCloseWait = 8;    // TCP_CLOSE_WAIT
}

// A negative or unusable fd returns with known false, so callers may pass -1 for no connection.
TcpState readTcpState(int fd) {
    TcpState s;
    if (fd < 0) return s;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return s;
    s.known = true;
    s.established = info.tcpi_state == kEstablished;
    s.peerFinished = info.tcpi_state == kCloseWait;
    s.rttMicros = info.tcpi_rtt;
    s.unackedSegments = info.tcpi_unacked;
    s.msSinceLastAck = info.tcpi_last_ack_recv;
    // getsockopt sets size to what the kernel filled in. An older kernel gives a shorter tcp_info,
    // and without this check its missing count would pass for a real 0.
    if (size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        s.acked = info.tcpi_bytes_acked;
        s.ackedKnown = true;
    }
    if (size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        s.received = info.tcpi_bytes_received;
        s.receivedKnown = true;
    }
    int bytes = 0;
    if (::ioctl(fd, SIOCOUTQ, &bytes) == 0 && bytes > 0) s.unacked = static_cast<uint64_t>(bytes);
    bytes = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &bytes) == 0 && bytes > 0) s.notSent = static_cast<uint64_t>(bytes);
    return s;
}

}  // namespace transport
}  // namespace vyr
