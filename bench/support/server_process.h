#pragma once

// Programs started as child processes for the benchmarks (a router, the gateway), and what
// a benchmark's main needs to find them and read its options.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_router.h"

namespace vyr {
namespace bench {

// The path of this program ("" when it cannot be read).
inline std::string selfPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The build folder of this benchmark (build/bench/<name>/ -> build/); "" when unknown.
inline std::string buildDir() {
    const std::string self = selfPath();
    return self.empty() ? std::string() : self.substr(0, self.rfind('/')) + "/../..";
}

// The value of the option argv[i], which is the next argument (i moves to it); without one
// the program ends with status 2.
inline std::string optionValue(int argc, char** argv, int& i) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", argv[i]);
        std::exit(2);
    }
    return argv[++i];
}

// A server process on a free loopback port, ready once it has printed `ready` on its
// standard output; stopped when destroyed.
class ServerProcess {
public:
    using Argv = std::function<std::vector<std::string>(int port)>;

    // `counted`: a text whose occurrences in the output after the ready line are counted.
    ServerProcess(const Argv& argv, const std::string& ready, const std::string& counted = "") : counted_(counted) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = vyr::bench::freeLoopbackPort();
            if (start(argv(port), ready)) return;
        }
        throw std::runtime_error("the process " + argv(0).front() + " did not start");
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // utime + stime in clock ticks; stime alone in `system`.
    uint64_t cpuTicks(uint64_t* system = nullptr) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        if (paren == std::string::npos) return 0;
        std::istringstream fields(text.substr(paren + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
        for (int i = 3; i <= 15 && (fields >> field); ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        if (system) *system = stime;
        return utime + stime;
    }
    // A "VmRSS"-like line of /proc/<pid>/status, in kB.
    uint64_t statusKb(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stoull(line.substr(key.size() + 1));
        }
        return 0;
    }

    int port = 0;
    pid_t pid = -1;
    // What it wrote on its standard output after the ready line.
    std::atomic<uint64_t> outputBytes{0};
    std::atomic<uint64_t> outputLines{0};
    std::atomic<uint64_t> countedSeen{0};

private:
    bool start(const std::vector<std::string>& argv, const std::string& ready) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            // A session of its own, as a program started on its own has: the scheduler then
            // shares the processor between it and the clients as between separate programs,
            // not as one group.
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        // Wait for the ready line.
        std::string seen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<size_t>(n));
            if (seen.find(ready) != std::string::npos) {
                // From now on its output is read and counted, so that a process that logs a
                // lot never waits for the pipe.
                drain_ = std::thread([this] {
                    char chunk[65536];
                    ssize_t got;
                    std::string tail;  // the end of the last chunk, where a counted text may begin
                    while ((got = ::read(out_, chunk, sizeof chunk)) > 0) {
                        outputBytes.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
                        outputLines.fetch_add(static_cast<uint64_t>(std::count(chunk, chunk + got, '\n')),
                                              std::memory_order_relaxed);
                        if (counted_.empty()) continue;
                        tail.append(chunk, static_cast<size_t>(got));
                        for (size_t at = tail.find(counted_); at != std::string::npos; at = tail.find(counted_, at + 1))
                            countedSeen.fetch_add(1, std::memory_order_relaxed);
                        const size_t keep = std::min(tail.size(), counted_.size() - 1);
                        tail.erase(0, tail.size() - keep);
                    }
                });
                return true;
            }
        }
        stop();
        return false;
    }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        if (drain_.joinable()) drain_.join();
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }
    std::string counted_;
    int out_ = -1;
    std::thread drain_;
};

}  // namespace bench
}  // namespace vyr
