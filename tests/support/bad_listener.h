#pragma once

// A TCP listener on 127.0.0.1 that never speaks WebSocket, to show what a client does
// with a server that misbehaves:
//
//   vyr::test::BadListener silent(vyr::test::BadListener::keep_silent);
//   ... connect to silent.port, and call silent.step() while waiting ...
//   EXPECT_GE(silent.accepted(), 2);

#include <vector>

namespace vyr {
namespace test {

class BadListener {
public:
    enum Mode {
        close_at_once,  // accepts each connection and closes it
        keep_silent,    // accepts each connection, reads nothing and never answers
        never_accept,   // a full accept queue: connections are never completed
    };

    // On a port of freePort(), or on `port` when it is given.
    explicit BadListener(Mode mode, int port = 0);
    ~BadListener();
    BadListener(const BadListener&) = delete;
    BadListener& operator=(const BadListener&) = delete;

    // Accepts what waits (never waits itself).
    void step();
    // Connections accepted so far.
    int accepted() const { return accepted_; }
    // Closes the listening socket and every connection kept, freeing the port.
    void close();

    const Mode mode;
    const int port;

private:
    int fd_ = -1;
    int accepted_ = 0;
    std::vector<int> kept_;  // silent connections, and the one that fills the queue
};

}  // namespace test
}  // namespace vyr
