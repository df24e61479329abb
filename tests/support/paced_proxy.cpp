#include "support/paced_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "support/ports.h"

namespace vyr {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// Client bytes read at once; the bucket holds at least this much, or 50 ms of the rate.
constexpr size_t kPiece = 512;
// The client side's receive buffer and the upstream side's send buffer (the kernel doubles
// both).
constexpr int kSocketBuffer = 16 * 1024;
// What the upstream sends back is passed on in pieces of this size.
constexpr size_t kDownPiece = 64 * 1024;

void setBuffer(int fd, int option) { ::setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer); }

// A non-blocking connection to 127.0.0.1:port with a small send buffer; -1 when refused.
int connectUpstream(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setBuffer(fd, SO_SNDBUF);
    const sockaddr_in addr = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Bytes waiting to go one way, written from `at` on.
struct Pending {
    std::vector<char> bytes;
    size_t at = 0;

    bool empty() const { return at == bytes.size(); }
    // Reads at most `most` bytes from `fd`; false when it closed or failed.
    bool fill(int fd, size_t most) {
        bytes.resize(most);
        at = 0;
        const ssize_t n = ::recv(fd, bytes.data(), most, 0);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }
    // Writes what it can to `fd`; false when the connection failed.
    bool drain(int fd) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) at += static_cast<size_t>(n);
        return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
};

}  // namespace

struct PacedProxy::Link {
    int client = -1;
    int upstream = -1;
    Pending up, down;
    bool open = true;
};

PacedProxy::PacedProxy(int upstream, double rate) : port(freePort()), upstreamPort(upstream), bytesPerSecond(rate) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections take their receive buffer from the listener.
    setBuffer(listener_, SO_RCVBUF);
    const sockaddr_in addr = loopbackAddress(port);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
        ::close(listener_);
        throw std::runtime_error("paced proxy cannot listen on " + std::to_string(port));
    }
    thread_ = std::thread([this] { run(); });
}

PacedProxy::~PacedProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

void PacedProxy::accept(std::vector<Link>& links) {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;
        ++accepted_;
        Link link;
        link.client = client;
        link.upstream = connectUpstream(upstreamPort);
        if (link.upstream < 0) {
            ::close(client);
            continue;
        }
        links.push_back(std::move(link));
    }
}

void PacedProxy::run() {
    // One bucket for every connection, as they share one link.
    const double burst = std::max<double>(kPiece, bytesPerSecond / 20);
    double tokens = 0;
    auto refilled = Clock::now();
    std::vector<Link> links;
    std::vector<pollfd> fds;
    for (size_t turn = 0; !stop_; ++turn) {
        const auto now = Clock::now();
        tokens = std::min(burst, tokens + bytesPerSecond * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
        const bool readClients = tokens >= kPiece;
        // Up to 50 ms, so that a stop is seen; shorter while the bucket fills.
        const int timeoutMs = readClients ? 50 : 1 + static_cast<int>(1000 * (kPiece - tokens) / bytesPerSecond);
        fds.assign(1, pollfd{listener_, POLLIN, 0});
        for (const Link& link : links) {
            const bool readClient = readClients && link.up.empty();
            // A close of the client is seen also while it is not read.
            const int clientEvents = POLLRDHUP | (readClient ? POLLIN : 0) | (link.down.empty() ? 0 : POLLOUT);
            fds.push_back({link.client, static_cast<short>(clientEvents), 0});
            fds.push_back({link.upstream,
                           static_cast<short>((link.down.empty() ? POLLIN : 0) | (link.up.empty() ? 0 : POLLOUT)), 0});
        }
        if (::poll(fds.data(), fds.size(), std::min(timeoutMs, 50)) < 0) continue;
        // Each connection in turn is the first to take from the bucket.
        for (size_t k = 0; k < links.size(); ++k) {
            const size_t i = (turn + k) % links.size();
            Link& link = links[i];
            const short client = fds[1 + 2 * i].revents;
            const short upstream = fds[2 + 2 * i].revents;
            if ((client | upstream) & (POLLHUP | POLLERR | POLLNVAL)) link.open = false;
            if (client & POLLRDHUP) link.open = false;
            if (link.open && (client & POLLIN) && tokens >= 1) {
                link.open = link.up.fill(link.client, std::min(kPiece * 8, static_cast<size_t>(tokens)));
                tokens -= static_cast<double>(link.up.bytes.size());
            }
            if (link.open && (upstream & POLLIN)) link.open = link.down.fill(link.upstream, kDownPiece);
            // Written at once where the socket takes it, without waiting for the next poll.
            if (link.open && !link.up.empty()) {
                const size_t before = link.up.at;
                link.open = link.up.drain(link.upstream);
                forwarded_ += link.up.at - before;
            }
            if (link.open && !link.down.empty()) link.open = link.down.drain(link.client);
        }
        for (auto it = links.begin(); it != links.end();) {
            if (it->open) {
                ++it;
                continue;
            }
            ::close(it->client);
            ::close(it->upstream);
            it = links.erase(it);
        }
        if (fds[0].revents & POLLIN) accept(links);
    }
    for (Link& link : links) {
        ::close(link.client);
        ::close(link.upstream);
    }
}

}  // namespace test
}  // namespace vyr
