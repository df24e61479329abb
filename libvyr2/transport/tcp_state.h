#pragma once

// What the kernel knows of a TCP connection.

#include <cstdint>

namespace vyr {
namespace transport {

struct TcpState {
    bool known = false;        // the socket could be asked
    bool established = false;  // neither side has closed it
    bool peerFinished = false;  // the peer has ended its side, we have not (CLOSE_WAIT)
    // Bytes written to the socket that its peer has not acknowledged, those among them not
    // sent yet, and all bytes the peer has acknowledged so far.
    uint64_t unacked = 0;
    uint64_t notSent = 0;
    uint64_t acked = 0;
    bool ackedKnown = false;  // the kernel counts acknowledged bytes
    // All bytes received from the peer so far (read or not), where the kernel counts them.
    uint64_t received = 0;
    bool receivedKnown = false;
    uint32_t rttMicros = 0;   // smoothed round trip, 0 while unknown
    uint32_t unackedSegments = 0;
    uint32_t msSinceLastAck = 0;
};

TcpState readTcpState(int fd);

}  // namespace transport
}  // namespace vyr
