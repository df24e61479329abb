/*
 * Hands out TCP ports to test processes that run side by side, using one lock file per port number
 * in a shared directory. freePort() picks random ports until it can both lock and bind one, and
 * falls back to the kernel's choice; holdPort() waits for the lock of a given port. Both use the
 * same file names, so a port claimed through one is refused to the other. The locks last as long
 * as their descriptors, which are kept in static vectors until the process ends.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyr {
namespace test {

sockaddr_in loopbackAddress(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

namespace {

const char* const kLockDir = "/tmp/vyr-test-ports";

// Whether a listener could bind the port now (without SO_REUSEADDR: a port that still has
// connections in TIME_WAIT is passed over too).
bool bindable(int port) {
    int fd4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd4 < 0) return false;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd4, reinterpret_cast<sockaddr*>(&a4), sizeof(a4)) == 0;
    ::close(fd4);
    if (!ok) return false;
    int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd6 < 0) return true;  // no IPv6 here
    // Without V6ONLY the wildcard socket covers IPv4 as well, so a port in use on another IPv4
    // address is refused too. The IPv4 probe has to be closed by now, or it would itself block
    // this bind.
    int zero = 0;
    ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) == 0;
    ::close(fd6);
    return ok;
}

// A port that the kernel picks (the fallback when no lock can be had).
int kernelPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets bind choose; getsockname then reads the choice back.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

int freePort() {
    static std::mutex mutex;
    static std::vector<int> held;  // lock files, open until the process ends
    std::lock_guard<std::mutex> lock(mutex);

    // Stays in force when the range file cannot be opened, which gives candidates from 10000 to
    // 32767.
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    const int first = 10000, last = low - 1;
    const std::string dir = kLockDir;
    ::mkdir(dir.c_str(), 0777);
    // A system range that starts low, say at 1024, leaves too few ports below it or none, and the
    // kernel picks instead.
    if (last - first >= 1000) {
        std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<int> pick(first, last);
        for (int attempt = 0; attempt < 500; ++attempt) {
            const int port = pick(rng);
            const std::string path = dir + "/" + std::to_string(port);
            // O_CLOEXEC keeps the lock out of started programs, which could otherwise hold it
            // beyond the life of this process.
            int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            // The lock comes before the bind test, so that two processes never probe the same port
            // at once and take each other's probe for a user of it.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
                ::close(fd);  // also gives up the lock
                continue;
            }
            held.push_back(fd);
            return port;
        }
    }
    return kernelPort();
}

// Claims only the lock and does not test whether the port can be bound. flock counts each open of
// the file separately, so a second call for the same port in this process waits out the timeout
// and returns false.
bool holdPort(int port, int timeoutMs) {
    static std::mutex mutex;
    static std::vector<int> held;
    std::lock_guard<std::mutex> lock(mutex);
    ::mkdir(kLockDir, 0777);
    const std::string path = std::string(kLockDir) + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // With timeoutMs = 100 the lock is tried at about 0, 50 and 100 ms; with 0 it is tried once.
    for (int waited = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; waited += 50) {
        if (waited >= timeoutMs) {
            ::close(fd);
            return false;
        }
        ::usleep(50 * 1000);
    }
    held.push_back(fd);
    return true;
}

}  // namespace test
}  // namespace vyr
