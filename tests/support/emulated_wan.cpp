#include "support/emulated_wan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace vyr {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kDevice = "wan0";
// Packets that the kernel may queue towards the forwarder (the device's queue and the
// TUN ring): enough that a burst is dropped by the bottleneck, not before it.
constexpr int kDeviceQueue = 10000;
// Packets read from one device before the other one and the due deliveries get a turn.
constexpr int kReadsPerTurn = 64;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An interface request for the device, with an IPv4 address in its address field.
ifreq request(const char* name, const char* address = nullptr) {
    ifreq r{};
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    if (address) {
        auto* in = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in->sin_addr);
    }
    return r;
}

// Sets the flags `up` on an interface through the control socket `sock`.
void setUp(int sock, const char* name) {
    ifreq r = request(name);
    if (::ioctl(sock, SIOCGIFFLAGS, &r) != 0) throw std::runtime_error(failure(std::string("flags of ") + name));
    r.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(sock, SIOCSIFFLAGS, &r) != 0) throw std::runtime_error(failure(std::string("bringing up ") + name));
}

// Writes a sysctl of the calling thread's namespace; failures are ignored.
void writeSysctl(const char* path, const char* value) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t ignored = ::write(fd, value, std::strlen(value));
    (void)ignored;
    ::close(fd);
}

}  // namespace

// One direction of the link: packets read from `from`, written to `to` once due.
struct EmulatedWan::Direction {
    struct Packet {
        int64_t due;  // ns on the steady clock
        std::vector<uint8_t> bytes;
    };

    int from = -1;
    int to = -1;
    std::deque<Packet> inFlight;  // in the bottleneck or on the wire, in order of `due`
    int64_t lastDeparture = 0;    // when the last accepted packet leaves the bottleneck

    std::atomic<uint64_t> packets{0}, bytes{0}, droppedPackets{0}, droppedBytes{0};
    std::atomic<uint64_t> mostHeld{0};

    // A packet of `size` bytes arrived at `now`: it leaves the bottleneck after those before
    // it, at the rate, and arrives a one-way delay later; dropped when the bottleneck
    // already holds too much.
    bool admit(const Options& options, int64_t now, size_t size) {
        const double perByteNs = 1e9 / options.bytesPerSecond;
        const double held = static_cast<double>(std::max<int64_t>(0, lastDeparture - now)) / perByteNs;
        if (held + static_cast<double>(size) > static_cast<double>(options.bufferBytes)) {
            ++droppedPackets;
            droppedBytes += size;
            return false;
        }
        lastDeparture = std::max(now, lastDeparture) + static_cast<int64_t>(static_cast<double>(size) * perByteNs);
        if (held + static_cast<double>(size) > static_cast<double>(mostHeld))
            mostHeld = static_cast<uint64_t>(held) + size;
        return true;
    }

    // Writes the packets that are due; the time until the next one, -1 when none waits.
    int64_t deliver(int64_t now) {
        while (!inFlight.empty() && inFlight.front().due <= now) {
            Packet& p = inFlight.front();
            if (::write(to, p.bytes.data(), p.bytes.size()) == static_cast<ssize_t>(p.bytes.size())) {
                ++packets;
                bytes += p.bytes.size();
            }
            inFlight.pop_front();
        }
        return inFlight.empty() ? -1 : inFlight.front().due - now;
    }
};

std::string EmulatedWan::unavailableReason() {
    static const std::string reason = [] {
        if (::geteuid() != 0) return std::string("an emulated WAN needs root (network namespaces, TUN devices)");
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) return failure("no /dev/net/tun");
        std::string why;
        std::thread([&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                why = failure("no network namespace");
                return;
            }
            const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ifreq r = request(kDevice);
            r.ifr_flags = IFF_TUN | IFF_NO_PI;
            if (tun < 0 || ::ioctl(tun, TUNSETIFF, &r) != 0) why = failure("no TUN device");
            if (tun >= 0) ::close(tun);
        }).join();
        return why;
    }();
    return reason;
}

EmulatedWan::EmulatedWan(const Options& options) : options_(options) {
    if (options_.bytesPerSecond <= 0) throw std::invalid_argument("an emulated WAN needs a rate");
    try {
        makeSide(local);
        makeSide(wan);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) throw std::runtime_error(failure("eventfd"));
    } catch (...) {
        for (SideState& s : sides_) {
            closeFd(s.tun);
            closeFd(s.netns);
        }
        throw;
    }
    for (int d = 0; d < 2; ++d) {
        directions_[d] = new Direction;
        directions_[d]->from = sides_[d].tun;
        directions_[d]->to = sides_[1 - d].tun;
    }
    forwarder_ = std::thread([this] { forward(); });
}

