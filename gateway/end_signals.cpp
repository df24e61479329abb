#include "end_signals.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "transport/log_limiter.h"

namespace vyr {
namespace gateway {

void tellCountedLinesOnEndSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&signals, sig);
    }
    // Blocked in every thread, and taken by this one.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    std::thread([signals] {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) return;
        // An output that takes nothing more (a stopped reader) does not keep the gateway
        // from ending.
        auto told = std::make_shared<std::promise<void>>();
        std::future<void> done = told->get_future();
        std::thread([told] {
            transport::flushAllLogLines();
            spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
            told->set_value();
        }).detach();
        done.wait_for(std::chrono::seconds(2));
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        raise(sig);
    }).detach();
}

}  // namespace gateway
}  // namespace vyr
