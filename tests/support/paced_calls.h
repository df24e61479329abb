#pragma once

// Calls made at a steady rate through a tests/js/client.js process that reads its steps
// from standard input, without waiting for the answers: call i carries the arguments [i],
// and each answer is timed as its line arrives.
//
//   auto caller = scene.autobahnAt(EmulatedWan::local, scene.entry());  // see gateway_over_wan.h
//   PacedCalls calls(*caller, "wan.echo", 5);  // 5 a second from now on
//   ...
//   calls.stop();
//   calls.waitAnswered(std::chrono::seconds(30));
//   PacedCalls::Summary s = calls.summary();

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace vyr {
namespace test {

// The smallest of `values` that a share `p` of them do not exceed (of 100 values, p = 0.99
// gives the second largest, p = 1 the largest); 0 for none.
double percentile(std::vector<double> values, double p);

class PacedCalls {
public:
    struct Summary {
        int made = 0;
        int answered = 0;           // with a RESULT that carries the call's arguments
        int failed = 0;             // answered with an error (or the connection closed)
        std::vector<double> waits;  // seconds from each call to its result, in call order
        std::string failures;       // the lines of the failures
    };

    PacedCalls(Process& caller, const std::string& procedure, double perSecond);
    // Stops making calls (answers are still taken in).
    ~PacedCalls();
    PacedCalls(const PacedCalls&) = delete;
    PacedCalls& operator=(const PacedCalls&) = delete;

    void stop();
    // Waits until every call made is answered, one way or the other.
    bool waitAnswered(milliseconds timeout);
    Summary summary() const;

private:
    void run();
    // Takes in the caller's lines from `seen_` on.
    void takeLines();
    bool allAnswered() const;

    Process& caller_;
    const std::string procedure_;
    const double perSecond_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> sentAt_;
    std::vector<double> waits_;  // -1 while unanswered
    Summary summary_;
    size_t seen_ = 0;
    std::thread thread_;
};

}  // namespace test
}  // namespace vyr