EmulatedWan::~EmulatedWan() {
    const uint64_t one = 1;
    const ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
    forwarder_.join();
    for (Direction*& d : directions_) {
        delete d;
        d = nullptr;
    }
    closeFd(wake_);
    for (SideState& s : sides_) {
        closeFd(s.tun);
        closeFd(s.netns);
    }
}

void EmulatedWan::makeSide(Side side) {
    SideState& s = sides_[side];
    std::string error;
    // A thread of its own takes the new namespace, so that this one stays where it is.
    std::thread([&] {
        int sock = -1;
        try {
            if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error(failure("unshare(CLONE_NEWNET)"));
            s.netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (s.netns < 0) throw std::runtime_error(failure("opening the namespace"));
            // The link carries IPv4 only: no router solicitations or other stray packets.
            writeSysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
            sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (sock < 0) throw std::runtime_error(failure("control socket"));
            setUp(sock, "lo");

            s.tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (s.tun < 0) throw std::runtime_error(failure("opening /dev/net/tun"));
            ifreq r = request(kDevice);
            r.ifr_flags = IFF_TUN | IFF_NO_PI;
            if (::ioctl(s.tun, TUNSETIFF, &r) != 0) throw std::runtime_error(failure("TUNSETIFF"));

            r = request(kDevice, address(side));
            if (::ioctl(sock, SIOCSIFADDR, &r) != 0) throw std::runtime_error(failure("setting the address"));
            r = request(kDevice, "255.255.255.0");
            if (::ioctl(sock, SIOCSIFNETMASK, &r) != 0) throw std::runtime_error(failure("setting the netmask"));
            r = request(kDevice);
            r.ifr_mtu = 1500;
            if (::ioctl(sock, SIOCSIFMTU, &r) != 0) throw std::runtime_error(failure("setting the MTU"));
            r = request(kDevice);
            r.ifr_qlen = kDeviceQueue;
            if (::ioctl(sock, SIOCSIFTXQLEN, &r) != 0) throw std::runtime_error(failure("setting the queue length"));
            setUp(sock, kDevice);
        } catch (const std::exception& e) {
            error = std::string(side == local ? "local" : "wan") + " side: " + e.what();
        }
        closeFd(sock);
    }).join();
    if (!error.empty()) throw std::runtime_error(error);
}

void EmulatedWan::enter(Side side) const {
    if (::setns(sides_[side].netns, CLONE_NEWNET) != 0)
        throw std::runtime_error(failure(std::string("entering the ") + (side == local ? "local" : "wan") + " side"));
}

std::thread EmulatedWan::thread(Side side, std::function<void()> body) const {
    return std::thread([this, side, body = std::move(body)] {
        enter(side);
        body();
    });
}

EmulatedWan::Stats EmulatedWan::stats(Side from) const {
    const Direction& d = *directions_[from];
    Stats s;
    s.packets = d.packets;
    s.bytes = d.bytes;
    s.droppedPackets = d.droppedPackets;
    s.droppedBytes = d.droppedBytes;
    s.mostHeld = d.mostHeld;
    return s;
}

void EmulatedWan::forward() {
    // The link stands for hardware: a busy machine should delay it as little as it can. It
    // mostly waits, and what it does takes a fraction of a processor at full rate both ways.
    const sched_param realtime{1};
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime) != 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
    const int64_t oneWayNs = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.roundTrip).count() / 2;
    std::vector<uint8_t> buffer(65536);
    pollfd fds[3] = {{sides_[local].tun, POLLIN, 0}, {sides_[wan].tun, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        int64_t wait = -1;
        for (Direction* d : directions_) {
            const int64_t next = d->deliver(nowNs());
            if (next >= 0) wait = wait < 0 ? next : std::min(wait, next);
        }
        timespec timeout{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        if (::ppoll(fds, 3, wait < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) break;
        if (fds[2].revents) break;
        for (int side = 0; side < 2; ++side) {
            if (!fds[side].revents) continue;
            Direction& d = *directions_[side];
            for (int n = 0; n < kReadsPerTurn; ++n) {
                const ssize_t got = ::read(d.from, buffer.data(), buffer.size());
                if (got <= 0) break;
                const int64_t now = nowNs();
                if (!d.admit(options_, now, static_cast<size_t>(got))) continue;
                d.inFlight.push_back(
                    {d.lastDeparture + oneWayNs, std::vector<uint8_t>(buffer.begin(), buffer.begin() + got)});
            }
        }
    }
}

}  // namespace test
}  // namespace vyr
