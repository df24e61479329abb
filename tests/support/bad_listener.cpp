/*
 * Listens on a loopback TCP port and mistreats whoever connects, in one of three ways. The
 * constructor starts listening at once, and for never_accept it also connects to itself, so that
 * the queue is full before a client comes. In the other modes connections wait in the kernel's
 * queue until the owner calls step(), which closes or keeps them.
 */
#include "support/bad_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/ports.h"

namespace vyr {
namespace test {

BadListener::BadListener(Mode m, int p) : mode(m), port(p ? p : freePort()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr = loopbackAddress(port);
    // With a backlog of 0 the kernel queues one connection and drops the handshakes of
    // the later ones.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, mode == never_accept ? 0 : 64) != 0) {
        ::close(fd_);
        throw std::runtime_error("bad listener cannot listen on " + std::to_string(port));
    }
    if (mode == never_accept) {
        int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            if (filler >= 0) ::close(filler);
            // The destructor does not run when a constructor throws, so the listening socket is
            // closed here.
            close();
            throw std::runtime_error("bad listener cannot fill its queue");
        }
        kept_.push_back(filler);
    }
}

BadListener::~BadListener() { close(); }

void BadListener::step() {
    if (fd_ < 0 || mode == never_accept) return;
    for (;;) {
        // The listening socket is non-blocking, so an empty queue gives -1 and ends the loop:
        // three waiting clients take four calls.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted_;
        if (mode == close_at_once)
            ::close(c);
        else
            kept_.push_back(c);
    }
}

void BadListener::close() {
    for (int c : kept_) ::close(c);
    kept_.clear();
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close(), such as the destructor's, do nothing, and step() return at once.
    fd_ = -1;
}

}  // namespace test
}  // namespace vyr
